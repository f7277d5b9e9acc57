#include "fuzz/exit_trap.h"

std::jmp_buf exit_trap_env;
bool exit_trap_set = false;
int exit_trap_status = 0;

extern "C" [[noreturn]] void __real_exit(int status);

// Every exit() of the program and of the fuzzing engine comes here; only one inside a trap is
// turned back.
extern "C" [[noreturn]] void __wrap_exit(int status) {
  if (exit_trap_set) {
    exit_trap_set = false;
    exit_trap_status = status;
    std::longjmp(exit_trap_env, 1);
  }
  __real_exit(status);
}
