// The option text of a simulated remote module: comma-separated items KEY=VALUE or FLAG, keys
// case-insensitive, listed with their defaults by sim_remote_options_help().
#pragma once

#include <string_view>

#include "sim/remote_at.h"

// Applies every item of `text` to `r`.  False on the first item that is unknown or whose value
// does not parse.
bool sim_remote_options(SimRemote& r, std::string_view text);

// The option items, one per line with their defaults, for a program's --help.
const char* sim_remote_options_help();
