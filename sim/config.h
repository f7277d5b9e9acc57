// The simulator's settings, from command-line options or a small file of the same options.  One
// table in config.cpp names every option, says what it sets and documents it for --help.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/frame.h"
#include "sim/remote_module.h"

struct SimTapSpec {
  SimAddr ieee{};
  std::string name;
  std::string load;     // "fridge", "tv", "kettle" or watts
  double energy = -1;   // start of the summation count, Wh; <0: derived from the address
  double join_at = -1;  // <0: in the network from the start; else seconds after start from
                        // which it tries to join (announcing itself once joining is permitted)
};

struct SimConfig {
  std::string link;        // where the link to the pseudo-terminal goes
  std::string log_path;    // frame log; empty: none
  std::string state_path;  // taps' meters kept between runs; empty: none
  uint64_t seed = 0;
  bool seed_given = false;
  bool verbose = false;  // frame log lines also on standard output
  bool escaped = false;  // the module starts in API mode 2 (AP=2, escaped), as if stored so
  SimFaults faults;
  std::vector<SimTapSpec> taps;   // none in the network: the three default taps as well
  SimRemotes remotes;             // the remote modules as they start, in the order given
  std::vector<double> unplug_at;  // seconds after start
  std::vector<double> replug_at;
  SimAddr self{0x00, 0x13, 0xA2, 0x00, 0x40, 0xB4, 0xA3, 0xC1};
  uint16_t vr = 0x21A7;
  int vr_silent = 0;
  uint8_t ai = 0x00;
  int restart_ms = 500;
  int reply_min_ms = 20;
  int reply_max_ms = 80;
  bool mute_replugged = false;   // no AT command answered after a replug
  bool fresh_replugged = false;  // a replugged module has its factory settings
  double drip_at = -1;           // <0: none; else seconds after start of a slow frame
  int drip_length = 273;         // the length the slow frame says
  int drip_ms = 30;              // between its bytes
};

// The taps used when no tap in the network is configured: a fridge, a television, a kettle.
std::vector<SimTapSpec> sim_default_taps();

// Applies one option, given by its long name without the dashes and its value ("" for flags).
// False, with a message in `err`, for an unknown option or a bad value.
bool sim_config_set(SimConfig& c, const std::string& name, const std::string& value,
                    std::string& err);
// True for the options that take no value.
bool sim_config_is_flag(const std::string& name);
// Reads a file of options, one per line as "name value" or "name=value"; blank lines and lines
// starting with '#' are skipped.  False, with the file and line in `err`, on the first bad line.
bool sim_config_file(SimConfig& c, const std::string& path, std::string& err);

enum class SimArgs { run, help, bad };
// Reads the command line (`args` without the program's name): "--name value", "--name=value",
// flags, and the link path on its own.  `bad` with a message in `err` on the first bad one;
// `help` as soon as --help comes.
SimArgs sim_config_args(SimConfig& c, const std::vector<std::string>& args, std::string& err);
// The options' part of --help, section by section, from the same table.
std::string sim_config_help();

// "ADDR[:NAME[:LOAD[:ENERGY]]][@SECONDS]"; the "@" part only where `joining`.
bool sim_parse_tap(const std::string& text, bool joining, SimTapSpec& out, std::string& err);
