// Lets a fuzz target survive the process ends of the module start-up ("EXIT:" conditions):
// the targets are linked with --wrap=exit, and an exit while a trap is set jumps back to it.
#pragma once

#include <csetjmp>

extern std::jmp_buf exit_trap_env;
extern bool exit_trap_set;
extern int exit_trap_status;

// Runs the statements given and is true when it ran to its end, false when it ended
// the process; exit_trap_status then holds the status it asked for.
#define EXIT_TRAP(...)                \
  ([&]() -> bool {                    \
    if (setjmp(exit_trap_env) != 0) { \
      exit_trap_set = false;          \
      return false;                   \
    }                                 \
    exit_trap_set = true;             \
    __VA_ARGS__;                      \
    exit_trap_set = false;            \
    return true;                      \
  }())
