// Arbitrary hourly data files through the daily graph page.
#include <cstddef>
#include <cstdint>

#include "fuzz/scratch_dir.h"
#include "pages/graph.h"

namespace {

constexpr int kKinds[][3] = {{3, 8, 8}, {6, 6, 6}, {1, 2, 5}, {0, 4, 7}, {-1, 9, 6}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch_dir_enter();
  return 0;
}

// Byte 0 picks the number of columns and their kinds, the rest is the data file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* path = "data/141227_tap_40B18D57.csv";
  scratch_write(path, data + 1, size - 1);
  const int* k = kKinds[(data[0] >> 2) % 5];
  const int valn = 1 + data[0] % 3;
  const int r = csv2html(path, "htdocs/141227_tap_40B18D57.csv.html", valn,
                         "141226_tap_40B18D57.csv.html", k[0], k[1], k[2]);
  if (r != 0 && r != -1 && r != -2) __builtin_trap();
  return 0;
}
