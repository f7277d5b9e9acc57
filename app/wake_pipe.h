// The pipes by which one thread wakes another's poll: the MQTT and web threads and the loop.
#pragma once

// A pipe with both ends non-blocking and closed on exec; false when none could be made.
bool wakePipeOpen(int& read_end, int& write_end);

// One byte into the pipe's write end `fd` (none for -1).  A full pipe already holds a wake-up,
// so a byte that does not fit changes nothing.
void wakeRing(int fd);

// Reads the pipe's read end `fd` empty.
void wakeDrain(int fd);
