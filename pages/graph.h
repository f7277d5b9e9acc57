// Daily bar-graph page.
#pragma once

// Draws the hourly data file `data_path` as the page `page_path` with `valn` value columns (1..3)
// and a link to `prev_link`.  0 written, -1 data file unreadable, -2 page not created.
int csv2html(const char* data_path, const char* page_path, int valn, const char* prev_link,
             int kind1, int kind2, int kind3);

// Span of the fixed scale of a value kind (kind 6: 10, replaced by the data's scale).
float sensor_value_max(int kind);

// Bottom of the fixed scale of a value kind.
float sensor_value_ofs(int kind);
