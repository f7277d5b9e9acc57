#include "sim/config.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "sim/remote_options.h"

namespace {

// Takes the text only when strtod consumes it to the end; v keeps its old value on failure, which
// lets callers preset a default.
bool parse_double(const std::string& s, double lo, double hi, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The range test is negated on purpose: strtod also reads "nan", which compares false with both
  // bounds and is refused here, whereas d < lo || d > hi would let it through.
  if (*end != '\0' || !(d >= lo && d <= hi)) return false;
  v = d;
  return true;
}

// strtol saturates on overflow, and the bounds used in this file lie well inside long, so an
// overlong number fails the range test without a look at errno. In base 16 an 0x prefix is
// accepted too: 21A7 and 0x21A7 give the same value.
bool parse_int(const std::string& s, long lo, long hi, int base, long& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  long n = std::strtol(s.c_str(), &end, base);
  if (*end != '\0' || n < lo || n > hi) return false;
  v = n;
  return true;
}

// The result has at least one part, even for empty text, so callers may read parts[0] unchecked.
// Empty parts are kept: "a::b" gives "a", "" and "b", which is how a field can be skipped.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = s.find(sep, from);
    parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

// Text of nothing but white space becomes empty. The set includes CR, so option files with CRLF
// line ends read the same.
std::string trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  std::size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// ---- The options ----

// What an option does; sim_config_set applies each in one place.
enum class Kind : uint8_t {
  heading,  // no option: a heading of --help
  path,     // a file or link path, not empty, into `path`
  seed,
  verbose,
  escaped,
  tap,
  join_tap,
  remote,
  probability,  // a fault's probability 0..1, into `probability`
  delay,
  fault_all,
  no_vr,
  vr,
  role,
  ai,
  address,
  restart_delay,
  reply_delay,
  unplug,
  replug,
  mute_replugged,
  fresh_replugged,
  drip,
  config,
  help,
};

// One row serves both parsing and help. The two member pointers say which field of the config a
// row fills, so options that differ only in their target share a kind. A path or probability row
// must set its pointer, because apply() goes through it without a null test.
struct Option {
  std::string_view name;  // the long name without the dashes; a heading's text
  std::string_view arg;   // the value as --help calls it; empty: a flag
  Kind kind;
  std::string_view help;   // each "\n" starts a line at the help column
  std::size_t column = 0;  // where the help starts on the first line; 0: the help column
  double SimFaults::*probability = nullptr;
  std::string SimConfig::*path = nullptr;
};

constexpr std::size_t kHelpColumn = 23;

// In --help order.  A new option is a row here and, unless an existing kind does what it needs,
// a kind with its case in apply().
constexpr Option kOptions[] = {
    {"Module", "", Kind::heading, ""},
    {"link", "PATH", Kind::path,
     "where the link to the pseudo-terminal goes (replaces an old link)", 0, nullptr,
     &SimConfig::link},
    {"address", "HEX16", Kind::address, "serial number SH/SL (default 0013A20040B4A3C1)"},
    {"vr", "HEX4", Kind::vr, "firmware version answered to VR (default 21A7)"},
    {"role", "HEX2", Kind::role,
     "only the role byte of VR (21 coordinator; others to test refusal)"},
    {"ai", "HEX2", Kind::ai, "association indication answered to AI (default 00)"},
    {"restart-delay", "MS", Kind::restart_delay, "from FR to its modem status 06 (default 500)"},

    {"Taps (unless --tap is given: 0013A20040B18D57 fridge, 0013A20040B18D5A tv,\n"
     "      0013A20040C2117E kettle)",
     "", Kind::heading, ""},
    {"tap", "ADDR[:NAME[:LOAD[:WH]]]", Kind::tap, "a tap in the network; repeat for more", 42},
    {"join-tap", "ADDR[:NAME[:LOAD[:WH]]][@S]", Kind::join_tap,
     "a tap that joins (and announces itself) once\n"
     "joining is permitted, from S seconds after start (default 0)\n"
     "LOAD: fridge, tv, kettle or a constant number of watts (default 60)\n"
     "WH: start of its energy count (default from its address)"},
    {"reply-delay", "MIN[:MAX]", Kind::reply_delay,
     "ms from a request to the tap's answer (default 20:80)"},
    {"state", "FILE", Kind::path,
     "keep the taps' energy and elapsed time in FILE: read at start,\n"
     "rewritten whole after requests and at the stop",
     0, nullptr, &SimConfig::state_path},

    {"Remote modules", "", Kind::heading, ""},
    {"remote", "ADDR[:OPTIONS]", Kind::remote,
     "a remote XBee module (pins, samples, serial, I2C); repeat"},

    {"Faults (probabilities 0..1, drawn per frame from the seeded generator)", "", Kind::heading,
     ""},
    {"drop", "P", Kind::probability, "frame not sent", 0, &SimFaults::drop},
    {"delay", "P[:MS]", Kind::delay, "frame sent MS late (default 1500)"},
    {"duplicate", "P", Kind::probability, "frame sent twice", 0, &SimFaults::duplicate},
    {"corrupt", "P", Kind::probability, "frame sent with a wrong checksum", 0, &SimFaults::corrupt},
    {"stray", "P", Kind::probability, "a few stray bytes (0x7E among them) before the frame", 0,
     &SimFaults::stray},
    {"bitflip", "P", Kind::probability, "one bit flipped anywhere in the frame", 0,
     &SimFaults::bitflip},
    {"truncate", "P", Kind::probability, "the frame cut short, the next one right behind it", 0,
     &SimFaults::truncate},
    {"oversize", "P", Kind::probability,
     "an oversized frame (130..300 data bytes) before the frame", 0, &SimFaults::oversize},
    {"forge", "P", Kind::probability,
     "after a summation answer, a receive frame from a stranger whose data is that answer as a\n"
     "whole frame, 999999 Wh",
     0, &SimFaults::forge},
    {"forge-damaged", "P", Kind::probability,
     "after a summation answer, the forgery of --forge with a wrong checksum, or one whose data\n"
     "is a device announcement of 0013A200DEADBEEF",
     0, &SimFaults::forge_damaged},
    {"forge-other", "P", Kind::probability,
     "after a summation answer, the forged answer inside a route record (0xA1), an extended\n"
     "modem status (0x98) or a user data relay output (0xAD)",
     0, &SimFaults::forge_other},
    {"cut-value", "P", Kind::probability,
     "a summation answer cut inside its value, the next frame right behind it", 0,
     &SimFaults::cut_value},
    {"fault-all", "", Kind::fault_all,
     "faults also hit the module's own answers, not only radio frames"},
    {"no-vr", "N", Kind::no_vr, "leave the first N version queries (VR) unanswered"},
    {"unplug", "S", Kind::unplug, "at S seconds: close the pseudo-terminal and remove the link"},
    {"replug", "S", Kind::replug, "at S seconds: a new pseudo-terminal, the link moved to it"},
    {"mute-replugged", "", Kind::mute_replugged,
     "after a replug the module answers no AT command (a module that hangs)"},
    {"fresh-replugged", "", Kind::fresh_replugged,
     "after a replug the module has its factory settings (another module)"},
    {"drip", "S[:LEN[:MS]]", Kind::drip,
     "at S seconds: a receive frame whose length says LEN (default 273), its\nbytes one every "
     "MS ms (default 30), a slow line"},
    {"seed", "N", Kind::seed, "seed of the generator (default: from the clock; always printed)"},

    {"Output", "", Kind::heading, ""},
    {"log", "FILE", Kind::path,
     "every frame both ways (time, direction, hex), events, and a\n"
     "\"SUM ADDR VALUE\" record for every summation answer sent intact",
     0, nullptr, &SimConfig::log_path},
    {"verbose", "", Kind::verbose, "the same lines on standard output"},
    {"escaped", "", Kind::escaped,
     "the module starts in API mode 2 (AP=2: escaped frames), as if stored so"},
    {"config", "FILE", Kind::config,
     "options from a file, one per line: \"tap 0013A20040B18D57:desk:60\""},
    {"help", "", Kind::help, "this text"},
};

// Headings are skipped because they have a name and an empty arg: without the test "--Module"
// would be found and pass for a flag.
const Option* find_option(std::string_view name) {
  for (const Option& o : kOptions)
    if (o.kind != Kind::heading && o.name == name) return &o;
  return nullptr;
}

// ---- Applying one option ----

bool bad_value(const Option& o, const std::string& v, std::string& err) {
  err = "bad value for --" + std::string(o.name) + ": '" + v + "'";
  return false;
}

bool set_tap(SimConfig& c, const std::string& v, bool joining, std::string& err) {
  SimTapSpec s;
  if (!sim_parse_tap(v, joining, s, err)) return false;
  // The list holds both present and joining taps, so an address may appear once across --tap and
  // --join-tap together.
  for (const SimTapSpec& t : c.taps)
    if (t.ieee == s.ieee) {
      err = "tap " + sim_addr_text(s.ieee) + " given twice";
      return false;
    }
  c.taps.push_back(s);
  return true;
}

// "ADDR[:OPTIONS]": the module is made here, so a bad option stops the start.
bool set_remote(SimConfig& c, const Option& o, const std::string& v, std::string& err) {
  const std::size_t colon = v.find(':');
  SimAddr a{};
  // Without a colon, substr(0, npos) takes the whole text as the address and the options stay
  // empty.
  if (!sim_parse_addr(v.substr(0, colon), a)) return bad_value(o, v, err);
  const std::string options = colon == std::string::npos ? "" : v.substr(colon + 1);
  return sim_remote_add(c.remotes, a.data(), options, err);
}

// "P[:MS]"
bool set_delay(SimFaults& f, const Option& o, const std::string& v, std::string& err) {
  std::vector<std::string> parts = split(v, ':');
  double p = 0;
  // Starting from the current delay lets "0.2" change the probability alone, while "0.2:300" sets
  // both. The config is written only after both parts have passed.
  long ms = f.delay_ms;
  if (parts.size() > 2 || !parse_double(parts[0], 0, 1, p)) return bad_value(o, v, err);
  if (parts.size() == 2 && !parse_int(parts[1], 0, 600000, 10, ms)) return bad_value(o, v, err);
  f.delay = p;
  f.delay_ms = static_cast<int>(ms);
  return true;
}

// "MIN[:MAX]"
bool set_reply_delay(SimConfig& c, const Option& o, const std::string& v, std::string& err) {
  std::vector<std::string> parts = split(v, ':');
  long lo = 0, hi = 0;
  if (parts.size() > 2 || !parse_int(parts[0], 0, 60000, 10, lo)) return bad_value(o, v, err);
  hi = lo;
  // The lower limit for MAX is the MIN just read, so the pair is never reversed: "50" gives 50 to
  // 50, "50:90" gives 50 to 90, and "90:50" is refused.
  if (parts.size() == 2 && !parse_int(parts[1], lo, 60000, 10, hi)) return bad_value(o, v, err);
  c.reply_min_ms = static_cast<int>(lo);
  c.reply_max_ms = static_cast<int>(hi);
  return true;
}

// S[:LEN[:MS]]: when, the length the frame says, the gap between its bytes.
bool set_drip(SimConfig& c, const Option& o, const std::string& v, std::string& err) {
  std::string when = v, rest;
  if (const auto colon = v.find(':'); colon != std::string::npos) {
    when = v.substr(0, colon);
    rest = v.substr(colon + 1);
  }
  double d = 0;
  if (!parse_double(when, 0, 1e7, d)) return bad_value(o, v, err);
  long length = 273, gap = 30;
  if (!rest.empty()) {
    std::string len = rest, ms;
    if (const auto colon = rest.find(':'); colon != std::string::npos) {
      len = rest.substr(0, colon);
      ms = rest.substr(colon + 1);
    }
    if (!parse_int(len, 1, 0xFFFF, 10, length)) return bad_value(o, v, err);
    if (!ms.empty() && !parse_int(ms, 0, 60000, 10, gap)) return bad_value(o, v, err);
  }
  c.drip_at = d;
  c.drip_length = static_cast<int>(length);
  c.drip_ms = static_cast<int>(gap);
  return true;
}

bool apply(SimConfig& c, const Option& o, const std::string& v, std::string& err) {
  double d = 0;
  long n = 0;
  unsigned long long u = 0;
  char* end = nullptr;
  switch (o.kind) {
    case Kind::path:
      if (v.empty()) return bad_value(o, v, err);
      c.*o.path = v;
      return true;
    case Kind::seed:
      u = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0') return bad_value(o, v, err);
      c.seed = u;
      c.seed_given = true;
      return true;
    case Kind::verbose:
      c.verbose = true;
      return true;
    case Kind::escaped:
      c.escaped = true;
      return true;
    case Kind::tap:
    case Kind::join_tap:
      return set_tap(c, v, o.kind == Kind::join_tap, err);
    case Kind::remote:
      return set_remote(c, o, v, err);
    case Kind::probability:
      if (!parse_double(v, 0, 1, d)) return bad_value(o, v, err);
      c.faults.*o.probability = d;
      return true;
    case Kind::delay:
      return set_delay(c.faults, o, v, err);
    case Kind::fault_all:
      c.faults.all = true;
      return true;
    case Kind::no_vr:
      if (!parse_int(v, 0, 1000000, 10, n)) return bad_value(o, v, err);
      c.vr_silent = static_cast<int>(n);
      return true;
    case Kind::vr:
      if (!parse_int(v, 0, 0xFFFF, 16, n)) return bad_value(o, v, err);
      c.vr = static_cast<uint16_t>(n);
      return true;
    case Kind::role:
      if (!parse_int(v, 0, 0xFF, 16, n)) return bad_value(o, v, err);
      c.vr = static_cast<uint16_t>((n << 8) | (c.vr & 0xFF));
      return true;
    case Kind::ai:
      if (!parse_int(v, 0, 0xFF, 16, n)) return bad_value(o, v, err);
      c.ai = static_cast<uint8_t>(n);
      return true;
    case Kind::address:
      if (!sim_parse_addr(v, c.self)) return bad_value(o, v, err);
      return true;
    case Kind::restart_delay:
      if (!parse_int(v, 0, 60000, 10, n)) return bad_value(o, v, err);
      c.restart_ms = static_cast<int>(n);
      return true;
    case Kind::reply_delay:
      return set_reply_delay(c, o, v, err);
    case Kind::unplug:
    case Kind::replug:
      if (!parse_double(v, 0, 1e7, d)) return bad_value(o, v, err);
      (o.kind == Kind::unplug ? c.unplug_at : c.replug_at).push_back(d);
      return true;
    case Kind::mute_replugged:
      c.mute_replugged = true;
      return true;
    case Kind::fresh_replugged:
      c.fresh_replugged = true;
      return true;
    case Kind::drip:
      return set_drip(c, o, v, err);
    case Kind::config:
      return sim_config_file(c, v, err);
    case Kind::heading:
    case Kind::help:
      break;
  }
  err = "unknown option --" + std::string(o.name);
  return false;
}

// ---- --help ----

void append_help(std::string& out, const Option& o) {
  if (o.kind == Kind::heading) {
    out += "\n";
    out += o.name;
    out += "\n";
    return;
  }
  std::string line = "  --" + std::string(o.name);
  if (!o.arg.empty()) line += " " + std::string(o.arg);
  const std::size_t column = o.column != 0 ? o.column : kHelpColumn;
  // Pads to the help column but leaves at least two spaces after a long option. "  --drop P" is 10
  // characters and gets 13 spaces to reach 23; "  --reply-delay MIN[:MAX]" is 25 and gets 2.
  line.append(line.size() + 2 > column ? 2 : column - line.size(), ' ');
  out += line;
  for (char ch : o.help) {
    out += ch;
    // Continuation lines start at the common column, even when the row has a column of its own for
    // its first line.
    if (ch == '\n') out.append(kHelpColumn, ' ');
  }
  out += "\n";
  if (o.kind == Kind::remote) out += sim_remote_options_help();
}

}  // namespace

