#include "app/status_page.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/tap_log.h"
#include "app/timestamp.h"
#include "pages/file_out.h"
#include "xbee/xbee.h"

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
void putEscaped(FileOut& f, const char* text, std::size_t max) {
  for (std::size_t i = 0; i < max && text[i] != '\0'; ++i) {
    switch (text[i]) {
      case '&':
        out_puts(f, "&amp;");
        break;
      case '<':
        out_puts(f, "&lt;");
        break;
      case '>':
        out_puts(f, "&gt;");
        break;
      case '"':
        out_puts(f, "&quot;");
        break;
      default:
        out_write(f, &text[i], 1);
    }
  }
}

const char* powerColour(int width) {
  if (width <= 9) return "honeydew";
  if (width <= 99) return "lightyellow";
  return "pink";
}

// The first row's name cell, linked to the tap's graph page when there is one to go to.
void putNameCell(FileOut& f, const TapLogName& link, std::span<const char, TAP_NAME_SIZE> name,
                 bool linked) {
  if (!linked) {
    out_puts(f, "<tr><td bgcolor=\"lavender\">");
    putEscaped(f, name.data(), TAP_NAME_SIZE - 1);
    out_puts(f, "</td>\r\n");
    return;
  }
  out_printf(f, "<tr><td bgcolor=\"lavender\"><a href=\"%s.html\">", link.data());
  putEscaped(f, name.data(), TAP_NAME_SIZE - 1);
  out_puts(f, "</a></td>\r\n");
}

// The redirect page is written by the first summary of the tap's log: a link before it would
// lead nowhere.
bool hasRedirectPage(const TapLogName& link) {
  std::array<char, 64> path{};
  std::snprintf(path.data(), path.size(), "htdocs/%s.html", link.data());
  return access(path.data(), F_OK) == 0;
}

// A tap that has not answered: its state spans both rows and no values are shown.
void putSilentCells(FileOut& f) {
  out_puts(f, "<td rowspan=2 bgcolor=\"pink\" align=\"center\">" SJ_CROSS "</td>\r\n");
  out_puts(f,
           "<td rowspan=2 colspan=2 align=\"center\" bgcolor=\"pink\">" SJ_RECEIVING "</td>\r\n");
}

void putStateCell(FileOut& f, int32_t flag) {
  if (flag > 0) {
    out_puts(f, "<td rowspan=2 bgcolor=\"lightgreen\" align=\"center\">" SJ_CIRCLE "</td>\r\n");
  } else {
    out_puts(f, "<td rowspan=2 bgcolor=\"lightyellow\" align=\"center\">" SJ_DASH "</td>\r\n");
  }
}

// The energy and the power bar of the first row.
void putEnergyCells(FileOut& f, double powSum, int width) {
  out_printf(f, "<td bgcolor=\"lavender\" align=\"center\">%.0f [kWh]</td>\r\n", powSum / 1000.0);
  out_printf(f,
             "<td bgcolor=\"lavender\"><img src=\"graph.gif\" height=12 width=%d><br>"
             "<img src=\"graph_bg.gif\"></td>",
             width);
}

// The second row's first cell: the address bytes 4..7 as the log name spells them.
void putAddressCell(FileOut& f, const TapLogName& link) {
  std::array<char, 9> addrText{};
  std::memcpy(addrText.data(), link.data() + 4, 8);
  out_printf(f, "<tr><td>%s</td>\r\n", addrText.data());
}

// The mean and the present power of the second row.
void putPowerCells(FileOut& f, double powSum, double power, uint32_t elapsed, int width) {
  // No mean before the first elapsed-time reading: 0 rather than "inf" or "nan".
  const double mean = elapsed == 0 ? 0.0 : powSum / elapsed * 3600.0;
  out_printf(f, "<td align=\"center\">( %.0f [W] )</td>\r\n", mean);
  out_printf(f, "<td bgcolor=\"%s\" align=\"center\">", powerColour(width));
  out_printf(f, "%4.0f [W]</td>\r\n", power);
}

