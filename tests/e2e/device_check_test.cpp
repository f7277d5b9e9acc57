// A device path that is no serial line (a regular file, /dev/null) is refused before anything is
// written to it: an EXIT line naming it, status 255, the file as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/pty.h"

namespace {

const std::string kProgram = VANTOR_BUILD_DIR "/vantor_tap";

TEST(DeviceCheck, PathThatIsNoTerminalIsRefusedUntouched) {
  TempCwd dir;
  std::filesystem::create_directories(dir.path() + "/data");
  write_file(dir.path() + "/data/vantor_readme.txt", "Notice.");
  const std::string list = "0013A200 40B4A3C1 LAMP\n";
  write_file(dir.path() + "/tap_list.txt", list);
  for (const std::string path : {"./tap_list.txt", "/dev/null"}) {
    SCOPED_TRACE(path);
    ProcessOptions o;
    o.cwd = dir.path();
    o.capture_stderr = true;
    Process p({kProgram, path}, o);
    ASSERT_TRUE(p.wait_for("Notice.", 10000)) << p.output();
    p.send("y");
    EXPECT_EQ(p.wait_exit(10000), 255) << p.output() << p.err();
    EXPECT_NE(p.err().find("EXIT:Serial Open Error (" + path + ")\n"), std::string::npos)
        << p.err();
    EXPECT_EQ(read_file(dir.path() + "/tap_list.txt"), list);
  }
}

}  // namespace
