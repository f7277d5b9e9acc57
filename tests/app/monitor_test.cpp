/*
 * Drives the monitor's loop by hand, one pass at a time, with a chosen time and key, and checks
 * what it prints, which requests reach the module and what state it keeps. Two times appear in the
 * expected text: the loop stamps lines with the time given to the pass, while handlers use the
 * fixed clock, 10:05:33. The first pass on a fresh LoopState runs a minute tick, so many tests
 * spend one pass on that before the one they are about. WaitTest then covers what ends the loop's
 * wait, and CommandLineTest covers the arguments and the global settings they change.
 */
#include "app/monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/meter_check.h"
#include "app/sinks.h"
#include "app/status_page.h"
#include "app_fixture.h"
#include "support/module_fixture.h"

namespace {

const XbeeAddress kTap = kFridge.addr;
// Compared as a whole, so any change to the printed help, its spelling included, has to be made
// here too.
const std::string kHelp =
    "Help Command\n"
    "        [J]:Enable to Join Net\n"
    "        [P]:Get Measured Power\n"
    "        [S]:Get Power Summation\n"
    "        [T]:Get Elapsed Time\n"
    "        [O]:Get Tempratue\n"
    "        [F]:Reset Triger's Flags\n"
    "        [C]:Calculate Count\n"
    "[Shift]+[C]:Calculate the all Count\n"
    "[Shift]+[Q]:Quit\n"
    "[Shift]+[Z]:Quit\n"
    "[Shift]+[X]:Restore XBee mode, Quit\n";

// A time in December 2014; tm_mon counts from 0, hence 11. The fields are stored as given and not
// carried over, so callers must keep them in range.
std::tm at(int day, int h, int mi, int sec) {
  std::tm t{};
  t.tm_year = 2014 - 1900;
  t.tm_mon = 11;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = sec;
  return t;
}

// The prefix of lines the loop stamps itself. Year and month are fixed, to match at().
std::string stamp(const std::tm& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2014/12/%02d %02d:%02d:%02d ", t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec);
  return buf;
}

// ZCL sequence numbers of the requests the code sent, in order.
std::string requestSeqs(const std::vector<Bytes>& frames) {
  std::string seqs;
  for (const Bytes& f : frames) {
    // The sequence number is byte 21 of the frame data, and the start byte and two length bytes
    // come before the data, so it is f[24]. Other frames, such as the AT commands, are passed
    // over.
    if (frame_type(f) == 0x11 && f.size() > 24) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%02X ", f[24]);
      seqs += buf;
    }
  }
  return seqs;
}

// A type 0x91 frame as the module would hand it over: sender, short address, endpoints, cluster
// 0xFD0C, profile 0x0104, status 0x01 and then the payload. The sender is the first tap that
// addTap registers.
Bytes explicitFrame(const Bytes& payload) {
  Bytes d = {0x91};
  d.insert(d.end(), kTap.begin(), kTap.end());
  const Bytes head = {0x1A, 0x2B, 0x14, 0x14, 0xFD, 0x0C, 0x01, 0x04, 0x01};
  d.insert(d.end(), head.begin(), head.end());
  d.insert(d.end(), payload.begin(), payload.end());
  return api_frame(d);
}

class LoopTest : public ModuleTest {
 protected:
  TempCwd dir;
  FixedClock clock;  // the stamp of handler lines
  TapTable t;
  // Carries the last second, minute and date and the join state from one pass to the next.
  // Assigning a new LoopState makes the following pass a first one again.
  LoopState st;
  void SetUp() override {
    ModuleTest::SetUp();
    tapTableDefaults(t);
    play();
  }
  void addTap() {
    std::memcpy(tapAddr(t, t.count), kTap.data(), 8);
    // The first tap keeps the address of kTap, whose last byte is 0x57, and the second gets 0x58.
    // Frames from explicitFrame therefore belong to Tap 1.
    tapAddr(t, t.count)[7] = static_cast<uint8_t>(0x57 + t.count);
    ++t.count;
  }
  // Output of one pass.
  std::string pass(const std::tm& now, int key = NO_KEY, int* quit = nullptr) {
    CaptureFd out(1);
    // The loop's result is 0 to go on and 1 to quit; callers who care get it through the pointer.
    const int r = loopPass(t, st, now, key);
    if (quit) *quit = r;
    return out.finish();
  }
};

TEST_F(LoopTest, FirstPassRunsAMinuteTick) {
  // Second 33 is chosen because nothing in the timetable falls on it: what is printed comes from
  // the change of minute, which a fresh state sees at any second.
  const std::tm now = at(27, 10, 7, 33);
  EXPECT_EQ(pass(now), stamp(now) + "Get PowSum for 0 Taps\n");
  EXPECT_EQ(st.lastMinute, 7);
  EXPECT_EQ(st.lastSecond, 33);
  EXPECT_STREQ(st.lastDate.data(), "2014/12/27");
  EXPECT_EQ(pass(now), "");  // same second: nothing fires again
}