// The table the page is written from, out of the column arrays.
TapTable pageTable(std::span<const uint8_t, TAP_IEEE_BYTES> ieee,
                   std::span<const char, TAP_NAME_BYTES> name,
                   std::span<const double, TAP_MAX> powSum, std::span<const double, TAP_MAX> power,
                   std::span<const uint32_t, TAP_MAX> elapsed,
                   std::span<const int32_t, TAP_MAX> flag, int count) {
  TapTable t = tapTableOf(ieee, count);
  for (std::size_t i = 0; i < static_cast<std::size_t>(t.count); ++i) {
    Tap& tap = t.tap[i];
    std::memcpy(tap.name.data(), name.data() + i * TAP_NAME_SIZE, TAP_NAME_SIZE);
    tap.powSum = powSum[i];
    tap.power = power[i];
    tap.elapsed = elapsed[i];
    tap.flag = flag[i];
  }
  return t;
}

}  // namespace

int statusBarWidth(double power) {
  if (power > 1000.0) return 101;
  return static_cast<int>(power / 10.0 + 1.0);
}

void statusRowOut(FileOut& f, const StatusRow& row) {
  const TapLogName link = tapLogName(row.ieee.data());
  putNameCell(f, link, row.name, row.linked);
  if (row.flag < 0) {
    putSilentCells(f);
    putAddressCell(f, link);
    return;
  }
  putStateCell(f, row.flag);
  // A power not read yet is logged as unknown, but the page has no mark for it: 0 W, as ever.
  const double power = row.power < 0.0 ? 0.0 : row.power;
  const int width = statusBarWidth(power);
  putEnergyCells(f, row.powSum, width);
  putAddressCell(f, link);
  putPowerCells(f, row.powSum, power, row.elapsed, width);
}

int htmlOut(const TapTable& t) {
  // Built whole, then put in place of the old page, so a reader never sees a page cut short.
  static FileOut f;
  out_reset(f);
  // "YYYY/MM/DD hh:mm": the stamp with a blank for its first comma, cut before the seconds.
  constexpr std::size_t HEADING_LEN = 16;
  std::array<char, HEADING_LEN + 1> heading{};
  std::memcpy(heading.data(), sprintDate(), HEADING_LEN);
  heading[10] = ' ';

  out_puts(f, "<head><title>ZigBee Smart Plugs</title>\r\n");
  out_puts(f, "<meta http-equiv=\"refresh\" content=10>\r\n");
  out_puts(f, "<meta http-equiv=\"Content-type\" content=\"text/html; charset=Shift_JIS\">\r\n");
  out_puts(f, "<meta name=\"viewport\" content=\"width=240, initial-scale=1.0, \">\r\n");
  out_puts(f, "</head>\r\n");
  out_puts(f, "<body>\r\n");
  out_printf(f, "<center><h3>ZigBee Smart Plugs %s<br>\r\n", heading.data());
  out_puts(f, "</h3><table bgcolor=\"aliceblue\" border=0>\r\n");
  out_puts(f, "<tr><td bgcolor=\"lightgrey\" align=\"center\">" SJ_DEVICE
              "</td><td bgcolor=\"lightgrey\" align=\"center\">" SJ_STATE "</td>");
  out_puts(f, "<td bgcolor=\"lightgrey\" align=\"center\">" SJ_ENERGY
              "</td><td bgcolor=\"lightgrey\" align=\"center\">" SJ_POWER "</td>\r\n");

  for (int i = 0; i < t.count && i < TAP_MAX; ++i) {
    const Tap& tap = t.tap[static_cast<std::size_t>(i)];
    statusRowOut(f, {tap.ieee, tap.name, tap.powSum, tap.power, tap.elapsed, tap.flag,
                     hasRedirectPage(tapLogName(tap.ieee.data()))});
  }
  out_puts(f, "</table></center><br>\r\n");
  out_puts(f, "</body></html>\r\n");
  // The page is written at every call, also when nothing on it changed: its time shows that
  // the monitor is running.
  const int r = replace_file(STATUS_PAGE_FILE, f, false, Durability::Cache);
  // Rewritten three times a minute: a page that cannot be written is said once, until it can.
  static bool reported = false;
  if (r != 0 && !reported)
    std::fprintf(stderr, "ERROR:Failed to write %s (%s)\n", STATUS_PAGE_FILE, std::strerror(errno));
  reported = r != 0;
  return r == -2 ? EOF : 0;
}

int htmlOut(std::span<const uint8_t, TAP_IEEE_BYTES> ieee,
            std::span<const char, TAP_NAME_BYTES> name, std::span<const double, TAP_MAX> powSum,
            std::span<const double, TAP_MAX> power, std::span<const uint32_t, TAP_MAX> elapsed,
            std::span<const int32_t, TAP_MAX> flag, int count) {
  return htmlOut(pageTable(ieee, name, powSum, power, elapsed, flag, count));
}
