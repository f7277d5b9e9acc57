#include "app/status_page.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/tap_log.h"
#include "app/timestamp.h"

namespace {

// Shift_JIS (code page 932) texts of the page.
#define SJ_DEVICE "\x83\x66\x83\x6f\x83\x43\x83\x58"          // デバイス
#define SJ_STATE "\x8f\xf3\x91\xd4"                           // 状態
#define SJ_ENERGY "\x90\xcf\x8e\x5a\x93\x64\x97\xcd\x97\xca"  // 積算電力量
#define SJ_POWER "\x8f\xc1\x94\xef\x93\x64\x97\xcd"           // 消費電力
#define SJ_RECEIVING "\x8e\xf3\x90\x4d\x92\x86"               // 受信中
#define SJ_CIRCLE "\x81\x9b"                                  // ○
#define SJ_CROSS "\x81\x7e"                                   // ×
#define SJ_DASH "\x81\x7c"                                    // －

// Names come from a file the operator edits; markup in them must not break the page.
void putEscaped(std::FILE* f, const char* text, std::size_t max) {
  for (std::size_t i = 0; i < max && text[i] != '\0'; ++i) {
    switch (text[i]) {
      case '&':
        std::fputs("&amp;", f);
        break;
      case '<':
        std::fputs("&lt;", f);
        break;
      case '>':
        std::fputs("&gt;", f);
        break;
      case '"':
        std::fputs("&quot;", f);
        break;
      default:
        std::fputc(text[i], f);
    }
  }
}

const char* powerColour(int width) {
  if (width <= 9) return "honeydew";
  if (width <= 99) return "lightyellow";
  return "pink";
}

}  // namespace

int statusBarWidth(double power) {
  if (power > 1000.0) return 101;
  return static_cast<int>(power / 10.0 + 1.0);
}

int htmlOut(std::span<const uint8_t, TAP_IEEE_BYTES> ieee,
            std::span<const char, TAP_NAME_BYTES> name, std::span<const double, TAP_MAX> powSum,
            std::span<const double, TAP_MAX> power, std::span<const uint32_t, TAP_MAX> elapsed,
            std::span<const int32_t, TAP_MAX> flag, int count) {
  std::FILE* f = std::fopen(STATUS_PAGE_FILE, "w");
  if (!f) return 0;
  // "YYYY/MM/DD hh:mm": the stamp with a blank for its first comma, cut before the seconds.
  constexpr std::size_t HEADING_LEN = 16;
  std::array<char, HEADING_LEN + 1> heading{};
  std::memcpy(heading.data(), sprintDate(), HEADING_LEN);
  heading[10] = ' ';

  std::fputs("<head><title>ZigBee Smart Plugs</title>\r\n", f);
  std::fputs("<meta http-equiv=\"refresh\" content=10>\r\n", f);
  std::fputs("<meta http-equiv=\"Content-type\" content=\"text/html; charset=Shift_JIS\">\r\n", f);
  std::fputs("<meta name=\"viewport\" content=\"width=240, initial-scale=1.0, \">\r\n", f);
  std::fputs("</head>\r\n", f);
  std::fputs("<body>\r\n", f);
  std::fprintf(f, "<center><h3>ZigBee Smart Plugs %s<br>\r\n", heading.data());
  std::fputs("</h3><table bgcolor=\"aliceblue\" border=0>\r\n", f);
  std::fputs("<tr><td bgcolor=\"lightgrey\" align=\"center\">" SJ_DEVICE
             "</td><td bgcolor=\"lightgrey\" align=\"center\">" SJ_STATE "</td>",
             f);
  std::fputs("<td bgcolor=\"lightgrey\" align=\"center\">" SJ_ENERGY
             "</td><td bgcolor=\"lightgrey\" align=\"center\">" SJ_POWER "</td>\r\n",
             f);

  if (count > TAP_MAX) count = TAP_MAX;
  for (int i = 0; i < count; ++i) {
    const TapLogName link = tapLogName(ieee.data() + i * TAP_ADDR_SIZE);
    std::array<char, 9> addrText{};
    std::memcpy(addrText.data(), link.data() + 4, 8);

    std::fprintf(f, "<tr><td bgcolor=\"lavender\"><a href=\"%s.html\">", link.data());
    putEscaped(f, name.data() + i * TAP_NAME_SIZE, TAP_NAME_SIZE - 1);
    std::fputs("</a></td>\r\n", f);
    if (flag[i] < 0) {
      std::fputs("<td rowspan=2 bgcolor=\"pink\" align=\"center\">" SJ_CROSS "</td>\r\n", f);
      std::fputs(
          "<td rowspan=2 colspan=2 align=\"center\" bgcolor=\"pink\">" SJ_RECEIVING "</td>\r\n", f);
      std::fprintf(f, "<tr><td>%s</td>\r\n", addrText.data());
      continue;
    }
    if (flag[i] > 0) {
      std::fputs("<td rowspan=2 bgcolor=\"lightgreen\" align=\"center\">" SJ_CIRCLE "</td>\r\n", f);
    } else {
      std::fputs("<td rowspan=2 bgcolor=\"lightyellow\" align=\"center\">" SJ_DASH "</td>\r\n", f);
    }
    std::fprintf(f, "<td bgcolor=\"lavender\" align=\"center\">%.0f [kWh]</td>\r\n",
                 powSum[i] / 1000.0);
    const int width = statusBarWidth(power[i]);
    std::fprintf(f,
                 "<td bgcolor=\"lavender\"><img src=\"graph.gif\" height=12 width=%d><br>"
                 "<img src=\"graph_bg.gif\"></td>",
                 width);
    std::fprintf(f, "<tr><td>%s</td>\r\n", addrText.data());
    // No mean before the first elapsed-time reading: 0 rather than "inf" or "nan".
    const double mean = elapsed[i] == 0 ? 0.0 : powSum[i] / elapsed[i] * 3600.0;
    std::fprintf(f, "<td align=\"center\">( %.0f [W] )</td>\r\n", mean);
    std::fprintf(f, "<td bgcolor=\"%s\" align=\"center\">", powerColour(width));
    std::fprintf(f, "%4.0f [W]</td>\r\n", power[i]);
  }
  std::fputs("</table></center><br>\r\n", f);
  std::fputs("</body></html>\r\n", f);
  return std::fclose(f);
}