std::vector<SimTapSpec> sim_default_taps() {
  std::vector<SimTapSpec> taps(3);
  sim_parse_addr("0013A20040B18D57", taps[0].ieee);
  taps[0].name = "fridge";
  taps[0].load = "fridge";
  sim_parse_addr("0013A20040B18D5A", taps[1].ieee);
  taps[1].name = "tv";
  taps[1].load = "tv";
  sim_parse_addr("0013A20040C2117E", taps[2].ieee);
  taps[2].name = "kettle";
  taps[2].load = "kettle";
  return taps;
}

// Works on a local spec and copies it to out only at the end, so a refused text leaves out
// unchanged.
bool sim_parse_tap(const std::string& text, bool joining, SimTapSpec& out, std::string& err) {
  SimTapSpec s;
  std::string body = text;
  std::size_t at = text.find('@');
  if (at != std::string::npos) {
    if (!joining) {
      err = "a tap in the network has no joining time: " + text;
      return false;
    }
    if (!parse_double(text.substr(at + 1), 0, 1e7, s.join_at)) {
      err = "bad joining time in " + text;
      return false;
    }
    // The joining time is cut off before the split at colons, so it can follow whichever field
    // comes last: "ADDR@30" and "ADDR:desk:60@30" both join at 30.
    body = text.substr(0, at);
  } else if (joining) {
    // A joining tap without "@S" may join from the start; for a tap already in the network join_at
    // keeps its default.
    s.join_at = 0;
  }
  std::vector<std::string> f = split(body, ':');
  if (f.size() > 4 || !sim_parse_addr(f[0], s.ieee)) {
    err = "bad tap (ADDR[:NAME[:LOAD[:ENERGY]]]): " + text;
    return false;
  }
  // Missing and empty fields get the same defaults, so a later field can be given alone:
  // "ADDR::100" is named "tap" with a load of 100.
  s.name = f.size() > 1 && !f[1].empty() ? f[1] : "tap";
  s.load = f.size() > 2 && !f[2].empty() ? f[2] : "60";
  if (f.size() > 3 && !parse_double(f[3], 0, 2.8e14, s.energy)) {
    err = "bad energy in " + text;
    return false;
  }
  // The tap is built only to find out whether the load is known, then dropped. Asking the tap code
  // itself keeps the accepted loads in one place and reports a bad one while options are still
  // being read.
  SimTap probe;
  if (!sim_tap_make(probe, s.ieee, s.name, s.load, 0)) {
    err = "unknown load '" + s.load + "' (fridge, tv, kettle or watts)";
    return false;
  }
  out = s;
  return true;
}

