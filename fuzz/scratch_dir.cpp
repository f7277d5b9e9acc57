/*
 * Keeps one temporary directory per process and makes it the current one, so relative paths land
 * inside it. Entering must come first: a reset empties the stored path but recreates its
 * subdirectories, as writes do, relative to the current directory.
 */
#include "fuzz/scratch_dir.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string dir;

void remove_dir() {
  std::error_code ec;
  // Step out first, so the tree being deleted no longer holds the current directory.
  fs::current_path("/", ec);
  fs::remove_all(dir, ec);
}

}  // namespace

void scratch_dir_enter() {
  if (!dir.empty()) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantor_fuzz_XXXXXX";
  // mkdtemp fills in the X's in place, so tmpl then holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) {
    perror("mkdtemp");
    std::abort();
  }
  dir = tmpl;
  fs::current_path(dir);
  std::atexit(remove_dir);
  scratch_dir_reset();
}

void scratch_dir_reset() {
  // Files go, directories stay: the code creates none, and making them again for every input
  // would cost more than the input's own work.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (!it->is_directory(ec)) fs::remove(it->path(), ec);
  ec.clear();
  fs::create_directories("data", ec);
  fs::create_directories("htdocs", ec);
  fs::create_directories("examples/htdocs", ec);
}

void scratch_write(const char* path, const uint8_t* data, std::size_t size) {
  // Mode "wb" truncates, so size 0 leaves an empty file.
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) std::abort();
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
}
