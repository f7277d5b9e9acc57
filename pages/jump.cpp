#include "pages/jump.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "pages/file_out.h"

namespace {

constexpr std::size_t kNameMax = 16;
// "htdocs/" + name + ".html" with the name cut to kNameMax always fits.
constexpr std::size_t kPathMax = 38;

// Shift_JIS texts of the page.
constexpr char kJump[] = "\x83\x57\x83\x83\x83\x93\x83\x76";  // jump
constexpr char kBack[] = "\x96\xdf\x82\xe9";                  // back
constexpr char kWideSpaces[] = "\x81\x40\x81\x40";            // two ideographic spaces

}  // namespace

int html_jump(const char* target, char* name) {
  if (std::strlen(name) > kNameMax) name[kNameMax] = '\0';
  std::array<char, kPathMax> path;
  std::snprintf(path.data(), path.size(), "htdocs/%s.html", name);
  static FileOut f;
  out_reset(f);
  out_puts(f, "<head><title>XBee Dairy Graph</title>\r\n");
  out_puts(f, "<meta http-equiv=\"Content-type\" content=\"text/html; charset=Shift_JIS\">\r\n");
  out_printf(f, "<meta http-equiv=\"REFRESH\" content=\"0; url=%s\">\r\n", target);
  out_puts(f, "<meta name=\"viewport\" content=\"width=440, \">\r\n");
  out_puts(f, "</head>\r\n");
  out_puts(f, "<body>\r\n");
  out_printf(f, "[<a href=\"%s\">%s</a>]%s[<a href=\"index.html\">%s</a>]<br>\r\n", target, kJump,
             kWideSpaces, kBack);
  out_puts(f, "</body></html>\r\n");
  // An unchanged page is left as it is; a changed one is replaced whole.
  const int r = replace_file(path.data(), f, true);
  return r == -2 ? EOF : 0;
}

char* hex2a(uint8_t v, char* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out[0] = kDigits[v >> 4];
  out[1] = kDigits[v & 0x0F];
  return out;
}
