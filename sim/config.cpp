#include "sim/config.h"

#include <cstdlib>
#include <fstream>

namespace {

bool parse_double(const std::string& s, double lo, double hi, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (*end != '\0' || !(d >= lo && d <= hi)) return false;
  v = d;
  return true;
}

bool parse_int(const std::string& s, long lo, long hi, int base, long& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  long n = std::strtol(s.c_str(), &end, base);
  if (*end != '\0' || n < lo || n > hi) return false;
  v = n;
  return true;
}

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

std::string trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  std::size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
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
    body = text.substr(0, at);
  } else if (joining) {
    s.join_at = 0;
  }
  std::vector<std::string> f = split(body, ':');
  if (f.size() > 4 || !sim_parse_addr(f[0], s.ieee)) {
    err = "bad tap (ADDR[:NAME[:LOAD[:ENERGY]]]): " + text;
    return false;
  }
  s.name = f.size() > 1 && !f[1].empty() ? f[1] : "tap";
  s.load = f.size() > 2 && !f[2].empty() ? f[2] : "60";
  if (f.size() > 3 && !parse_double(f[3], 0, 2.8e14, s.energy)) {
    err = "bad energy in " + text;
    return false;
  }
  SimTap probe;
  if (!sim_tap_make(probe, s.ieee, s.name, s.load, 0)) {
    err = "unknown load '" + s.load + "' (fridge, tv, kettle or watts)";
    return false;
  }
  out = s;
  return true;
}

bool sim_config_is_flag(const std::string& name) {
  return name == "verbose" || name == "fault-all" || name == "help";
}

bool sim_config_set(SimConfig& c, const std::string& name, const std::string& v, std::string& err) {
  double d = 0;
  long n = 0;
  auto bad = [&] {
    err = "bad value for --" + name + ": '" + v + "'";
    return false;
  };
  auto prob = [&](double& into) {
    if (!parse_double(v, 0, 1, d)) return bad();
    into = d;
    return true;
  };
  if (name == "link") {
    if (v.empty()) return bad();
    c.link = v;
  } else if (name == "log") {
    if (v.empty()) return bad();
    c.log_path = v;
  } else if (name == "state") {
    if (v.empty()) return bad();
    c.state_path = v;
  } else if (name == "seed") {
    char* end = nullptr;
    unsigned long long s = std::strtoull(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0') return bad();
    c.seed = s;
    c.seed_given = true;
  } else if (name == "verbose") {
    c.verbose = true;
  } else if (name == "tap" || name == "join-tap") {
    SimTapSpec s;
    if (!sim_parse_tap(v, name == "join-tap", s, err)) return false;
    for (const SimTapSpec& t : c.taps)
      if (t.ieee == s.ieee) {
        err = "tap " + sim_addr_text(s.ieee) + " given twice";
        return false;
      }
    c.taps.push_back(s);
  } else if (name == "remote") {
    SimAddr a;
    if (!sim_parse_addr(v.substr(0, v.find(':')), a)) return bad();
    c.remotes.push_back(v);
  } else if (name == "drop") {
    return prob(c.faults.drop);
  } else if (name == "delay") {
    std::vector<std::string> f = split(v, ':');
    if (f.size() > 2 || !parse_double(f[0], 0, 1, d)) return bad();
    c.faults.delay = d;
    if (f.size() == 2) {
      if (!parse_int(f[1], 0, 600000, 10, n)) return bad();
      c.faults.delay_ms = static_cast<int>(n);
    }
  } else if (name == "duplicate") {
    return prob(c.faults.duplicate);
  } else if (name == "corrupt") {
    return prob(c.faults.corrupt);
  } else if (name == "stray") {
    return prob(c.faults.stray);
  } else if (name == "oversize") {
    return prob(c.faults.oversize);
  } else if (name == "bitflip") {
    return prob(c.faults.bitflip);
  } else if (name == "truncate") {
    return prob(c.faults.truncate);
  } else if (name == "fault-all") {
    c.faults.all = true;
  } else if (name == "no-vr") {
    if (!parse_int(v, 0, 1000000, 10, n)) return bad();
    c.vr_silent = static_cast<int>(n);
  } else if (name == "vr") {
    if (!parse_int(v, 0, 0xFFFF, 16, n)) return bad();
    c.vr = static_cast<uint16_t>(n);
  } else if (name == "role") {
    if (!parse_int(v, 0, 0xFF, 16, n)) return bad();
    c.vr = static_cast<uint16_t>((n << 8) | (c.vr & 0xFF));
  } else if (name == "ai") {
    if (!parse_int(v, 0, 0xFF, 16, n)) return bad();
    c.ai = static_cast<uint8_t>(n);
  } else if (name == "address") {
    if (!sim_parse_addr(v, c.self)) return bad();
  } else if (name == "restart-delay") {
    if (!parse_int(v, 0, 60000, 10, n)) return bad();
    c.restart_ms = static_cast<int>(n);
  } else if (name == "reply-delay") {
    std::vector<std::string> f = split(v, ':');
    long lo = 0, hi = 0;
    if (f.size() > 2 || !parse_int(f[0], 0, 60000, 10, lo)) return bad();
    hi = lo;
    if (f.size() == 2 && (!parse_int(f[1], lo, 60000, 10, hi))) return bad();
    c.reply_min_ms = static_cast<int>(lo);
    c.reply_max_ms = static_cast<int>(hi);
  } else if (name == "unplug" || name == "replug") {
    if (!parse_double(v, 0, 1e7, d)) return bad();
    (name == "unplug" ? c.unplug_at : c.replug_at).push_back(d);
  } else if (name == "config") {
    return sim_config_file(c, v, err);
  } else {
    err = "unknown option --" + name;
    return false;
  }
  return true;
}

bool sim_config_file(SimConfig& c, const std::string& path, std::string& err) {
  std::ifstream in(path);
  if (!in) {
    err = "cannot read " + path;
    return false;
  }
  std::string line;
  for (int no = 1; std::getline(in, line); ++no) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    std::size_t cut = line.find_first_of(" \t=");
    std::string name = line.substr(0, cut);
    std::string value = cut == std::string::npos ? "" : trim(line.substr(cut));
    if (!value.empty() && value[0] == '=') value = trim(value.substr(1));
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