TEST_F(LoopTest, MinuteTickAsksEveryTapAndClosesJoining) {
  addTap();
  addTap();
  st.joinOpen = 1;
  const std::tm now = at(27, 10, 7, 33);
  // The first stamp is the pass's time and the second the fixed clock's, as the join message comes
  // from a handler.
  EXPECT_EQ(pass(now), stamp(now) + "Get PowSum for 2 Taps\n" + "2014/12/27 10:05:33 " +
                           "Network Join Disabled\n");
  EXPECT_EQ(st.joinOpen, 0);
  ASSERT_TRUE(module->wait_frames(4, 2000));
  EXPECT_EQ(requestSeqs(sent()), "22 22 ");
  // The second request goes to the second tap, which shows that the loop moves on through the
  // table and does not ask the first tap twice.
  EXPECT_EQ(frame_dest(sent()[1])[7], 0x58);
  EXPECT_EQ(commands().back(), "NJ");
}

// A pass that comes late runs the triggers of every second it passed over, once each and in
// order; of a long stop only the last minute; after a clock set back only the pass's own second.
TEST_F(LoopTest, ALatePassRunsTheSecondsItPassedOverInOrder) {
  addTap();
  struct Case {
    const char* name;
    // The first pass is made at `from` and the late one at `to`. Going from 10:07:02 to 10:07:06
    // passes over second 5, so the power request is made up and stamped with 10:07:05, the time it
    // was due, not the time it ran.
    std::tm from, to;
    std::string out;
  };
  const std::string power = "Get Power for 1 Taps\n", sum = "Get PowSum for 1 Taps\n",
                    time = "Get PowTime for 1 Taps\n";
  const std::vector<Case> cases = {
      {"late by 4 s", at(27, 10, 7, 2), at(27, 10, 7, 6), stamp(at(27, 10, 7, 5)) + power},
      {"over the minute", at(27, 10, 7, 50), at(27, 10, 8, 6),
       stamp(at(27, 10, 7, 55)) + time + stamp(at(27, 10, 8, 0)) + sum + stamp(at(27, 10, 8, 5)) +
           power},
      // The minutes before the last one come as one tick, at the first second made up.
      {"stopped for minutes", at(27, 10, 2, 30), at(27, 10, 5, 26),
       stamp(at(27, 10, 4, 26)) + sum + stamp(at(27, 10, 4, 45)) + power +
           stamp(at(27, 10, 4, 55)) + time + stamp(at(27, 10, 5, 0)) + sum +
           stamp(at(27, 10, 5, 5)) + power + stamp(at(27, 10, 5, 25)) + power},
      {"clock set back", at(27, 10, 7, 30), at(27, 10, 7, 6), ""},
  };
  for (const Case& c : cases) {
    // Each case begins with a first pass, whose own minute tick is captured and thrown away so
    // that it does not mix with the output under test.
    st = LoopState{};
    // Copies, because timegm takes a pointer it may write through and the cases are const.
    std::tm from = c.from, to = c.to;
    {
      CaptureFd quiet(1);
      loopPassAt(t, st, timegm(&from), NO_KEY, false);
    }
    CaptureFd out(1);
    loopPassAt(t, st, timegm(&to), NO_KEY, false);
    EXPECT_EQ(out.finish(), c.out) << c.name;
    // The same time once more must print nothing, which shows that the seconds made up were marked
    // as done.
    CaptureFd again(1);
    loopPassAt(t, st, timegm(&to), NO_KEY, false);
    EXPECT_EQ(again.finish(), "") << c.name << ": a second ran twice";
  }
}

TEST_F(LoopTest, SecondTimetable) {
  addTap();
  std::filesystem::create_directories("examples/htdocs");
  // Takes the minute tick out of the way; it accounts for the first 22 in the requests below.
  pass(at(27, 10, 7, 4));
  std::string out;
  // Second 5 comes twice and may fire once. Seconds 6 and 54 lie next to firing ones and must stay
  // silent.
  for (int sec : {5, 5, 6, 25, 45, 54, 55}) out += pass(at(27, 10, 7, sec));
  EXPECT_EQ(out, stamp(at(27, 10, 7, 5)) + "Get Power for 1 Taps\n" + stamp(at(27, 10, 7, 25)) +
                     "Get Power for 1 Taps\n" + stamp(at(27, 10, 7, 45)) +
                     "Get Power for 1 Taps\n" + stamp(at(27, 10, 7, 55)) +
                     "Get PowTime for 1 Taps\n");
  ASSERT_TRUE(module->wait_frames(5, 2000));
  EXPECT_EQ(requestSeqs(sent()), "22 11 11 11 33 ");

  const char* page = "examples/htdocs/index.html";
  for (int sec : {10, 30, 50}) {
    // The page is removed before each round, so its existence afterwards means it was written in
    // that very second.
    std::filesystem::remove(page);
    pass(at(27, 10, 7, sec - 1));
    EXPECT_FALSE(std::filesystem::exists(page)) << sec - 1;
    pass(at(27, 10, 7, sec));
    EXPECT_TRUE(std::filesystem::exists(page)) << sec;
  }
}

