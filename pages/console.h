// Where the summarising's console lines go.
#pragma once

#include <cstdio>

// Standard output, unless this thread gave a stream of its own (the monitor collects a run's
// lines so that they reach the console together).
std::FILE* pages_console();

// Sets this thread's stream; nullptr for standard output again.
void pages_console_set(std::FILE* f);
