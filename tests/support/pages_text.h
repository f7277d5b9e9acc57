// Expected texts of the summarising's pages, written in UTF-8 and compared after converting
// the Shift_JIS pages.
#pragma once

#include <array>
#include <string>
#include <vector>

// The Shift_JIS bytes `sjis` as UTF-8; a byte sequence that is not Shift_JIS fails the
// calling test and gives "<not Shift_JIS>".
std::string sjis_to_utf8(const std::string& sjis);

struct GraphColumn {
  std::string caption;  // e.g. "電力[W]</b><br>"
  int bottom, top, min, max;
  std::array<int, 24> heights;
};

// A daily graph page as it must read once converted to UTF-8.
std::string graph_page_utf8(const std::string& heading, const std::string& name,
                            const std::string& prev_link, const std::vector<GraphColumn>& columns);

// The redirect page's exact Shift_JIS bytes, pointing at `target`.
std::string redirect_page(const std::string& target);
