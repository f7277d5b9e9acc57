// The sync thread against real files, with this program's own fdatasync in front of the
// system's: each call is recorded (which file, when) and can be made to fail.
#include "app/disk_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/tap_list.h"
#include "app/tap_log.h"
#include "app/timestamp.h"
#include "harness/deadline.h"
#include "harness/files.h"
#include "harness/names.h"
#include "support/pty.h"

namespace {

struct Synced {
  std::string name;  // the file's name in its directory
  double at;         // mono_s() when the sync returned
};

std::mutex g_mu;
std::vector<Synced> g_synced;
std::atomic<bool> g_fail_syncs = false;

std::vector<Synced> synced() {
  const std::lock_guard<std::mutex> lock(g_mu);
  return g_synced;
}

// The syncs of `name` so far.
int syncs_of(const std::string& name) {
  int n = 0;
  for (const Synced& s : synced()) n += s.name == name ? 1 : 0;
  return n;
}

// Waits until `name` has been synced `n` times; false after `ms`.
bool wait_syncs(const std::string& name, int n, int ms) {
  const Stopwatch w;
  while (w.ms() < ms) {
    if (syncs_of(name) >= n) return true;
    usleep(5000);
  }
  return false;
}

class DiskSync : public ::testing::Test {
 protected:
  TempCwd dir;
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    app_fixed_time = 1419674733;
    g_fail_syncs = false;
    const std::lock_guard<std::mutex> lock(g_mu);
    g_synced.clear();
  }
  void TearDown() override {
    diskSyncStop();
    disk_sync_log_ms = DISK_SYNC_LOG_SECONDS * 1000;
    app_fixed_time = 0;
    close(wake);
  }
  // Takes the pairing results; waits up to `ms` for the first.
  std::vector<PairingSync> results(int ms) {
    std::vector<PairingSync> out;
    const Stopwatch w;
    PairingSync r;
    while (w.ms() < ms && out.empty()) {
      while (diskSyncTakePairing(r)) out.push_back(r);
      usleep(5000);
    }
    return out;
  }
};

const uint8_t* addr(const TestTap& t) {
  return t.addr.data();
}

TEST_F(DiskSync, ALogIsSyncedByTheTimerAloneOncePerRoundAndAtTheStop) {
  disk_sync_log_ms = 300;
  ASSERT_TRUE(diskSyncStart(wake));
  const Stopwatch w;
  // Two lines of one log and one of another within the first's wait: one round syncs each once.
  ASSERT_EQ(saveTapData(addr(kFridge), 100, 60, 1), 0);
  ASSERT_EQ(saveTapData(addr(kFridge), 101, 60, 2), 0);
  ASSERT_EQ(saveTapData(addr(kTv), 200, 60, 3), 0);
  EXPECT_EQ(syncs_of(kFridge.log()), 0) << "the append itself synced";
  ASSERT_TRUE(wait_syncs(kFridge.log(), 1, 5000));
  ASSERT_TRUE(wait_syncs(kTv.log(), 1, 5000));
  EXPECT_GE(w.ms(), 250) << "synced before its time";
  usleep(600 * 1000);
  EXPECT_EQ(syncs_of(kFridge.log()), 1);
  EXPECT_EQ(syncs_of(kTv.log()), 1);
  // A line long before its time is synced at the stop.
  disk_sync_log_ms = 60000;
  ASSERT_EQ(saveTapData(addr(kFridge), 102, 60, 4), 0);
  usleep(100 * 1000);
  EXPECT_EQ(syncs_of(kFridge.log()), 1);
  diskSyncStop();
  EXPECT_EQ(syncs_of(kFridge.log()), 2);
  EXPECT_EQ(syncs_of(kTv.log()), 1) << "a log without new lines was synced again";
  // Without the thread the append syncs at once.
  ASSERT_EQ(saveTapData(addr(kTv), 201, 60, 5), 0);
  EXPECT_EQ(syncs_of(kTv.log()), 2);
}

TEST_F(DiskSync, APairingIsReportedOnlyOnceItsLineIsOnTheDisk) {
  ASSERT_TRUE(diskSyncStart(wake));
  std::array<uint8_t, TAP_IEEE_BYTES> ieee{};
  bool reported = true;
  testing::internal::CaptureStdout();
  const int slot = paringZdoDeviceLater(addr(kLamp), ieee, 0, "unknown1", reported);
  const std::string before = testing::internal::GetCapturedStdout();
  EXPECT_EQ(slot, 0);
  EXPECT_FALSE(reported);
  EXPECT_EQ(before.find("Pairng:"), std::string::npos) << before;
  EXPECT_EQ(read_file("tap_list.txt"), tap_list_line({kLamp.addr, "unknown1"}));
  const std::vector<PairingSync> done = results(5000);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].ok);
  EXPECT_EQ(done[0].slot, 0);
  EXPECT_EQ(syncs_of("tap_list.txt"), 1);
  uint64_t woken = 0;
  EXPECT_EQ(read(wake, &woken, sizeof woken), static_cast<ssize_t>(sizeof woken))
      << "the loop was not woken";
  testing::internal::CaptureStdout();
  EXPECT_TRUE(pairingSynced(done[0]));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "2014/12/27 10:05:33 Pairng: Index Number = 1. (Total 1)\n");
}

TEST_F(DiskSync, APairingWhoseSyncFailsIsTakenBackFromTheList) {
  write_file("tap_list.txt", tap_list_line(kFridge));
  ASSERT_TRUE(diskSyncStart(wake));
  std::array<uint8_t, TAP_IEEE_BYTES> ieee{};
  std::copy(kFridge.addr.begin(), kFridge.addr.end(), ieee.begin());
  g_fail_syncs = true;
  bool reported = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(paringZdoDeviceLater(addr(kLamp), ieee, 1, "unknown2", reported), 1);
  const std::vector<PairingSync> done = results(5000);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].ok);
  EXPECT_EQ(done[0].err, EIO);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(pairingSynced(done[0]));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR:Failed to write tap_list.txt (Input/output error)\n");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Pairng: Index Number = 0. (Total 1)"),
            std::string::npos);
  EXPECT_EQ(read_file("tap_list.txt"), tap_list_line(kFridge));
}

}  // namespace

// In front of the system's: the tests see every sync of the code under test.
extern "C" int fdatasync(int fd) {
  if (g_fail_syncs) {
    errno = EIO;
    return -1;
  }
  const int r = static_cast<int>(syscall(SYS_fdatasync, fd));
  std::array<char, 256> name{};
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(self.c_str(), name.data(), name.size() - 1);
  std::string path = n > 0 ? std::string(name.data(), static_cast<std::size_t>(n)) : "";
  path = path.substr(path.rfind('/') + 1);
  const std::lock_guard<std::mutex> lock(g_mu);
  g_synced.push_back({path, mono_s()});
  return r;
}
