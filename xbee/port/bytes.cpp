/*
 * Copies and compares byte runs of at most 255, and copies NUL-terminated strings.
 */
#include "xbee/port/bytes.h"

#include <cstring>

void strcopy(char* dst, const char* src) {
  std::strcpy(dst, src);
}

void bytecpy(uint8_t* dst, const uint8_t* src, uint8_t len) {
  // Runs upward, so an overlapping `dst` must not start above `src`.
  for (unsigned i = 0; i < len; i++) dst[i] = src[i];
}

int bytecmp(const uint8_t* a, const uint8_t* b, uint8_t len) {
  for (unsigned i = 0; i < len; i++)
    if (a[i] != b[i]) return 1;
  return 0;
}
