/*
 * Imitates a character display on standard output: clearing and cursor operations become dashed
 * rules or line breaks, and characters are printed wherever the output stands. Numbers go through
 * lcd_format_digits, which builds fixed-width text in a caller's buffer for lcd_putstr to print.
 * Nothing is remembered here between calls, so no initialising call is needed.
 */
#include "xbee/port/lcd.h"

#include <cstdio>

namespace {

constexpr unsigned PUTSTR_MAX = 255;
constexpr unsigned DIGITS_MAX = 5;

void rule() {
  putchar('\n');
  for (int i = 0; i < 20; i++) putchar('-');
  putchar('\n');
}

void show_digits(unsigned v, unsigned width) {
  // One more than the widest number, for the NUL; lcd_format_digits clamps a larger width to the
  // same DIGITS_MAX.
  char text[DIGITS_MAX + 1];
  lcd_format_digits(v, width, text);
  lcd_putstr(text);
}

}  // namespace

void lcd_cls() {
  rule();
}
void lcd_home() {
  rule();
}
void lcd_init() {
  rule();
}
void lcd_goto(uint8_t) {
  putchar('\n');
}
void lcd_shift(uint8_t) {
  putchar('\n');
}
void lcd_control(uint8_t) {}
void lcd_putch(char c) {
  putchar(static_cast<unsigned char>(c));
}

void lcd_putstr(const char* text) {
  if (text == nullptr) return;
  for (unsigned i = 0; i < PUTSTR_MAX && text[i] != '\0'; i++) lcd_putch(text[i]);
}

void lcd_disp(const char* text) {
  lcd_cls();
  lcd_goto(0);
  lcd_putstr(text);
  putchar('\n');
}

void lcd_disp_bin(uint8_t v) {
  for (int bit = 7; bit >= 0; bit--) putchar((v >> bit) & 1 ? '1' : '0');
}

char lcd_hex_digit(unsigned nibble) {
  nibble &= 0x0F;
  return static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + (nibble - 10));
}

void lcd_disp_hex(uint8_t v) {
  putchar(lcd_hex_digit(v >> 4));
  putchar(lcd_hex_digit(v));
}

void lcd_disp_1(unsigned v) {
  // Tested first because lcd_hex_digit keeps only the low four bits: 16 would show as '0'.
  putchar(v > 15 ? 'X' : lcd_hex_digit(v));
}
void lcd_disp_2(unsigned v) {
  show_digits(v, 2);
}
void lcd_disp_3(unsigned v) {
  show_digits(v, 3);
}
void lcd_disp_5(unsigned v) {
  show_digits(v, 5);
}

void lcd_format_digits(unsigned v, unsigned width, char* out) {
  if (width > DIGITS_MAX) width = DIGITS_MAX;
  // Five places reach 65535 only: the display shows 16-bit values.
  unsigned limit = 1;
  for (unsigned i = 0; i < width; i++) limit *= 10;
  if (width == DIGITS_MAX) limit = 65536;
  if (v >= limit) {
    for (unsigned i = 0; i < width; i++) out[i] = 'X';
    out[width] = '\0';
    return;
  }
  // Fills from the units leftwards; comparing before the decrement ends the unsigned index without
  // wrapping. 42 in three places becomes "042", then " 42".
  for (unsigned i = width; i-- > 0;) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out[width] = '\0';
  // Blank leading zeros; the units place always shows.
  for (unsigned i = 0; i + 1 < width && out[i] == '0'; i++) out[i] = ' ';
}
