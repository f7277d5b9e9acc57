/*
 * Turns the argument vector into settings kept elsewhere: the link's device path and escaped flag,
 * the poll minutes, the power limit, and what the MQTT and HTTP parsers hold. commandLine resets
 * its own settings, then walks the arguments once; each option parser tells through `taken` how
 * many arguments it used and through its result whether to go on. The closing checks of MQTT and
 * HTTP follow the walk, and only then is a lone port or device argument read.
 */
#include "app/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/http.h"
#include "app/meter_check.h"
#include "app/mqtt.h"
#include "app/timetable.h"
#include "app/version.h"
#include "xbee/xbee.h"

namespace {

// Options are "-" and a letter or "--" and a word; "-1" is a port number, as atoi reads it.
bool isOption(const char* arg) {
  // For a lone "-" the second character is the terminating null, below '0', so it counts as an
  // option and not as a port.
  return arg[0] == '-' && (arg[1] < '0' || arg[1] > '9');
}

// Returns Refused so that commandLine can leave in one statement; the bool parsers use only the
// printing and return false themselves.
CommandLine refuse(const char* why, const char* arg) {
  std::fprintf(stderr, "EXIT:%s %s\n", arg, why);
  printUsage(stderr);
  return CommandLine::Refused;
}

// The single port or device argument.
CommandLine portArgument(const char* arg, uint8_t& port) {
  if (std::strchr(arg, '/') != nullptr) {
    const std::size_t len = std::strlen(arg);
    // XBEE_PATH_MAX counts the terminating null, so a path of exactly that length is already one
    // too long.
    if (len >= XBEE_PATH_MAX) {
      std::fprintf(stderr, "EXIT:Serial device path too long (at most %zu characters)\n",
                   XBEE_PATH_MAX - 1);
      return CommandLine::Refused;
    }
    // `port` keeps the 0 it got in commandLine, as for a search; the link's non-empty path is what
    // tells the two apart.
    xbee_link_set_path(xbee_default_link, arg);
    return CommandLine::Run;
  }
  // As atoi, without its undefined result for out-of-range text; only the low 8 bits count.
  char* end = nullptr;
  // 257 becomes port 1 and -1 becomes 255. Reading stops at the first character that is no digit,
  // so "3x" is port 3.
  port = static_cast<uint8_t>(std::strtoll(arg, &end, 10));
  if (end == arg) {
    std::fprintf(stderr,
                 "\"%s\" is no port number: searching COM10 down to COM1 (port 0).  A device is "
                 "named by its path, e.g. /dev/%s\n",
                 arg, arg);
  }
  return CommandLine::Run;
}

// The minutes of a poll option at argv[i]: `taken` 2, or 0 when argv[i] is no poll option; false
// when refused.
bool pollOption(int argc, const char* const* argv, int i, int& taken) {
  taken = 0;
  for (const Reading& r : READINGS) {
    // A reading that cannot be polled has a null pollOption, which strcmp must not be given.
    if (r.pollOption == nullptr || std::strcmp(argv[i], r.pollOption) != 0) continue;
    if (i + 1 >= argc) {
      refuse("needs a number of minutes", argv[i]);
      return false;
    }
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so a value left from an earlier call
    // would refuse a good number.
    errno = 0;
    const long minutes = std::strtol(argv[i + 1], &end, 10);
    // The first test catches text without a number, the second a tail as in "5m". The range is
    // checked before the cast, so the cast to int loses nothing.
    if (end == argv[i + 1] || *end != '\0' || errno != 0 || minutes < 1 ||
        minutes > POLL_MINUTES_MAX) {
      std::fprintf(stderr, "EXIT:%s %s: the minutes must be a whole number from 1 to %d\n", argv[i],
                   argv[i + 1], POLL_MINUTES_MAX);
      printUsage(stderr);
      return false;
    }
    // An option given twice keeps its last value.
    reading_poll_minutes[static_cast<std::size_t>(r.id)] = static_cast<int>(minutes);
    taken = 2;
    return true;
  }
  return true;
}

// --escaped (the module's escaped API mode) and --max-power KW at argv[i]: `taken` the arguments
// it took, 0 when argv[i] is neither; false when refused.
bool frameOption(int argc, const char* const* argv, int i, int& taken) {
  taken = 0;
  if (std::strcmp(argv[i], "--escaped") == 0) {
    xbee_default_link.escaped = true;
    taken = 1;
    return true;
  }
  if (std::strcmp(argv[i], "--max-power") != 0) return true;
  if (i + 1 >= argc) {
    refuse("needs the most power of a tap in kW", argv[i]);
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const double kw = std::strtod(argv[i + 1], &end);
  // Written as a negated range because strtod also reads "nan": every comparison with it is false,
  // so the negation refuses it.
  if (end == argv[i + 1] || *end != '\0' || errno != 0 || !(kw >= 0.01 && kw <= 1000)) {
    std::fprintf(stderr, "EXIT:%s %s: the power must be a number of kW from 0.01 to 1000\n",
                 argv[i], argv[i + 1]);
    printUsage(stderr);
    return false;
  }
  // Kept in watts: --max-power 3.7 stores 3700.
  meter_power_max_w = kw * 1000.0;
  taken = 2;
  return true;
}

}  // namespace

CommandLine commandLine(int argc, const char* const* argv, uint8_t& port, bool& yes) {
  // Options not given must leave their defaults, also when the function is called again in the
  // same process.
  port = 0;
  yes = false;
  xbee_link_set_path(xbee_default_link, "");
  reading_poll_minutes.fill(0);
  xbee_default_link.escaped = false;
  meter_power_max_w = METER_POWER_MAX_DEFAULT_W;
  int first = 0;  // the first port or device argument
  int ports = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!isOption(arg)) {
      // Later ones are only counted, since two or more mean that none is read.
      if (ports++ == 0) first = i;
      continue;
    }
    // A word after the port that looks like an option was meant as one; taken as a second port
    // it would silently turn the device given into the search.
    if (ports > 0) return refuse("comes after the port or device: options go first", arg);
    if (std::strcmp(arg, "-y") == 0 || std::strcmp(arg, "--yes") == 0) {
      yes = true;
      continue;
    }
    // Returns at once: arguments after it are not looked at, and the closing checks do not run.
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) return CommandLine::Help;
    if (std::strcmp(arg, "--version") == 0) return CommandLine::Version;
    // Each parser takes its own options; the first that knows argv[i] reads it.
    int taken = 0;
    // A parser that refuses has printed its reason and returns false, which ends the chain. One
    // that took something makes the `taken > 0` tests skip the rest: --escaped sets 1 in
    // frameOption, and the other three are not called.
    const bool read = frameOption(argc, argv, i, taken) &&
                      (taken > 0 || pollOption(argc, argv, i, taken)) &&
                      (taken > 0 || mqttOption(argc, argv, i, taken)) &&
                      (taken > 0 || httpOption(argc, argv, i, taken));
    if (!read) return CommandLine::Refused;
    if (taken == 0) return refuse("is no option of vantor_tap", arg);
    // The loop adds one itself: with `taken` 2, i moves by 1 here and lands past the value, which
    // is thus never mistaken for an option or a port.
    i += taken - 1;
  }
  // Checked after the walk because options come in any order: --http-commands may stand before the
  // --http it needs.
  if (!mqttOptionsDone() || !httpOptionsDone()) return CommandLine::Refused;
  if (ports != 1) return CommandLine::Run;
  return portArgument(argv[first], port);
}

