// The one wait of the program: every blocking call (serial reads and writes, the keyboard, the
// main loop, sleeps) ends up in port_wait, on ppoll against a Deadline.
#pragma once

#include <poll.h>
#include <signal.h>

#include "xbee/port/deadline.h"

// Until one of `fds` is ready or `end` passes, with the signals that port_wait_lets_in named let
// in for the wait only.  > 0: that many descriptors are ready; 0: `end` passed; -1 with EINTR:
// a signal came (which one, its handler has noted); -1 otherwise: ppoll failed.  `n` 0 sleeps.
int port_wait(pollfd* fds, nfds_t n, const Deadline& end);

// As port_wait, for threads other than the main one: the signal mask stays as it is, so a stop
// signal is always taken by the main thread's wait.
int port_wait_held(pollfd* fds, nfds_t n, const Deadline& end);

// Sleeps until `end`, or less once a stop is asked for (kbd_stop).  True when `end` was reached.
bool port_sleep(const Deadline& end);

// The signal mask in force during port_wait (the stop signals unblocked), set once by kbd_begin;
// before that, the caller's mask stays in force.
void port_wait_lets_in(const sigset_t& mask);
