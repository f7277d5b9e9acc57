/*
 * Keeps a borrowed stream pointer per thread, read at each call and never closed here.
 */
#include "pages/console.h"

namespace {

thread_local std::FILE* g_console = nullptr;

}  // namespace

std::FILE* pages_console() {
  return g_console != nullptr ? g_console : stdout;
}

void pages_console_set(std::FILE* f) {
  g_console = f;
}
