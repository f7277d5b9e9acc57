// xbee_sim: an XBee ZB coordinator in API mode 1 with smart taps behind it, on a pseudo-terminal.
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/config.h"
#include "sim/remote_module.h"
#include "sim/run.h"

namespace {

const char kHelp[] =
    "usage: xbee_sim [options] [--link] PATH\n"
    "\n"
    "Plays an XBee ZB coordinator (API mode 1, 9600 baud) and smart taps on a pseudo-terminal\n"
    "whose slave is linked at PATH; a program opens PATH as its serial port.  Stops on\n"
    "SIGTERM, SIGINT or SIGHUP and removes the link.  SIGUSR1 powers on a tap waiting to join\n"
    "(or a new one), which announces itself once joining is permitted.  SIGUSR2 unplugs the\n"
    "module (as --unplug), the next SIGUSR2 plugs it in again (as --replug).\n"
    "\n"
    "Module\n"
    "  --link PATH          where the link to the pseudo-terminal goes (replaces an old link)\n"
    "  --address HEX16      serial number SH/SL (default 0013A20040B4A3C1)\n"
    "  --vr HEX4            firmware version answered to VR (default 21A7)\n"
    "  --role HEX2          only the role byte of VR (21 coordinator; others to test refusal)\n"
    "  --ai HEX2            association indication answered to AI (default 00)\n"
    "  --restart-delay MS   from FR to its modem status 06 (default 500)\n"
    "\n"
    "Taps (unless --tap is given: 0013A20040B18D57 fridge, 0013A20040B18D5A tv,\n"
    "      0013A20040C2117E kettle)\n"
    "  --tap ADDR[:NAME[:LOAD[:WH]]]           a tap in the network; repeat for more\n"
    "  --join-tap ADDR[:NAME[:LOAD[:WH]]][@S]  a tap that joins (and announces itself) once\n"
    "                       joining is permitted, from S seconds after start (default 0)\n"
    "                       LOAD: fridge, tv, kettle or a constant number of watts (default 60)\n"
    "                       WH: start of its energy count (default from its address)\n"
    "  --reply-delay MIN[:MAX]  ms from a request to the tap's answer (default 20:80)\n"
    "  --state FILE         keep the taps' energy and elapsed time in FILE: read at start,\n"
    "                       rewritten whole after requests and at the stop\n"
    "\n"
    "Remote modules\n"
    "  --remote ADDR[:OPTIONS]  a remote XBee module (pins, samples, serial, I2C); repeat\n"
    "%s"
    "\n"
    "Faults (probabilities 0..1, drawn per frame from the seeded generator)\n"
    "  --drop P             frame not sent\n"
    "  --delay P[:MS]       frame sent MS late (default 1500)\n"
    "  --duplicate P        frame sent twice\n"
    "  --corrupt P          frame sent with a wrong checksum\n"
    "  --stray P            a few stray bytes (0x7E among them) before the frame\n"
    "  --bitflip P          one bit flipped anywhere in the frame\n"
    "  --truncate P         the frame cut short, the next one right behind it\n"
    "  --oversize P         an oversized frame (130..300 data bytes) before the frame\n"
    "  --fault-all          faults also hit the module's own answers, not only radio frames\n"
    "  --no-vr N            leave the first N version queries (VR) unanswered\n"
    "  --unplug S           at S seconds: close the pseudo-terminal and remove the link\n"
    "  --replug S           at S seconds: a new pseudo-terminal, the link moved to it\n"
    "  --seed N             seed of the generator (default: from the clock; always printed)\n"
    "\n"
    "Output\n"
    "  --log FILE           every frame both ways (time, direction, hex), events, and a\n"
    "                       \"SUM ADDR VALUE\" record for every summation answer sent intact\n"
    "  --verbose            the same lines on standard output\n"
    "  --config FILE        options from a file, one per line: \"tap 0013A20040B18D57:desk:60\"\n"
    "  --help               this text\n";

}  // namespace

int main(int argc, char** argv) {
  SimConfig cfg;
  std::string err;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      if (!cfg.link.empty()) {
        std::fprintf(stderr, "xbee_sim: more than one link path given\n");
        return 2;
      }
      cfg.link = arg;
      continue;
    }
    std::string name = arg.substr(2), value;
    std::size_t eq = name.find('=');
    bool has_value = eq != std::string::npos;
    if (has_value) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "help") {
      std::printf(kHelp, sim_remote_options_help());
      return 0;
    }
    if (!has_value && !sim_config_is_flag(name)) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "xbee_sim: --%s needs a value (see --help)\n", name.c_str());
        return 2;
      }
      value = argv[++i];
    }
    if (!sim_config_set(cfg, name, value, err)) {
      std::fprintf(stderr, "xbee_sim: %s (see --help)\n", err.c_str());
      return 2;
    }
  }
  return sim_run(cfg);
}
