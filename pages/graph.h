// Daily bar-graph page.
#pragma once

#include <array>

#include "pages/file_out.h"

// Draws the hourly data file `data_path` as the page `page_path` with `valn` value columns (1..3)
// and a link to `prev_link`.  0 written, -1 data file unreadable, -2 page not created.
int csv2html(const char* data_path, const char* page_path, int valn, const char* prev_link,
             int kind1, int kind2, int kind3);

// Span of the fixed scale of a value kind (kind 6: 10, replaced by the data's scale).
float sensor_value_max(int kind);

// Bottom of the fixed scale of a value kind.
float sensor_value_ofs(int kind);

// One day's hourly values as the page is drawn from them: the date of the data file's last
// line and per column the 24 values (-1 when missing).
struct DayGraph {
  int year = 0, month = 0, day = 0;
  std::array<std::array<float, 24>, 3> v;
};

// Reads the data file `data_path` (`valn` value columns, 1..3) as csv2html draws it: at most
// 24 lines, the date of the last one read (of the path until a line is read), values not read
// -1.  false when the file cannot be opened.
bool graph_read(const char* data_path, int valn, DayGraph& g);

// The page text of `g` in `f` (reset first), under the heading `name`: no file is touched.
void graph_page(FileOut& f, const char* name, int valn, const char* prev_link, int kind1, int kind2,
                int kind3, const DayGraph& g);

// The page of csv2html drawn from values already read, so the summarising need not read back
// the file it has just written.  0 written, -2 page not created or not written whole.
int graph_draw(const char* data_path, const char* page_path, int valn, const char* prev_link,
               int kind1, int kind2, int kind3, const DayGraph& g);
