// Arbitrary tap logs through the hourly averaging (which also draws each day's graph page and
// the redirect page).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/scratch_dir.h"
#include "pages/compress.h"

namespace {

// Value kinds of the columns as a log may be summarised with: one power column as the monitor
// does, or more columns of other kinds.
constexpr int kKinds[][3] = {{3, 8, 8}, {6, 7, 8}, {1, 2, 5}, {0, 4, 6}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch_dir_enter();
  return 0;
}

// Byte 0 picks the kinds and the start date, the rest is the log.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  scratch_dir_reset();
  const char* log = "tap_40B18D57.csv";
  scratch_write(log, data + 1, size - 1);
  const int* k = kKinds[data[0] % 4];
  const char* date = (data[0] & 4) ? "2014/12/27" : "2000/01/01";
  char name[32];
  std::strcpy(name, log);
  const int r = compress_data(date, name, k[0], k[1], k[2]);
  if (r != 0 && r != -1) __builtin_trap();
  return 0;
}
