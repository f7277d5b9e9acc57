// xbee_sim: an XBee ZB coordinator in API mode 1 with smart taps behind it, on a pseudo-terminal.
#include <cstdio>
#include <string>
#include <vector>

#include "sim/config.h"
#include "sim/run.h"

namespace {

// Turns the command line into a SimConfig and hands it to sim_run, whose result becomes the exit
// status. A request for help prints this text and the option list to standard output and ends with
// 0; bad arguments put the parser's message on standard error and end with 2. Neither of these
// reaches sim_run.
const char kUsage[] =
    "usage: xbee_sim [options] [--link] PATH\n"
    "\n"
    "Plays an XBee ZB coordinator (API mode 1, 9600 baud) and smart taps on a pseudo-terminal\n"
    "whose slave is linked at PATH; a program opens PATH as its serial port.  Stops on\n"
    "SIGTERM, SIGINT or SIGHUP and removes the link.  SIGUSR1 powers on a tap waiting to join\n"
    "(or a new one), which announces itself once joining is permitted.  SIGUSR2 unplugs the\n"
    "module (as --unplug), the next SIGUSR2 plugs it in again (as --replug).  SIGWINCH sends\n"
    "the slow frame of --drip at once.\n";

}  // namespace

int main(int argc, char** argv) {
  SimConfig cfg;
  std::string err;
  // The range starts at argv + 1, so the parser never sees the program's own name.
  switch (sim_config_args(cfg, std::vector<std::string>(argv + 1, argv + argc), err)) {
    case SimArgs::help:
      std::printf("%s%s", kUsage, sim_config_help().c_str());
      return 0;
    case SimArgs::bad:
      std::fprintf(stderr, "xbee_sim: %s\n", err.c_str());
      return 2;
    case SimArgs::run:
      break;
  }
  return sim_run(cfg);
}
