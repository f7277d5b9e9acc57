// Arbitrary tap_list.txt contents through the tap list reader.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/monitor.h"
#include "app/tap_list.h"
#include "fuzz/scratch_dir.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch_dir_enter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  scratch_write(TAP_LIST_FILE, data, size);
  TapTable table;
  tapTableDefaults(table);
  TapColumns t = tapColumns(table);
  const int n = readIeee(t.ieee, t.name);
  if (n < 0 || n > TAP_MAX) __builtin_trap();
  // Every name must stay a terminated text within its slot.
  for (int i = 0; i < TAP_MAX; i++)
    if (std::memchr(t.name.data() + i * TAP_NAME_SIZE, '\0', TAP_NAME_SIZE) == nullptr)
      __builtin_trap();
  return 0;
}
