/*
 * Checks the file helpers and the deadline against the real file system and clock. The wait test
 * runs a second thread that writes in two steps while the main thread waits for them in order. The
 * capture test borrows stdout until finish() gives it back, before the first check reports.
 */
#include "harness/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "harness/deadline.h"

namespace fs = std::filesystem;

TEST(Files, TempCwdIsTheWorkingDirectoryAndGoesWithItsFiles) {
  std::string path;
  const std::string before = fs::current_path().string();
  {
    TempCwd dir;
    path = dir.path();
    EXPECT_EQ(fs::current_path().string(), path);
    lay_out_workdir(path, "Notice.");
    EXPECT_EQ(read_file("data/vantor_readme.txt"), "Notice.");
    for (const char* d : {"data", "htdocs", "examples/htdocs"}) EXPECT_TRUE(fs::is_directory(d));
    // For a user other than root, entries cannot be removed without write permission, so ~TempDir
    // has to add it back first.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(path)) << "removed even without its write bits";
  EXPECT_EQ(fs::current_path().string(), before);
}

TEST(Files, WaitsWakeOnTheChangeAndTimeOutWithout) {
  TempCwd dir;
  const std::string file = dir.path() + "/later.txt";
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write_file(file, "partial");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write_file(file, "partial, then whole\n");
  });
  const Stopwatch watch;
  EXPECT_TRUE(wait_file(file, 5000));
  EXPECT_TRUE(wait_file_text(file, "whole\n", 5000));
  EXPECT_TRUE(wait_file_size(file, 10, 5000));
  // The writes are done after about 200 ms, so 2000 leaves room for a slow machine yet catches a
  // wait that sleeps out its 5000.
  EXPECT_LT(watch.ms(), 2000);
  writer.join();
  EXPECT_FALSE(wait_file(dir.path() + "/never", 100));
  EXPECT_FALSE(wait_file_text(file, "never", 100));
  EXPECT_FALSE(wait_file(dir.path() + "/no/such/dir/file", 100)) << "an unwatchable directory";
}

TEST(Files, DeadlineCountsDownAndNeverBelowZero) {
  const Deadline d(200);
  EXPECT_FALSE(d.passed());
  EXPECT_GT(d.left_ms(), 100);
  EXPECT_LE(d.slice_ms(20), 20);
  EXPECT_TRUE(Deadline(0).passed());
  EXPECT_EQ(Deadline(-50).left_ms(), 0);
}

TEST(Files, CaptureTakesWhatTheCodeWrote) {
  CaptureFd out(1);
  std::printf("to stdout\n");
  EXPECT_EQ(out.finish(), "to stdout\n");
  EXPECT_EQ(out.finish(), "");
}
