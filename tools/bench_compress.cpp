// Times the summarising of one tap log: bench_compress <log> [repeats].
// Works in a fresh directory under $TMPDIR (or /tmp) holding data/, htdocs/ and a link to the
// log.  The whole-log run is timed side by side with a one-pass awk of the same hourly means
// over the same log: into empty directories, over files that already hold the same days, and
// over files that all change (a second log with other values).  The runs' files reach the disk
// before a run ends, so each timed run starts after a sync.
#include <fcntl.h>
#include <sys/wait.h>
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

// The hourly means of the power column, one line per hour, in one pass.
constexpr char kAwkHourly[] =
    "{ k = $1 \",\" substr($2, 1, 2)\n"
    "  if (k != prev) { if (n) printf \"%s:00, %f\\n\", prev, sum / n; prev = k; sum = 0; n = 0 }\n"
    "  sum += $3; n++ }\n"
    "END { if (n) printf \"%s:00, %f\\n\", prev, sum / n }\n";

// Seconds that `awk -F, <program> <log> > <out>` takes, or -1 when it cannot be run.
double time_awk(const fs::path& log, const fs::path& out) {
  std::fflush(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    execlp("awk", "awk", "-F,", kAwkHourly, log.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return seconds_since(t0);
}

// The log with every power value one higher, so that every day file and page changes.
void write_other_values(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const auto a = line.find(", ");
    const auto b = a == std::string::npos ? a : line.find(',', a + 2);
    if (b == std::string::npos) {
      out << line << '\n';
      continue;
    }
    out << line.substr(0, a + 2) << std::atol(line.c_str() + a + 2) + 1 << line.substr(b) << '\n';
  }
}

void clear_dir(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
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

  // The hourly run: the day of the last line, as at minute 0, writing its day file and pages
  // anew each time (their data and directories synced).
  std::vector<double> hourly_runs;
  long long read_total = 0;
  for (int i = 0; i < repeats; ++i) {
    clear_dir("htdocs");
    clear_dir("data");
    std::vector<char> text(name.begin(), name.end());
    text.push_back('\0');
    ::sync();
    const long long r0 = rchar();
    auto t0 = std::chrono::steady_clock::now();
    compress_data(date.c_str(), text.data(), 3, 8, 8);
    hourly_runs.push_back(seconds_since(t0));
    read_total = rchar() - r0;
  }

  // The whole log, as for 'C', each kind of run next to an awk run.
  const fs::path other = work / "other_values.csv";
  write_other_values(log, other);
  const fs::path log_link = work / name;
  std::vector<double> fresh, same, changed, awk;
  // Each timed run starts with nothing waiting to be written, its own or other programs', so
  // its syncs wait for its own files only.
  const auto whole_run = [&]() {
    std::string whole(name);
    ::sync();
    const auto t = std::chrono::steady_clock::now();
    compress_data("2000/01/01", whole.data(), 3, 8, 8);
    return seconds_since(t);
  };
  const auto use_log = [&](const fs::path& target) {
    fs::remove(log_link);
    fs::create_symlink(target, log_link);
  };
  for (int i = 0; i < repeats; ++i) {
    use_log(log);
    clear_dir("htdocs");
    clear_dir("data");
    fresh.push_back(whole_run());
    awk.push_back(time_awk(log, work / "awk_hourly.txt"));
    same.push_back(whole_run());
    use_log(other);
    changed.push_back(whole_run());
    awk.push_back(time_awk(log, work / "awk_hourly.txt"));
  }
  use_log(log);
  whole_run();
  std::fflush(stdout);
  dup2(console, 1);
  close(console);
  const int day_files = count_files("data", "log.txt");
  const int pages = count_files("htdocs", name + ".html");
  const double a = median(awk);

  std::printf("log: %s, %.1f MB, last day %s\n", log.c_str(), mb, date.c_str());
  std::printf("hourly run: %lld bytes read, median %.2f ms of %d\n", read_total,
              median(hourly_runs) * 1e3, repeats);
  if (a <= 0) {
    std::printf("awk could not be run\n");
  } else {
    std::printf("awk, one pass of the same hourly means: median %.1f ms of %zu\n", a * 1e3,
                awk.size());
  }
  const auto report = [&](const char* what, const std::vector<double>& t) {
    const double m = median(t);
    std::printf("full run %s: median %.1f ms of %d, %.0f MB/s", what, m * 1e3, repeats, mb / m);
    if (a > 0) std::printf(", %.2f of awk's time", m / a);
    std::printf("\n");
  };
  report("into empty directories", fresh);
  report("over the same days", same);
  report("over days that all change", changed);
  std::printf("%d day files, %d pages\n", day_files, pages);
  fs::current_path("/");
  fs::remove_all(work);
  return 0;
}
