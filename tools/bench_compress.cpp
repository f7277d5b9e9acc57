// Times the summarising of one tap log: bench_compress <log> [repeats].
// Works in a fresh directory under $TMPDIR (or /tmp) holding data/, htdocs/ and a link to the
// log.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pages/compress.h"

namespace fs = std::filesystem;

namespace {

long long rchar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

// Date text of the log's last line.
std::string last_date(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = std::max<std::streamoff>(0, size - 4096);
  in.seekg(from);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  const auto nl = tail.rfind('\n');
  const std::string line = nl == std::string::npos ? tail : tail.substr(nl + 1);
  return line.substr(0, 10);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int count_files(const fs::path& dir, const std::string& except) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != except) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <log> [repeats]\n", argv[0]);
    return 2;
  }
  const fs::path log = fs::absolute(argv[1]);
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (!fs::is_regular_file(log)) {
    std::fprintf(stderr, "%s: not a file\n", log.c_str());
    return 1;
  }
  std::string name = log.filename().string();
  if (name.size() > 16) name = "tap_BENCH000.csv";
  const double mb = static_cast<double>(fs::file_size(log)) / 1e6;
  const std::string date = last_date(log);

  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_compress_XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = tmpl;
  fs::create_directory(work / "data");
  fs::create_directory(work / "htdocs");
  fs::create_symlink(log, work / name);
  fs::current_path(work);

  // The runs' own console lines would drown the figures.
  std::fflush(stdout);
  const int console = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);

  // The hourly run: the day of the last line, as at minute 0.
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  const long long r0 = rchar();
  auto t0 = std::chrono::steady_clock::now();
  compress_data(date.c_str(), text.data(), 3, 8, 8);
  const double hourly = seconds_since(t0);
  const long long read_total = rchar() - r0;
  // The page drawing reads the day file back once; the rest is the log.
  char yymmdd[7] = {date[2], date[3], date[5], date[6], date[8], date[9], '\0'};
  const fs::path day_file = fs::path("data") / (std::string(yymmdd) + "_" + name);
  const long long day_bytes =
      fs::exists(day_file) ? static_cast<long long>(fs::file_size(day_file)) : 0;

  // The whole log, as for 'C'.
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    std::string whole(name);
    t0 = std::chrono::steady_clock::now();
    compress_data("2000/01/01", whole.data(), 3, 8, 8);
    times.push_back(seconds_since(t0));
  }
  // The first run creates the files; the later ones rewrite them, which some file systems
  // (ext4 replacing a truncated file) pay for in write-back on close.
  std::string each;
  for (double t : times) each += " " + std::to_string(static_cast<int>(t * 1e3 + 0.5));
  std::sort(times.begin(), times.end());
  std::fflush(stdout);
  dup2(console, 1);
  close(console);
  const int day_files = count_files("data", "log.txt");
  const int pages = count_files("htdocs", name + ".html");

  std::printf("log: %s, %.1f MB, last day %s\n", log.c_str(), mb, date.c_str());
  std::printf("hourly run: %lld bytes read (%lld from the log, %lld the day file), %.2f ms\n",
              read_total, read_total - day_bytes, day_bytes, hourly * 1e3);
  std::printf("full run: best %.1f ms, median %.1f ms of %d, %.0f MB/s; %d day files, %d pages\n",
              times.front() * 1e3, times[times.size() / 2] * 1e3, repeats, mb / times.front(),
              day_files, pages);
  std::printf("full runs in order (ms):%s\n", each.c_str());
  fs::current_path("/");
  fs::remove_all(work);
  return 0;
}