// The page's directory blocked by a file (something of the wrong kind, which stops root too):
// the first page second says so once, the file in the way stays as it was, polling and
// logging go on, and the first page second after the directory is back writes the page.
TEST_F(LoopTest, PollTemperatureAsksAtSecond35OfEveryNthMinuteOfTheDay) {
  addTap();
  pass(at(27, 10, 7, 4));
  // The pass a second before, as the loop makes one every second.
  auto asked = [&](std::tm now) {
    // Subtracting 1 needs no borrow, as the callers use second 35.
    now.tm_sec -= 1;
    pass(now);
    now.tm_sec += 1;
    return pass(now).find("Get Optional for 1 Taps\n") != std::string::npos;
  };
  // A global that outlives the test, which is why it is set back to 0 further down.
  auto& minutes = reading_poll_minutes[static_cast<std::size_t>(ReadingId::Temperature)];
  EXPECT_FALSE(asked(at(27, 10, 10, 35))) << "off by default";
  minutes = 5;
  // The minutes are counted from midnight: 10:15 is minute 615, a multiple of 5, while 10:16 is
  // not. With 60, 10:30 is minute 630 and leaves a remainder of 30, and 11:00 is minute 660 and
  // fits.
  EXPECT_TRUE(asked(at(27, 10, 15, 35)));
  EXPECT_FALSE(pass(at(27, 10, 15, 36)).find("Optional") != std::string::npos);
  EXPECT_FALSE(asked(at(27, 10, 16, 35)));
  minutes = 60;
  EXPECT_FALSE(asked(at(27, 10, 30, 35)));
  EXPECT_TRUE(asked(at(27, 11, 0, 35)));
  minutes = 0;
  // Six minute ticks ask for energy; the two temperature rounds come between them.
  ASSERT_TRUE(module->wait_frames(8, 2000));
  // The passes jump over seconds 5, 25, 45 and 55 of these minutes, yet no 11 or 33 is sent:
  // loopPass runs the second it is given, and making up missed ones is left to loopPassAt.
  EXPECT_EQ(requestSeqs(sent()), "22 22 22 44 22 22 22 44 ");
}

