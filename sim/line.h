// The simulator's serial line: a pseudo-terminal pair in raw mode at 9600 baud, and the symbolic
// link through which a program finds its slave.
#pragma once

#include <string>

struct SimLine {
  int master = -1;  // the module's end, non-blocking
  int slave = -1;   // kept open so the master never sees a hang-up while the program reopens
  std::string slave_name;
};

// Opens a new pair into `l`.  False, with the reason in `err`, when none can be had.
bool sim_line_open(SimLine& l, std::string& err);
// Closes both ends; `l` is then closed (master -1).
void sim_line_close(SimLine& l);

// Points `link` at `target`.  An old link (from a run that did not end cleanly) is replaced;
// anything else at that path is left alone and refused, with the reason in `err`.
bool sim_link_make(const std::string& link, const std::string& target, std::string& err);
// Removes `link` only while it still points at `target`.
void sim_link_remove(const std::string& link, const std::string& target);
