// A private working directory for a fuzz target's files.
#pragma once

#include <cstddef>
#include <cstdint>

// Once per process: makes a fresh directory (under $TMPDIR, else /tmp), changes into it, and
// removes it at exit.
void scratch_dir_enter();

// Empties the working directory and makes the directories the code expects (data/, htdocs/,
// examples/htdocs/), so nothing of one input survives into the next.
void scratch_dir_reset();

// Writes `size` bytes to `path` in the working directory.
void scratch_write(const char* path, const uint8_t* data, std::size_t size);
