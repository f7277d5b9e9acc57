#include "pages/jump.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kNameMax = 16;
// "htdocs/" + name + ".html" with the name cut to kNameMax always fits.
constexpr std::size_t kPathMax = 38;

// Shift_JIS texts of the page.
constexpr char kJump[] = "\x83\x57\x83\x83\x83\x93\x83\x76";  // jump
constexpr char kBack[] = "\x96\xdf\x82\xe9";                  // back
constexpr char kWideSpaces[] = "\x81\x40\x81\x40";            // two ideographic spaces

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

int html_jump(const char* target, char* name) {
  if (std::strlen(name) > kNameMax) name[kNameMax] = '\0';
  std::array<char, kPathMax> path;
  std::snprintf(path.data(), path.size(), "htdocs/%s.html", name);
  std::unique_ptr<std::FILE, FileCloser> page(std::fopen(path.data(), "w"));
  if (!page) return 0;
  std::FILE* f = page.get();
  std::fputs("<head><title>XBee Dairy Graph</title>\r\n", f);
  std::fputs("<meta http-equiv=\"Content-type\" content=\"text/html; charset=Shift_JIS\">\r\n", f);
  std::fprintf(f, "<meta http-equiv=\"REFRESH\" content=\"0; url=%s\">\r\n", target);
  std::fputs("<meta name=\"viewport\" content=\"width=440, \">\r\n", f);
  std::fputs("</head>\r\n", f);
  std::fputs("<body>\r\n", f);
  std::fprintf(f, "[<a href=\"%s\">%s</a>]%s[<a href=\"index.html\">%s</a>]<br>\r\n", target, kJump,
               kWideSpaces, kBack);
  std::fputs("</body></html>\r\n", f);
  return std::fclose(page.release());
}

char* hex2a(uint8_t v, char* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out[0] = kDigits[v >> 4];
  out[1] = kDigits[v & 0x0F];
  return out;
}