TEST_F(LoopTest, StatusPageThatCannotBeWrittenSaysSoOnce) {
  addTap();
  std::filesystem::create_directories("examples");
  // A plain file where the directory should be makes any path below it fail with "Not a
  // directory".
  write_file("examples/htdocs", "in the way\n");
  EXPECT_EQ(pass(at(27, 10, 7, 9)), stamp(at(27, 10, 7, 9)) + "Get PowSum for 1 Taps\n");
  {
    CaptureFd err(2);
    int quit = -1;
    pass(at(27, 10, 7, 10), NO_KEY, &quit);
    EXPECT_EQ(err.finish(), "ERROR:Failed to write examples/htdocs/index.html (Not a directory)\n");
    // Failing to write the page does not end the loop; quit began as -1, so the 0 was really
    // returned.
    EXPECT_EQ(quit, 0);
  }
  EXPECT_EQ(read_file("examples/htdocs"), "in the way\n");

  ASSERT_TRUE(module->wait_frames(1, 2000));
  EXPECT_EQ(requestSeqs(sent()), "22 ");
  // A reply from the tap, sent once its request has been seen. The next pass reads and logs it,
  // although the page could not be written a second earlier.
  module->send(explicitFrame(
      {0x18, 0x22, 0x01, 0x01, 0x40, 0x00, 0x25, 0x10, 0x27, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(pass(at(27, 10, 7, 11)), kStamp + "Recieved from Tap 1 PowSum=10000[Wh]\n");
  EXPECT_EQ(read_file(kFridge.log()), "2014/12/27,10:05, -1, 10000, 0\n");
  EXPECT_EQ(pass(at(27, 10, 7, 25)), stamp(at(27, 10, 7, 25)) + "Get Power for 1 Taps\n");
  ASSERT_TRUE(module->wait_frames(2, 2000));
  EXPECT_EQ(requestSeqs(sent()), "22 11 ");
  {
    CaptureFd err(2);
    pass(at(27, 10, 7, 29));
    pass(at(27, 10, 7, 30));
    EXPECT_EQ(err.finish(), "") << "the same failure said again";
  }

  std::filesystem::remove("examples/htdocs");
  std::filesystem::create_directories("examples/htdocs");
  // Second 29 is no page second, so the page stays missing even though the directory is back; it
  // is second 30 that writes it.
  pass(at(27, 10, 7, 29));
  EXPECT_FALSE(std::filesystem::exists(STATUS_PAGE_FILE));
  pass(at(27, 10, 7, 30));
  EXPECT_NE(read_file(STATUS_PAGE_FILE).find("ZigBee Smart Plugs"), std::string::npos);
}

TEST_F(LoopTest, FlagsAgeToMinusSixtyAndStay) {
  addTap();
  addTap();
  // Both 1 and 0 become -1 at the first tick. From there each tick takes off 1 until the floor of
  // -60.
  t.tap[0].flag = 1;
  t.tap[1].flag = 0;
  pass(at(27, 10, 1, 0));
  EXPECT_EQ(t.tap[0].flag, -1);
  EXPECT_EQ(t.tap[1].flag, -1);
  pass(at(27, 10, 2, 0));
  EXPECT_EQ(t.tap[0].flag, -2);
  // The minute alternates between 1 and 2, so each pass sees a change and counts as a tick. After
  // 70 ticks the flags would be at -70 without the floor.
  for (int i = 0; i < 68; ++i) pass(at(27, 10, 1 + i % 2, 1));  // 70 ticks in all
  EXPECT_EQ(t.tap[0].flag, -60);
  EXPECT_EQ(t.tap[1].flag, -60);
}

TEST_F(LoopTest, HourlySummarisingGetsThePreviousPassDate) {
  pass(at(27, 23, 59, 59));
  // No taps: the summarising prints nothing, not a stamp alone that runs on into the next line.
  EXPECT_EQ(pass(at(28, 0, 0, 0)), stamp(at(28, 0, 0, 0)) + "Get PowSum for 0 Taps\n");
  // A fresh state has not seen a date and holds 2099/01/01. Finding that in the output shows that
  // the summarising goes by the state's date and not by the pass's. At midnight this matters: the
  // hour just ended belongs to the day before.
  LoopState fresh;
  st = fresh;
  addTap();
  const std::string out = pass(at(28, 1, 0, 0));
  EXPECT_NE(out.find("Compress Data 2099/01/01 tap_40B18D57.csv\n"), std::string::npos) << out;
}

TEST_F(LoopTest, KeysThatShowTheHelp) {
  // Uses up the minute tick, so that later passes at the same second print nothing but the answer
  // to the key.
  pass(at(27, 10, 7, 33));
  // Case counts: the upper-case forms of the polling and reset keys are not commands, nor is a
  // lower-case x, and they all fall through to the help.
  for (int key : {'P', 'S', 'T', 'O', 'F', 'x', '?', '\n'}) {
    // Starts at a value the loop does not return here, so the check proves it was set.
    int quit = -1;
    EXPECT_EQ(pass(at(27, 10, 7, 33), key, &quit), " -> Accepted\n" + kHelp) << char(key);
    EXPECT_EQ(quit, 0);
  }
}

TEST_F(LoopTest, QuitKeys) {
  pass(at(27, 10, 7, 33));
  // Upper case again; both letters do the same.
  for (int key : {'Q', 'Z'}) {
    int quit = 0;
    EXPECT_EQ(pass(at(27, 10, 7, 33), key, &quit),
              " -> Accepted\n" + stamp(at(27, 10, 7, 33)) + "Bye!\n");
    EXPECT_EQ(quit, 1);
  }
}

TEST_F(LoopTest, PollKeysAskEveryTap) {
  addTap();
  pass(at(27, 10, 7, 33));
  struct Case {
    int key;
    const char* line;
    const char* seq;
  } cases[] = {
      {'p', "Get Power for 1 Taps\n", "11 "},
      {'s', "Get PowSum for 1 Taps\n", "22 "},
      {'t', "Get PowTime for 1 Taps\n", "33 "},
      {'o', "Get Optional for 1 Taps\n", "44 "},
  };
  // Begins with the request of the first pass, since sent() holds the frames from the start of the
  // test.
  std::string expectedSeqs = "22 ";
  std::size_t frames = 1;
  for (const Case& c : cases) {
    // Second 33 has no polling of its own, so each request can be put down to the key alone.
    EXPECT_EQ(pass(at(27, 10, 7, 33), c.key), " -> Accepted\n" + stamp(at(27, 10, 7, 33)) + c.line);
    expectedSeqs += c.seq;
    ASSERT_TRUE(module->wait_frames(++frames, 2000));
    EXPECT_EQ(requestSeqs(sent()), expectedSeqs);
  }
}

TEST_F(LoopTest, ResetFlagsWithNoTapsChangesNothing) {
  pass(at(27, 10, 7, 33));
  const TapTable before = t;
  EXPECT_EQ(pass(at(27, 10, 7, 33), 'f'),
            " -> Accepted\n" + stamp(at(27, 10, 7, 33)) + "Reset Flags for 0 Taps\n");
  // Goes over the whole array and not just the registered taps, so a reset that ran past the count
  // would show.
  for (std::size_t i = 0; i < t.tap.size(); ++i) EXPECT_EQ(t.tap[i].flag, before.tap[i].flag);
}

TEST_F(LoopTest, JoinKeyOpensUntilTheNextMinute) {
  pass(at(27, 10, 7, 33));
  for (int key : {'j', 'J'}) {
    // Set back so that the second key has to open joining itself.
    st.joinOpen = 0;
    EXPECT_EQ(pass(at(27, 10, 7, 33), key),
              " -> Accepted\n2014/12/27 10:05:33 Network Join Enabled\n");
    EXPECT_EQ(st.joinOpen, 1);
  }
  ASSERT_TRUE(module->wait_frames(2, 2000));
  // With no taps the first pass sends no request, so the first frame recorded is the one that
  // opens joining, with 0xFF as its value.
  EXPECT_EQ(frame_param(sent()[0]), Bytes{0xFF});
  // No key is needed to close: the change of minute does it.
  const std::string out = pass(at(27, 10, 8, 0));
  EXPECT_NE(out.find("Network Join Disabled\n"), std::string::npos);
  EXPECT_EQ(st.joinOpen, 0);
}

TEST_F(LoopTest, ReceivedFramesReachTheirHandlers) {
  addTap();
  pass(at(27, 10, 7, 33));
  module->send(api_frame({0x8A, 0x06}));
  EXPECT_EQ(pass(at(27, 10, 7, 33)),
            "\n--------------------\nrecieved MODEM Status\n--------------------\n"
            "status :06 Coordicator started\n");

  const Bytes summation =
      explicitFrame({0x18, 0x22, 0x01, 0x01, 0x40, 0x00, 0x25, 0x10, 0x27, 0x00, 0x00, 0x00, 0x00});
  // The reply sets the tap's flag to 1, so sending the same frame again is refused below, until
  // the 'f' key resets the flags and lets it in once more. The log therefore ends with two lines
  // for three deliveries.
  module->send(summation);
  EXPECT_EQ(pass(at(27, 10, 7, 33)), "2014/12/27 10:05:33 Recieved from Tap 1 PowSum=10000[Wh]\n");
  module->send(summation);  // the 's' key pressed after the minute's reply
  {
    CaptureFd err(2);
    EXPECT_EQ(pass(at(27, 10, 7, 33)), "");
    EXPECT_EQ(err.finish(), "ERROR:Duplication Packets Input (Device=1)\n");
  }
  pass(at(27, 10, 7, 33), 'f');
  module->send(summation);
  pass(at(27, 10, 7, 33));
  EXPECT_EQ(read_file(kFridge.log()),
            "2014/12/27,10:05, -1, 10000, 0\n2014/12/27,10:05, -1, 10000, 0\n");

  Bytes rx = {0x90};  // a receive packet: a type the loop only traces
  rx.insert(rx.end(), kTap.begin(), kTap.end());
  // Short address, the status byte 0x01 and two bytes of data. The status is what the last
  // expected line shows.
  const Bytes rest = {0x1A, 0x2B, 0x01, 0x41, 0x42};
  rx.insert(rx.end(), rest.begin(), rest.end());
  module->send(api_frame(rx));
  EXPECT_EQ(pass(at(27, 10, 7, 33)),
            "\n--------------------\nrecieved UNKNOWN\n--------------------\n"
            "mode   :02\nstatus :01 Packet Acknowledged\n");
}

TEST_F(LoopTest, RestoreKeySendsTheSettingsThenQuits) {
  pass(at(27, 10, 7, 33));
  int quit = 0;
  // The first message carries the pass's time and the farewell the fixed clock's, so the two
  // stamps differ here, unlike with the plain quit keys.
  EXPECT_EQ(pass(at(27, 10, 7, 33), 'X', &quit), " -> Accepted\n" + stamp(at(27, 10, 7, 33)) +
                                                     "Restore to XBee mode\n" +
                                                     "2014/12/27 10:05:33 Bye!\n");
  EXPECT_EQ(quit, 1);
  // WR stores the settings in the module's lasting memory, so it has to follow AO and ZS; sent
  // earlier, it would store the old values.
  std::vector<std::string> want = {"AO", "ZS", "WR"};
  EXPECT_EQ(commands(), want);
  EXPECT_EQ(frame_param(sent()[0]), Bytes{0x00});
  EXPECT_EQ(frame_param(sent()[1]), Bytes{0x00});
}

// The loop's one wait: what ends it before the next second, and that it drains the wake.
class WaitTest : public LoopTest {
 protected:
  // A duplicate of the real standard input, kept so that TearDown can put it back for the tests
  // that follow.
  int savedStdin = -1;
  void SetUp() override {
    LoopTest::SetUp();
    // No keys: the test's own standard input must not end the waits.
    savedStdin = dup(STDIN_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    close(null);
  }
  void TearDown() override {
    // These two are globals, so a value left behind would end the waits of later tests.
    monitor_wake_fd = -1;
    CACHE_COUNTER = 0;
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    LoopTest::TearDown();
  }
  // Waits until just after a second begins, so the wait under test has most of a second to go.
  void toSecondStart() {
    bool ready = false;
    // A wait that ends by the clock ends as a second begins. Several are made because the first
    // may end early for a passing reason, such as finding a descriptor at its end.
    for (int i = 0; i < 3; ++i) loopWait(st, ready);
  }
  // True when the wait ended in the same second, i.e. not by the clock.
  bool endsEarly(bool& ready) {
    // Compares whole seconds, so it gives a sound answer only when the wait starts early in a
    // second; a wait begun near the end could be woken early and still cross into the next.
    timespec a{}, b{};
    clock_gettime(CLOCK_REALTIME, &a);
    loopWait(st, ready);
    clock_gettime(CLOCK_REALTIME, &b);
    return a.tv_sec == b.tv_sec;
  }
};

TEST_F(WaitTest, AWriteToTheWakeDescriptorEndsTheWaitAndIsDrained) {
  // Non-blocking, so the read further down returns -1 on a drained descriptor instead of hanging
  // the test.
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  monitor_wake_fd = fd;
  toSecondStart();
  const uint64_t one = 1;
  ASSERT_EQ(write(fd, &one, sizeof one), 8);
  // Starts as true so that the wait must clear it: a wake says nothing about data on the module's
  // line.
  bool ready = true;
  EXPECT_TRUE(endsEarly(ready));
  EXPECT_FALSE(ready);
  uint64_t v = 0;
  EXPECT_EQ(read(fd, &v, sizeof v), -1) << "not drained";
  toSecondStart();
  EXPECT_FALSE(endsEarly(ready)) << "an empty wake descriptor woke the loop";
  close(fd);
}

TEST_F(WaitTest, ASinksWakeDescriptorEndsTheWaitAndOneAtItsEndIsLeftOut) {
  // Both pipes are read by the loop. The first keeps its write end open, while the second loses it
  // and is then at its end for good, which a poll would report again and again.
  int quiet[2], ended[2];
  ASSERT_EQ(pipe2(quiet, O_NONBLOCK), 0);
  ASSERT_EQ(pipe2(ended, O_NONBLOCK), 0);
  EventSink a, b;
  a.wakeFd = quiet[0];
  b.wakeFd = ended[0];
  ASSERT_TRUE(sinkAdd(a));
  ASSERT_TRUE(sinkAdd(b));
  close(ended[1]);
  bool ready = false;
  // This wait discovers the closed pipe and marks it by the sink's position in the list; the mark
  // keeps it out of later waits, so the loop does not spin.
  loopWait(st, ready);
  EXPECT_FALSE(st.sinkWakeEnded[0]);
  EXPECT_TRUE(st.sinkWakeEnded[1]);
  toSecondStart();
  EXPECT_FALSE(endsEarly(ready)) << "a pipe at its end still woke the loop";
  // The healthy sink must still be able to wake the loop after the other was dropped.
  ASSERT_EQ(write(quiet[1], "x", 1), 1);
  EXPECT_TRUE(endsEarly(ready));
  char c = 0;
  EXPECT_EQ(read(quiet[0], &c, 1), -1) << "not drained";
  // Cleared before the descriptors are closed, so that the sink list does not go on naming closed
  // ones.
  sinksClear();
  for (int fd : {quiet[0], quiet[1], ended[0]}) close(fd);
}

TEST_F(WaitTest, AWakeDescriptorAtItsEndIsLeftOut) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  monitor_wake_fd = p[0];
  close(p[1]);
  bool ready = false;
  loopWait(st, ready);
  // The same rule as for the sinks, with a mark of its own for the global descriptor.
  EXPECT_TRUE(st.wakeEnded);
  toSecondStart();
  EXPECT_FALSE(endsEarly(ready)) << "an ended wake descriptor keeps waking the loop";
  close(p[0]);
}

TEST_F(WaitTest, AByteOnTheLineOrAHeldFrameEndsTheWait) {
  toSecondStart();
  module->send({0x7E});
  bool ready = false;
  EXPECT_TRUE(endsEarly(ready));
  EXPECT_TRUE(ready);
  // Takes the byte off the line again, so that the second half depends on the held frame alone.
  ASSERT_EQ(sci_read(10), 0x7E);
  // Pretends that one frame is already held. Nothing is on the line then, so a wait that looked at
  // descriptors alone would sleep through it.
  CACHE_COUNTER = 1;
  toSecondStart();
  ready = false;
  EXPECT_TRUE(endsEarly(ready));
  EXPECT_TRUE(ready);
}

TEST(CommandLineTest, ArgumentsGiveThePortOrThePath) {
  // Longer than XBEE_PATH_MAX by the five characters of "/dev/".
  const std::string longPath = "/dev/" + std::string(XBEE_PATH_MAX, 'x');
  struct Case {
    std::vector<const char*> args;
    CommandLine result;
    // The port keeps the low eight bits of the number: 260 gives 4, -1 gives 255 and -5 gives 251.
    // A minus followed by digits is thus a port, while other words beginning with a minus are
    // options. Two ports or paths together give port 0 and no path.
    uint8_t port;
    const char* path;
    bool yes;
    const char* err;  // what standard error's first line must hold; "" for nothing
    bool usage;       // the usage follows that line
  } cases[] = {
      {{}, CommandLine::Run, 0, "", false, "", false},
      {{"3", "4"}, CommandLine::Run, 0, "", false, "", false},
      {{"3"}, CommandLine::Run, 3, "", false, "", false},
      {{"260"}, CommandLine::Run, 4, "", false, "", false},
      {{"0"}, CommandLine::Run, 0, "", false, "", false},
      {{"abc"}, CommandLine::Run, 0, "", false, "/dev/abc", false},
      {{"ttyUSB0"}, CommandLine::Run, 0, "", false, "/dev/ttyUSB0", false},
      {{"-1"}, CommandLine::Run, 255, "", false, "", false},
      {{"99999999999999999999999"}, CommandLine::Run, 255, "", false, "", false},
      {{"/dev/ttyUSB0"}, CommandLine::Run, 0, "/dev/ttyUSB0", false, "", false},
      {{"./pty"}, CommandLine::Run, 0, "./pty", false, "", false},
      {{"/dev/ttyUSB0", "2"}, CommandLine::Run, 0, "", false, "", false},
      {{"-h"}, CommandLine::Help, 0, "", false, "", false},
      {{"--help"}, CommandLine::Help, 0, "", false, "", false},
      {{longPath.c_str()}, CommandLine::Refused, 0, "", false, "EXIT:", false},
      {{"--yes", "/dev/ttyUSB0"}, CommandLine::Run, 0, "/dev/ttyUSB0", true, "", false},
      {{"-y", "3"}, CommandLine::Run, 3, "", true, "", false},
      {{"-y"}, CommandLine::Run, 0, "", true, "", false},
      {{"-y", "--yes", "5"}, CommandLine::Run, 5, "", true, "", false},
      {{"-y", "3", "4"}, CommandLine::Run, 0, "", true, "", false},
      {{"--yes", "-h"}, CommandLine::Help, 0, "", true, "", false},
      {{"--version"}, CommandLine::Version, 0, "", false, "", false},
      {{"-5"}, CommandLine::Run, 251, "", false, "", false},
      // Options come before the port; after it, or unknown, they are refused.
      {{"3", "-y"}, CommandLine::Refused, 0, "", false, "EXIT:-y comes after the port", true},
      {{"/dev/ttyUSB0", "--yes"}, CommandLine::Refused, 0, "", false, "EXIT:--yes comes", true},
      {{"3", "4", "--help"}, CommandLine::Refused, 0, "", false, "EXIT:--help comes", true},
      {{"--bogus", "3"}, CommandLine::Refused, 0, "", false, "EXIT:--bogus is no option", true},
      {{"-y", "-Y"}, CommandLine::Refused, 0, "", true, "EXIT:-Y is no option", true},
      {{"-"}, CommandLine::Refused, 0, "", false, "EXIT:- is no option", true},
      {{"--poll-temperature", "5", "3"}, CommandLine::Run, 3, "", false, "", false},
      {{"--poll-temperature"},
       CommandLine::Refused,
       0,
       "",
       false,
       "EXIT:--poll-temperature needs",
       true},
      {{"--poll-temperature", "0"}, CommandLine::Refused, 0, "", false, "from 1 to 1440", true},
      {{"--poll-temperature", "1441"}, CommandLine::Refused, 0, "", false, "from 1 to 1440", true},
      {{"--poll-temperature", "5m"}, CommandLine::Refused, 0, "", false, "from 1 to 1440", true},
      {{"--poll-temperature", "3", "4", "-y"},
       CommandLine::Refused,
       0,
       "",
       false,
       "EXIT:-y comes",
       true},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"vantor_tap"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // No case expects 99, and `yes` starts as the opposite of what is expected, so both must be
    // written by each call, even one that refuses.
    uint8_t port = 99;
    bool yes = !c.yes;
    CaptureFd err(2);
    const CommandLine r = commandLine(static_cast<int>(argv.size()), argv.data(), port, yes);
    const std::string errText = err.finish();
    std::string what;
    for (const char* a : c.args) what += std::string(a).substr(0, 20) + " ";
    EXPECT_EQ(r, c.result) << what;
    EXPECT_EQ(port, c.port) << what;
    EXPECT_EQ(yes, c.yes) << what;
    // A global that the cases share in turn. An empty path expected right after a case that set
    // one shows that each call starts by clearing it.
    EXPECT_STREQ(xbee_com_path.data(), c.path) << what;
    if (*c.err == '\0') {
      EXPECT_EQ(errText, "") << what;
      continue;
    }
    const std::size_t lineEnd = errText.find('\n');
    EXPECT_NE(errText.substr(0, lineEnd).find(c.err), std::string::npos) << what << errText;
    // Without the test for npos, lineEnd + 1 would wrap round to 0 and the whole text would count
    // as the rest.
    const std::string rest = lineEnd == std::string::npos ? "" : errText.substr(lineEnd + 1);
    if (c.usage) {
      EXPECT_NE(rest.find("Usage: vantor_tap"), std::string::npos) << what << errText;
    } else {
      EXPECT_EQ(rest, "") << what << errText;
    }
  }
  xbee_com_path.fill('\0');
}

TEST(CommandLineTest, PollTemperatureSetsItsMinutes) {
  const char* argv[] = {"vantor_tap", "--poll-temperature", "15", "/dev/ttyUSB0"};
  uint8_t port = 0;
  bool yes = false;
  ASSERT_EQ(commandLine(4, argv, port, yes), CommandLine::Run);
  EXPECT_EQ(reading_poll_minutes[static_cast<std::size_t>(ReadingId::Temperature)], 15);
  // The other readings keep 0; the option touches the temperature's entry alone.
  EXPECT_EQ(reading_poll_minutes[static_cast<std::size_t>(ReadingId::Power)], 0);
  const char* plain[] = {"vantor_tap", "/dev/ttyUSB0"};
  // A second command line without the option puts the minutes back to 0, so settings do not carry
  // over from one call to the next.
  ASSERT_EQ(commandLine(2, plain, port, yes), CommandLine::Run);
  EXPECT_EQ(reading_poll_minutes[static_cast<std::size_t>(ReadingId::Temperature)], 0);
  xbee_com_path.fill('\0');
}

TEST(CommandLineTest, EscapedModeAndTheMostPower) {
  uint8_t port = 0;
  bool yes = false;
  // The limit is given in kilowatts and kept in watts: 7.4 becomes 7400.
  const char* argv[] = {"vantor_tap", "--escaped", "--max-power", "7.4", "/dev/ttyUSB0"};
  ASSERT_EQ(commandLine(5, argv, port, yes), CommandLine::Run);
  EXPECT_TRUE(xbee_default_link.escaped);
  EXPECT_EQ(meter_power_max_w, 7400.0);
  const char* plain[] = {"vantor_tap", "/dev/ttyUSB0"};
  ASSERT_EQ(commandLine(2, plain, port, yes), CommandLine::Run);
  EXPECT_FALSE(xbee_default_link.escaped);
  EXPECT_EQ(meter_power_max_w, METER_POWER_MAX_DEFAULT_W);
  // Zero, a negative number, a unit after the number, nothing at all, not-a-number and a value far
  // too large: each must stop the start with a message that names the option.
  for (const char* bad : {"0", "-1", "3.7kW", "", "nan", "1e9"}) {
    const char* refused[] = {"vantor_tap", "--max-power", bad, "/dev/ttyUSB0"};
    CaptureFd err(2);
    EXPECT_EQ(commandLine(4, refused, port, yes), CommandLine::Refused) << bad;
    EXPECT_NE(err.finish().find("EXIT:--max-power"), std::string::npos) << bad;
  }
  // The option stands last with no value after it, so the parser has to check the argument count
  // before it looks for one.
  const char* missing[] = {"vantor_tap", "--max-power"};
  CaptureFd err(2);
  EXPECT_EQ(commandLine(2, missing, port, yes), CommandLine::Refused);
  xbee_com_path.fill('\0');
}

}  // namespace
