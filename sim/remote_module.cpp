#include "sim/remote_module.h"

// No remote modules yet: every address is unknown, so frames to them go unanswered.
bool sim_remote_add(const uint8_t*, const char*) { return false; }
bool sim_remote_known(const uint8_t*) { return false; }
void sim_remote_handle(const uint8_t*, std::size_t, std::vector<std::vector<uint8_t>>&) {}
