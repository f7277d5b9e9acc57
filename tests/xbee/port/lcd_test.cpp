/*
 * Checks the LCD calls, which render as plain text on standard output, by running each one with
 * descriptor 1 captured and comparing the exact bytes. A table pairs each operation with its
 * output; the digit formatting functions are checked by direct calls.
 */
#include "xbee/port/lcd.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/pty.h"

namespace {

// The capture starts before f runs and ends in finish, so the result holds just what f printed,
// down to the line breaks.
std::string shown(const std::function<void()>& f) {
  CaptureFd out(1);
  f();
  return out.finish();
}

TEST(Lcd, OperationsRenderOnStdout) {
  const std::string rule = "\n--------------------\n";
  // Longer than the 255 characters lcd_putstr prints, so the cut shows: 300 go in, 255 come out.
  const std::string long_text(300, 'a');
  const struct {
    const char* name;
    std::function<void()> op;
    std::string want;
  } cases[] = {
      {"cls", [] { lcd_cls(); }, rule},
      {"home", [] { lcd_home(); }, rule},
      {"init", [] { lcd_init(); }, rule},
      {"goto", [] { lcd_goto(17); }, "\n"},
      {"shift", [] { lcd_shift(1); }, "\n"},
      {"control", [] { lcd_control(0xFF); }, ""},
      {"putch", [] { lcd_putch('Q'); }, "Q"},
      {"putch high byte", [] { lcd_putch('\xE9'); }, "\xE9"},
      {"putstr", [] { lcd_putstr("XBee ZB"); }, "XBee ZB"},
      {"putstr 300", [&] { lcd_putstr(long_text.c_str()); }, std::string(255, 'a')},
      {"disp", [] { lcd_disp("Hi"); }, rule + "\nHi\n"},
      {"bin 5", [] { lcd_disp_bin(5); }, "00000101"},
      {"bin 0x80", [] { lcd_disp_bin(0x80); }, "10000000"},
      {"hex 0xAB", [] { lcd_disp_hex(0xAB); }, "AB"},
      {"hex 0x09", [] { lcd_disp_hex(0x09); }, "09"},
      {"1 of 9", [] { lcd_disp_1(9); }, "9"},
      {"1 of 15", [] { lcd_disp_1(15); }, "F"},
      {"1 of 16", [] { lcd_disp_1(16); }, "X"},
      {"2 of 0", [] { lcd_disp_2(0); }, " 0"},
      {"2 of 99", [] { lcd_disp_2(99); }, "99"},
      {"2 of 100", [] { lcd_disp_2(100); }, "XX"},
      {"3 of 7", [] { lcd_disp_3(7); }, "  7"},
      {"3 of 42", [] { lcd_disp_3(42); }, " 42"},
      {"3 of 105", [] { lcd_disp_3(105); }, "105"},
      {"3 of 1000", [] { lcd_disp_3(1000); }, "XXX"},
      {"5 of 0", [] { lcd_disp_5(0); }, "    0"},
      {"5 of 10203", [] { lcd_disp_5(10203); }, "10203"},
      {"5 of 65535", [] { lcd_disp_5(65535); }, "65535"},
      {"5 of 65536", [] { lcd_disp_5(65536); }, "XXXXX"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.op), c.want) << c.name;
}

TEST(Lcd, SharedDigitFormatting) {
  // Room for the widest field used here, five characters, and the terminating NUL.
  char out[6];
  // 1000 needs four digits, so a field of three is filled with X instead of a shortened number.
  lcd_format_digits(1000, 3, out);
  EXPECT_STREQ(out, "XXX");
  lcd_format_digits(40, 5, out);
  EXPECT_STREQ(out, "   40");
  EXPECT_EQ(lcd_hex_digit(10), 'A');
  EXPECT_EQ(lcd_hex_digit(3), '3');
}

}  // namespace
