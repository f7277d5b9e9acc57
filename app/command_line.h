// The command line: the options, the port or device, and the usage and version texts.
#pragma once

#include <cstdint>
#include <cstdio>

// What the command line asks for.
enum class CommandLine { Run, Help, Version, Refused };

// Reads the arguments: options first, in any order ("-y"/"--yes" set `yes`, consent without
// asking; the MQTT and HTTP options; "-h"/"--help" gives Help and "--version" Version at once),
// then the port or device; a reading's poll option takes 1..POLL_MINUTES_MAX.  An option after
// the port or device, or one that is unknown, is Refused with an "EXIT:" line and the usage on
// standard error. A single argument with '/' becomes the link's device path (Refused when it does
// not fit, with an "EXIT:" line); otherwise `port` is the single argument's atoi cut to 8 bits
// ("-1" is a number, 255), or 0 for none or two and more. A single argument that is no number
// says so on standard error.
CommandLine commandLine(int argc, const char* const* argv, uint8_t& port, bool& yes);

// The usage on `out`: the version, the argument forms, the files read and written, the keys.
void printUsage(std::FILE* out = stdout);

// "vantor_tap VERSION" on standard output.
void printVersion();
