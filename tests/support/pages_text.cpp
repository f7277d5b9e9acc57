/*
 * Supplies the page texts that tests compare with generated HTML. The graph page is built in
 * UTF-8, so a page under test goes through sjis_to_utf8 before the comparison. The redirect page
 * is already in Shift_JIS bytes and is compared without conversion.
 */
#include "pages_text.h"

#include <gtest/gtest.h>
#include <iconv.h>

std::string sjis_to_utf8(const std::string& sjis) {
  iconv_t cd = iconv_open("UTF-8", "SHIFT_JIS");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "iconv_open";
    return "<no iconv>";
  }
  std::string in = sjis;
  // Three times the input is enough: a single-byte katakana and a two-byte character each become
  // at most three UTF-8 bytes.
  std::string out(in.size() * 3 + 16, '\0');
  char* ip = in.data();
  std::size_t il = in.size();
  char* op = out.data();
  std::size_t ol = out.size();
  const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1)) {
    // iconv leaves ip at the sequence it could not convert, so the distance from the start is the
    // offending offset.
    ADD_FAILURE() << "not Shift_JIS at byte " << (ip - in.data());
    return "<not Shift_JIS>";
  }
  // iconv lowers ol by what it writes; the rest is unused room, cut off so that no zero bytes
  // trail the text.
  out.resize(out.size() - ol);
  return out;
}

std::string graph_page_utf8(const std::string& heading, const std::string& name,
                            const std::string& prev_link, const std::vector<GraphColumn>& columns) {
  std::string p;
  p += "<head><title>XBee Daily Graph</title>\r\n";
  p += "<meta http-equiv=\"Content-type\" content=\"text/html; charset=Shift_JIS\">\r\n";
  p += "<meta name=\"viewport\" content=\"width=440,  \">\r\n";
  p += "</head>\r\n<body>\r\n";
  p += "<center><h3>" + heading + "</h3></center><br><div align=right>[<a href=\"" + prev_link +
       "\">前日</a>]　　[<a href=\"index.html\">戻る</a>]<br></div><br>\r\n";
  p += "<h2>" + name + "</h2>\r\n<center><table border=1>\r\n";
  int number = 0;
  for (const GraphColumn& c : columns) {
    // Numbering starts at 1 because of the pre-increment. The bold tag opened here is closed
    // inside the caption.
    p += "<tr><td colspan=24><b>[" + std::to_string(++number) + "] " + c.caption;
    p += " bottom=" + std::to_string(c.bottom) + " top=" + std::to_string(c.top);
    p += " min=" + std::to_string(c.min) + " max=" + std::to_string(c.max) +
         "</td></tr>\r\n<tr height=100>\r\n";
    for (int h : c.heights)
      p += "<td valign=bottom height=100><img src=\"graph.gif\" height=" + std::to_string(h) +
           " width=12></td>\r\n";
    p += "</tr>\r\n<tr>\r\n";
    for (int hour = 0; hour < 24; ++hour) {
      char label[12];
      // Pads to two characters, so hour 7 is a space and a 7; the comparison is exact, so the
      // space counts.
      std::snprintf(label, sizeof label, "%2d", hour);
      p += std::string("<td align=center v align = top width=12><font size=1>") + label +
           "</font></td>\r\n";
    }
    p += "</tr>\r\n";
  }
  p += "</table></center><br>\r\n";
  // The same two links as at the top, in reverse order.
  p += "[<a href=\"index.html\">戻る</a>]　　[<a href=\"" + prev_link + "\">前日</a>]<br>\r\n";
  p += "</body></html>\r\n";
  return p;
}

std::string redirect_page(const std::string& target) {
  // The target appears twice, in the refresh header and in the link. A hex escape swallows every
  // hex digit after it, so text placed directly behind one must not start with 0-9 or a-f.
  return "<head><title>XBee Dairy Graph</title>\r\n"
         "<meta http-equiv=\"Content-type\" content=\"text/html; charset=Shift_JIS\">\r\n"
         "<meta http-equiv=\"REFRESH\" content=\"0; url=" +
         target +
         "\">\r\n"
         "<meta name=\"viewport\" content=\"width=440, \">\r\n"
         "</head>\r\n"
         "<body>\r\n"
         "[<a href=\"" +
         target +
         "\">\x83\x57\x83\x83\x83\x93\x83\x76</a>]"
         "\x81\x40\x81\x40[<a href=\"index.html\">\x96\xdf\x82\xe9</a>]<br>\r\n"
         "</body></html>\r\n";
}