// An unknown name is not a flag either, so false does not prove that the option exists.
bool sim_config_is_flag(const std::string& name) {
  const Option* o = find_option(name);
  return o != nullptr && o->arg.empty();
}

bool sim_config_set(SimConfig& c, const std::string& name, const std::string& v, std::string& err) {
  const Option* o = find_option(name);
  if (o == nullptr) {
    err = "unknown option --" + name;
    return false;
  }
  return apply(c, *o, v, err);
}

bool sim_config_file(SimConfig& c, const std::string& path, std::string& err) {
  std::ifstream in(path);
  if (!in) {
    err = "cannot read " + path;
    return false;
  }
  std::string line;
  // Blank and comment lines are counted as well, so the number in an error message matches the
  // line in the file.
  for (int no = 1; std::getline(in, line); ++no) {
    line = trim(line);
    // A # counts only as the first character after trimming; further along it belongs to the
    // value.
    if (line.empty() || line[0] == '#') continue;
    // Blanks, "=" or both may separate name and value. For "drop = 0.2" the cut falls on the
    // blank, the trimmed rest is "= 0.2", and dropping the sign leaves "0.2".
    std::size_t cut = line.find_first_of(" \t=");
    std::string name = line.substr(0, cut);
    std::string value = cut == std::string::npos ? "" : trim(line.substr(cut));
    if (!value.empty() && value[0] == '=') value = trim(value.substr(1));
    // Refusing config here keeps a file from reading itself without end; help is a result of
    // sim_config_args, which a file has no way to return.
    if (name == "config" || name == "help") {
      err = path + ":" + std::to_string(no) + ": --" + name + " not allowed in a file";
      return false;
    }
    std::string why;
    if (!sim_config_set(c, name, value, why)) {
      err = path + ":" + std::to_string(no) + ": " + why;
      return false;
    }
  }
  return true;
}

