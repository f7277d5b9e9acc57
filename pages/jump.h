// Redirect page and hex text.
#pragma once

#include <cstdint>

// Writes htdocs/<name>.html sending the browser on to `target`; `name` is cut in place to 16
// characters.  0 when the page cannot be created, else the result of closing it.
int html_jump(const char* target, char* name);

// Two upper-case hex digits of `v` at `out` (no terminator).  Returns `out`.
char* hex2a(uint8_t v, char* out);
