// Byte-string helpers.
#pragma once

#include <cstdint>

// Copies `src` with its NUL into `dst`; the caller sizes `dst`.
void strcopy(char* dst, const char* src);

// Copies exactly `len` bytes.
void bytecpy(uint8_t* dst, const uint8_t* src, uint8_t len);

// 0 when the first `len` bytes are equal (also for len 0), 1 at the first difference.
int bytecmp(const uint8_t* a, const uint8_t* b, uint8_t len);