SimArgs sim_config_args(SimConfig& c, const std::vector<std::string>& args, std::string& err) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0) {
      // A bare argument is the link path. It is refused once c.link is set, also when an earlier
      // --link did so.
      if (!c.link.empty()) {
        err = "more than one link path given";
        return SimArgs::bad;
      }
      c.link = arg;
      continue;
    }
    std::string name = arg.substr(2), value;
    // The first "=" splits, so a value may contain more of them: "--log=a=b" gives the value
    // "a=b".
    const std::size_t eq = name.find('=');
    const bool has_value = eq != std::string::npos;
    if (has_value) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Returns at once: arguments before --help have already been applied and checked, later ones
    // are not looked at.
    if (name == "help") return SimArgs::help;
    if (!has_value && !sim_config_is_flag(name)) {
      if (i + 1 >= args.size()) {
        err = "--" + name + " needs a value (see --help)";
        return SimArgs::bad;
      }
      // The next argument is taken whatever it looks like, even with leading dashes, and ++i keeps
      // the loop from reading it again as an option.
      value = args[++i];
    }
    if (!sim_config_set(c, name, value, err)) {
      err += " (see --help)";
      return SimArgs::bad;
    }
  }
  return SimArgs::run;
}

// Rows are printed in table order, so moving a row in kOptions also moves it in the help.
std::string sim_config_help() {
  std::string out;
  for (const Option& o : kOptions) append_help(out, o);
  return out;
}
