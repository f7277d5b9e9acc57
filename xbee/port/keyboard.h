// Non-consuming keyboard poll, and the console of a long-running program: keys read without
// echo or line mode, the stop signals, and a terminal that is always left as it was found.
#pragma once

#include <csignal>
#include <cstdint>

// 1 when a character waits on standard input (it stays there for the next getc), else 0.
// Works on a terminal and on a pipe or file; standard input is left as it was found.
int kbhit();

// Set when SIGINT, SIGTERM or SIGHUP came, or a quit key was typed during kbd_wait_stop: the
// program is to stop once its current pass is done.
extern volatile sig_atomic_t kbd_stop;

// Set when SIGUSR1 came: the program's own request (the tap monitor opens joining).  Cleared by
// kbd_take_request; like the stop signals it is let in only during port_wait.
extern volatile sig_atomic_t kbd_request;

// True once after SIGUSR1 came (a held-back one is taken first).
bool kbd_take_request();

// Keys that kbd_wait_stop takes as a stop ("" by default: only the signals stop it).
extern const char* kbd_quit_keys;

// Once at start.  Closed descriptors 0..2 get /dev/null (so no later open lands on them).  The
// stop signals set kbd_stop and are held back outside port_wait and kbd_stopping, so none is lost
// between a check and a wait; SIGTTOU and SIGTTIN are ignored, so a background run is never
// stopped for the terminal.  When standard input is the controlling terminal and this process is
// in its foreground, echo and line mode go off until kbd_end (registered to run at exit).
void kbd_begin();

// Puts the terminal back as kbd_begin found it; nothing when it changed nothing, or when this
// process is no longer in the terminal's foreground.  Safe to call more than once.
void kbd_end();

// kbd_getkey result when no more keys can ever come (input at its end, closed, hung up).
inline constexpr int KBD_END = -2;
// kbd_getkey result when no key is there now.
inline constexpr int KBD_NONE = -1;

// The descriptor to watch for keys, or -1 when none can come now: input at its end, or a
// controlling terminal of which this process is in the background.
int kbd_fd();

// One key, read straight from descriptor 0 (no stdio buffer that poll() would not see), after
// kbd_fd polled readable or while kbd_held: the character 0..255, KBD_NONE or KBD_END.  Keys
// held by kbd_wait_stop come first.
int kbd_getkey();

// True while keys typed during kbd_wait_stop wait to be taken (descriptor 0 no longer shows them).
bool kbd_held();

// True when a stop was asked for; a stop signal that is held back is taken first.
bool kbd_stopping();

// Sleeps `ms` milliseconds, or less: true at once when a stop is asked for meanwhile, by a
// signal or by one of kbd_quit_keys (other keys typed meanwhile are held for kbd_getkey).
bool kbd_wait_stop(int32_t ms);