void printVersion() {
  std::printf("vantor_tap %s\n", VANTOR_VERSION);
}

// `out` lets requested help go to standard output and a refusal's usage to standard error.
void printUsage(std::FILE* out) {
  // The literals join into one format string whose only conversion is the version, so a percent
  // sign added to the text must be doubled. Limits and defaults such as 1440 and 3.7 are typed out
  // here and do not follow the constants.
  std::fprintf(
      out,
      "vantor_tap %s\n"
      "Usage: vantor_tap [-y | --yes] [--poll-temperature MINUTES] [--escaped] [--max-power KW]\n"
      "                  [MQTT options] [HTTP options] [N | DEVICE]\n"
      "       vantor_tap -h | --help | --version\n"
      "  -y, --yes  accept the notice without asking (no terminal needed)\n"
      "  --poll-temperature MINUTES  also ask every tap for its temperature at second 35 of\n"
      "             every N-th minute of the day (1 to 1440; off by default: key o only)\n"
      "  --escaped  run the module in its escaped API mode (AP=2): exact framing on a noisy line\n"
      "  --max-power KW  the most a tap draws (default 3.7): a summation that rises faster, or\n"
      "             falls, is refused as damage\n"
      "  --mqtt URL  also publish readings to a broker: mqtt://[USER@]HOST[:PORT] or mqtts://...\n"
      "  --mqtt-cafile FILE, --mqtt-password-file FILE (else VANTOR_MQTT_PASSWORD),\n"
      "  --mqtt-prefix P, --mqtt-discovery-prefix D, --no-mqtt-discovery, --mqtt-commands\n"
      "  --http [ADDR:]PORT  also serve a dashboard, a JSON API and Prometheus metrics\n"
      "             (ADDR 127.0.0.1 unless given); --http-commands: joining, renaming and\n"
      "             removing over HTTP, with the token in VANTOR_HTTP_TOKEN\n"
      "  (none)   search the XBee module on COM10 down to COM1 (/dev/ttyS9 .. /dev/ttyS0)\n"
      "  N        use COM port N (/dev/ttyS<N-1>)\n"
      "  DEVICE   use this serial device (any argument containing '/', e.g. /dev/ttyUSB0)\n"
      "  Options come before N or DEVICE.\n"
      "  -h, --help  this text;  --version  the version alone\n"
      "Reads:  ./data/vantor_readme.txt or ./examples/data/vantor_readme.txt (notice, laid out\n"
      "        by vantor_tap-setup DIR), tap_list.txt\n"
      "Writes: tap_list.txt (paired taps appended; rewritten whole by an MQTT rename or\n"
      "        remove), tap_XXXXXXXX.csv (energy logs),\n"
      "        data/log.txt, data/YYMMDD_tap_XXXXXXXX.csv, htdocs/*.html,\n"
      "        examples/htdocs/index.html (status page); no directory is created\n"
      "Keys:   J/j join, p power, s energy, t elapsed time, o temperature, f reset flags,\n"
      "        c summarise today, C summarise all days, Q/Z quit, X restore module and quit,\n"
      "        any other key: help\n",
      VANTOR_VERSION);
}
