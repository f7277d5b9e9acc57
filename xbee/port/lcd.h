// Character-display operations, rendered on standard output.
#pragma once

#include <cstdint>

void lcd_cls();                     // line break, 20 '-', line break
void lcd_home();                    // as lcd_cls
void lcd_init();                    // as lcd_cls
void lcd_goto(uint8_t position);    // line break
void lcd_shift(uint8_t direction);  // line break
void lcd_control(uint8_t value);    // nothing
void lcd_putch(char c);
void lcd_putstr(const char* text);  // at most the first 255 characters
void lcd_disp(const char* text);    // lcd_cls, a line break, the text, a line break
void lcd_disp_bin(uint8_t v);       // 8 characters '1'/'0', MSB first
void lcd_disp_hex(uint8_t v);       // 2 upper-case hex digits
void lcd_disp_1(unsigned v);        // one hex digit, "X" above 15
void lcd_disp_2(unsigned v);        // 2 places, "XX" from 100
void lcd_disp_3(unsigned v);        // 3 places, "XXX" from 1000
void lcd_disp_5(unsigned v);        // 5 places, "XXXXX" from 65536

// The digit formatting shared with the remote serial output: `v` in `width` places (2, 3 or 5)
// with leading zeros blanked and the units digit always shown, or `width` 'X' when out of range
// (100, 1000, 65536).  Writes width characters and a NUL into `out` (at least 6 bytes).
void lcd_format_digits(unsigned v, unsigned width, char* out);

// '0'..'9', 'A'..'F' for a nibble 0..15.
char lcd_hex_digit(unsigned nibble);
