/*
 * Checks how the text list of taps is read, appended to on pairing, and rewritten on rename or
 * removal, using real files and comparing their exact bytes. Reading and pairing work on the
 * address and name columns kept in cols, while renaming, removing and finding work on the table t,
 * so a test prepares whichever of the two its call takes. Pairing is given the number of taps in
 * use by the caller and searches memory, not the file, which is why tests that write a list also
 * set addresses. Failure cases check the return value, the message and that neither the file nor
 * the memory changed.
 */
#include "app/tap_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "support/file_limit.h"

namespace {

// Printed in the list as 00112233 44556677. Its last byte is 0x77, so setAddr(i, 0x77) puts
// exactly this address into slot i.
const uint8_t kNew[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

// Holds the columns that reading and pairing fill, with access by slot number counted from 0;
// messages and default names count from 1.
class TapListTest : public AppTest {
 protected:
  // Addresses and names lie packed here, entry after entry, whereas t.tap keeps them inside each
  // Tap. After t is reset the columns have to be taken again, or they still show the earlier taps.
  TapColumns cols = tapColumns(t);  // the list's functions take the table as columns
  uint8_t* addrOf(int i) { return cols.ieee.data() + i * TAP_ADDR_SIZE; }
  // Reads up to the NUL, so it relies on each name being terminated within its TAP_NAME_SIZE
  // bytes.
  std::string nameOf(int i) { return cols.name.data() + i * TAP_NAME_SIZE; }
  // Registers an address in memory alone: setAddr(0, 0x01) gives 00112233 44556601 in slot 0 and
  // leaves the file as it is.
  void setAddr(int i, uint8_t last) {
    std::memcpy(addrOf(i), kNew, 8);
    addrOf(i)[7] = last;
  }
};

// A line is 8 hex digits, a blank, 8 hex digits and perhaps a name. Lines that don't fit are
// skipped without using up a slot, so the taps after them move up: in the torn-line case the third
// line lands in slot 0.
TEST_F(TapListTest, ReadsAddressesAndNames) {
  struct Case {
    const char* what;
    // The prefix "00000000 00000001 " has 18 characters, so the names of 127 - 18 and 128 - 18
    // characters make lines of 127 and 128 without the line feed: the first is read, the second
    // refused.
    std::string file;
    // Names are cut to 8 characters, livingroom1 to livingro, and end at a NUL. A line with an
    // address but no name leaves the slot its default, here TAP_1.
    std::vector<std::string> names;
    std::vector<uint8_t> lastBytes;  // byte 7 of each address read
    std::string err;
  } cases[] = {
      {"as appended",
       "00112233 44556677 unknown1\n0013A200 40B18D57 unknown2\n",
       {"unknown1", "unknown2"},
       {0x77, 0x57},
       ""},
      {"long name, CR LF, lower-case hex, inner blank",
       "00112233 44556677 livingroom1\r\n0013a200 40b18d5f my tap\r\n",
       {"livingro", "my tap"},
       {0x77, 0x5F},
       ""},
      {"ninth line ignored",
       "00000000 00000001 a\n00000000 00000002 b\n00000000 00000003 c\n00000000 00000004 d\n"
       "00000000 00000005 e\n00000000 00000006 f\n00000000 00000007 g\n00000000 00000008 h\n"
       "00000000 00000009 i\n",
       {"a", "b", "c", "d", "e", "f", "g", "h"},
       {1, 2, 3, 4, 5, 6, 7, 8},
       ""},
      {"empty file", "", {}, {}, ""},
      {"lines the appender never writes",
       "\n  \t\nzz112233 44556677 bad\n00000000 00000001\n"
       "00000000 00000002 abcdefghijklmnopqrstuvwxyz 00000000 00000009 x\n00000000 00000003 c",
       {"TAP_1", "abcdefgh", "c"},
       {1, 2, 3},
       "ERROR:Bad Address in tap_list.txt line 3\n"},
      // A power cut in a pairing's append: 0013A200 40D4E5F is not 00 13 A2 00 40 D4 E5 0F.
      {"a last line torn inside its address, addresses of other shapes",
       "00 11 22 33 44 55 66 77 x\n00112233 445566778 y\n00112233 44556677 z\n"
       "0013A200 40D4E5F",
       {"z"},
       {0x77},
       "ERROR:Bad Address in tap_list.txt line 1\nERROR:Bad Address in tap_list.txt line 2\n"
       "ERROR:Bad Address in tap_list.txt line 4\n"},
      {"a NUL in a name, a line longer than any valid line",
       "00000000 00000001 a" + std::string(1, '\0') + "b\n00000000 00000002 " +
           std::string(300, 'x') + " 00000000 00000009\n00000000 00000003 c\n",
       {"a", "c"},
       {1, 3},
       "ERROR:Line Too Long in tap_list.txt line 2\n"},
      {"the longest line that is still read",
       "00000000 00000001 " + std::string(127 - 18, 'y') + "\n" + "00000000 00000002 " +
           std::string(128 - 18, 'z') + "\n",
       {"yyyyyyyy"},
       {1},
       "ERROR:Line Too Long in tap_list.txt line 2\n"},
  };
  for (const Case& c : cases) {
    write_file(TAP_LIST_FILE, c.file);
    // Without the reset, names and addresses from the case before could satisfy the checks on this
    // one.
    tapTableDefaults(t);
    cols = tapColumns(t);
    CaptureFd err(2);
    CaptureFd out(1);
    const int n = readIeee(cols.ieee, cols.name);
    out.finish();
    EXPECT_EQ(err.finish(), c.err) << c.what;
    // Has to stop the test on a mismatch, because the loop below indexes both expected lists up to
    // n.
    ASSERT_EQ(n, static_cast<int>(c.names.size())) << c.what;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(nameOf(i), c.names[i]) << c.what << ", slot " << i;
      EXPECT_EQ(addrOf(i)[7], c.lastBytes[i]) << c.what << ", slot " << i;
    }
    // Slots past the last tap read keep their default names: with two taps read, slot 2 is still
    // TAP_3.
    for (int i = n; i < TAP_MAX; ++i) EXPECT_EQ(nameOf(i), "TAP_" + std::to_string(i + 1));
    EXPECT_LE(std::strlen(s.data()), S_SIZE - 1);
  }
}

// Devices are printed as slot + 1, with the address in upper-case hex and the name in brackets,
// then the total.
TEST_F(TapListTest, ReadPrintsEveryDevice) {
  write_file(TAP_LIST_FILE, kFridge.listed() + " kitchen\n00112233 44556677 unknown2\n");
  CaptureFd out(1);
  EXPECT_EQ(readIeee(cols.ieee, cols.name), 2);
  EXPECT_EQ(out.finish(), kStamp +
                              "Read IEEE Table\n"
                              "device 1 = 0013A200 40B18D57 (kitchen)\n"
                              "device 2 = 00112233 44556677 (unknown2)\n"
                              "Total 2 devices\n");
  EXPECT_EQ(std::memcmp(addrOf(0), kFridge.addr.data(), 8), 0);
}

// A list that can't be opened as a file gives -1, unlike an empty one, which gives 0 taps.
TEST_F(TapListTest, MissingListGivesMinusOne) {
  // A FIFO is no list: opening it for reading would wait for a writer.  A directory is none
  // either, and says so.
  for (const char* kind : {"missing", "fifo", "directory"}) {
    // Clears what the round before left, since mkfifo and mkdir fail on a path that exists.
    // Removing a missing path is no error.
    std::filesystem::remove(TAP_LIST_FILE);
    // The first letter picks what is made; "missing" matches neither test and leaves the path
    // free.
    if (kind[0] == 'f') {
      ASSERT_EQ(mkfifo(TAP_LIST_FILE, 0600), 0);
    }
    if (kind[0] == 'd') {
      ASSERT_EQ(mkdir(TAP_LIST_FILE, 0755), 0);
    }
    CaptureFd err(2);
    CaptureFd out(1);
    EXPECT_EQ(readIeee(cols.ieee, cols.name), -1) << kind;
    // The heading is printed even when the open fails, but the total line is not.
    EXPECT_EQ(out.finish(), kStamp + "Read IEEE Table\n") << kind;
    EXPECT_EQ(err.finish(), std::string("ERROR:Failed Fopen tap_list.txt\n") +
                                (kind[0] == 'd' ? "ERROR:tap_list.txt is a directory\n" : ""))
        << kind;
  }
}

// The last argument is the number of taps in use. With 0 the tap goes into slot 0, which is
// returned, while the message and the name in the file count from 1.
TEST_F(TapListTest, FirstPairingCreatesTheList) {
  CaptureFd out(1);
  EXPECT_EQ(paringZdoDevice(kNew, cols.ieee, 0), 0);
  EXPECT_EQ(out.finish(),
            kStamp + "New Device Found\n" + kStamp + "Pairng: Index Number = 1. (Total 1)\n");
  EXPECT_EQ(read_file(TAP_LIST_FILE), "00112233 44556677 unknown1\n");
  EXPECT_EQ(std::memcmp(addrOf(0), kNew, 8), 0);
  EXPECT_EQ(nameOf(0), "TAP_1");  // the file's name is read at the next start
}

TEST_F(TapListTest, PairingAppendsAndKnownDeviceWritesNothing) {
  // The file and the addresses set below describe the same two taps, as they would after a start.
  write_file(TAP_LIST_FILE, "00112233 44556601 unknown1\n00112233 44556602 unknown2\n");
  setAddr(0, 0x01);
  setAddr(1, 0x02);
  {
    CaptureFd out(1);
    // The new tap takes the slot after the last one in use, so the count passed in, 2, is also the
    // slot returned.
    EXPECT_EQ(paringZdoDevice(kNew, cols.ieee, 2), 2);
    out.finish();
  }
  EXPECT_EQ(read_file(TAP_LIST_FILE),
            "00112233 44556601 unknown1\n00112233 44556602 unknown2\n00112233 44556677 unknown3\n");
  CaptureFd out(1);
  // An address already in slot 1 returns that slot, with neither the "New Device Found" line nor a
  // write.
  EXPECT_EQ(paringZdoDevice(addrOf(1), cols.ieee, 3), 1);
  EXPECT_EQ(out.finish(), kStamp + "Pairng: Index Number = 2. (Total 3)\n");
  // Each line is 27 bytes: 17 for the address with its blank, one more blank, 8 for the name and
  // the line feed. Three lines show that the known tap added none.
  EXPECT_EQ(read_file(TAP_LIST_FILE).size(), 3u * 27u);
}

// The last bytes 0 to 7 fill all the slots without matching the 0x77 of kNew, so it counts as new
// and finds no room.
TEST_F(TapListTest, FullTableRefusesANewDevice) {
  for (int i = 0; i < TAP_MAX; ++i) setAddr(i, static_cast<uint8_t>(i));
  CaptureFd err(2);
  CaptureFd out(1);
  EXPECT_EQ(paringZdoDevice(kNew, cols.ieee, TAP_MAX), -1);
  // The index shown is the result plus one, so the -1 of a refused pairing prints as 0.
  EXPECT_EQ(out.finish(),
            kStamp + "New Device Found\n" + kStamp + "Pairng: Index Number = 0. (Total 8)\n");
  EXPECT_EQ(err.finish(), "ERROR:List is Full (Total=8)\n");
  // The refusal comes before any write, so no list is created either.
  EXPECT_FALSE(std::filesystem::exists(TAP_LIST_FILE));
}

// While it lives, files are opened as a user who does not own the tap list: nobody when the
// test runs as root, else the list is made read-only.
class ServiceUser {
 public:
  // With `on` false neither the constructor nor the destructor changes anything, so a case table
  // can use one code path for both kinds of case.
  explicit ServiceUser(bool on) : on_(on) {
    if (!on_) return;
    if (geteuid() == 0) {
      // Changes the effective user alone. The real user stays root, which is what allows the
      // destructor to switch back.
      EXPECT_EQ(seteuid(kNobody), 0);
    } else {
      // This mode outlives the object: the destructor undoes a change of user, not of permissions.
      chmod(TAP_LIST_FILE, 0444);
    }
  }
  ~ServiceUser() {
    // Asks for the real user, because the effective one is nobody by now and geteuid() would not
    // tell that the test started as root.
    if (on_ && getuid() == 0) {
      EXPECT_EQ(seteuid(0), 0);
    }
  }
  // A copy would switch back to root when destroyed, while the first object was still meant to be
  // in force.
  ServiceUser(const ServiceUser&) = delete;
  ServiceUser& operator=(const ServiceUser&) = delete;

 private:
  static constexpr uid_t kNobody = 65534;
  bool on_;
};

// A pairing whose line can't be stored must fail as a whole: a tap kept in memory alone would be
// gone at the next start.
TEST_F(TapListTest, UnappendableListRecordsNothing) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below can capture nothing. It is called once the
    // path has been cleared.
    void (*make)();
    bool as_service_user;  // the list made by root, the monitor run as another user
    // The text in brackets is the system's own for the error. /dev/full opens normally and then
    // refuses each write with "No space left on device", so that case reaches the write and not
    // just the open.
    const char* err;
  } cases[] = {
      {"list is a directory", [] { mkdir(TAP_LIST_FILE, 0700); }, false,
       "ERROR:Failed to write tap_list.txt (Is a directory)\n"},
      {"disk full", [] { ASSERT_EQ(symlink("/dev/full", TAP_LIST_FILE), 0); }, false,
       "ERROR:Failed to write tap_list.txt (No space left on device)\n"},
      {"list made by root", [] { write_file(TAP_LIST_FILE, ""); }, true,
       "ERROR:Failed to write tap_list.txt (Permission denied)\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(TAP_LIST_FILE);
    c.make();
    CaptureFd err(2);
    CaptureFd out(1);
    {
      // Root writes whatever the permissions say: the monitor then runs as nobody, as a
      // service user would.  Elsewhere the list is simply not ours to write.
      ServiceUser user(c.as_service_user);
      // The braces end the change of user before the checks and before the next round clears the
      // path. The count of 1 would put the tap in slot 1, the slot examined below.
      EXPECT_EQ(paringZdoDevice(kNew, cols.ieee, 1), -1) << c.what;
    }
    EXPECT_EQ(out.finish(),
              kStamp + "New Device Found\n" + kStamp + "Pairng: Index Number = 0. (Total 1)\n")
        << c.what;
    EXPECT_EQ(err.finish(), c.err) << c.what;
    // The address must not be in the slot it would have taken, or the tap would pass for a known
    // one at its next pairing.
    EXPECT_NE(std::memcmp(addrOf(1), kNew, 8), 0) << c.what;
  }
}

// Reading ends after 65536 bytes even if the source has no end. In the second case 70000 line
// feeds come before the only tap, so it lies past the bound and isn't found.
TEST_F(TapListTest, ListThatNeverEndsStopsAtTheBound) {
  struct Case {
    const char* what;
    void (*make)();
    std::string err;
  } cases[] = {
      {"a link to /dev/zero", [] { ASSERT_EQ(symlink("/dev/zero", TAP_LIST_FILE), 0); },
       "ERROR:tap_list.txt read only up to 65536 bytes\n"},
      {"a list of blank lines past the bound",
       [] { write_file(TAP_LIST_FILE, std::string(70000, '\n') + "00000000 00000001 late\n"); },
       "ERROR:tap_list.txt read only up to 65536 bytes\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(TAP_LIST_FILE);
    c.make();
    CaptureFd err(2);
    CaptureFd out(1);
    // The list did open, so the result is 0 taps with a message, not the -1 of a missing list.
    EXPECT_EQ(readIeee(cols.ieee, cols.name), 0) << c.what;
    EXPECT_EQ(out.finish(), kStamp + "Read IEEE Table\nTotal 0 devices\n") << c.what;
    EXPECT_EQ(err.finish(), c.err) << c.what;
  }
}

TEST_F(TapListTest, PairingGetsALineOfItsOwn) {
  // Edited by hand, the list lost its last line feed; or a power cut tore the last pairing's
  // line inside its address, and the list starts with one tap.
  for (const char* name : {" kitchen", ""}) {
    SCOPED_TRACE(name);
    const std::string before = std::string("00112233 44556601") + name;
    // Neither text ends in a line feed. The first ends after a complete entry, the second inside
    // an address one digit short.
    for (const std::string& list : {before, before + "\n0013A200 40D4E5F"}) {
      write_file(TAP_LIST_FILE, list);
      setAddr(0, 0x01);
      {
        CaptureFd out(1);
        // From the second round on, slot 1 still holds kNew from the reading below. The count of 1
        // keeps that slot out of the search, so the tap is treated as new again.
        EXPECT_EQ(paringZdoDevice(kNew, cols.ieee, 1), 1);
      }
      // A line feed goes in front of the entry and the existing bytes stay as they are. Without it
      // the new address would run into the last name or the torn address.
      EXPECT_EQ(read_file(TAP_LIST_FILE), list + "\n00112233 44556677 unknown2\n");
      // Forgets the pairing, so that the checks below see what the file gives back.
      tapTableDefaults(t);
      cols = tapColumns(t);
      CaptureFd out(1);
      CaptureFd err(2);
      EXPECT_EQ(readIeee(cols.ieee, cols.name), 2);
      EXPECT_EQ(addrOf(0)[7], 0x01);
      EXPECT_EQ(addrOf(1)[7], 0x77);
      EXPECT_EQ(nameOf(1), "unknown2");
      const bool torn = list != before;
      EXPECT_EQ(err.finish(), torn ? "ERROR:Bad Address in tap_list.txt line 2\n" : "");
    }
  }
}

// An entry cut short by a full disk has to be taken out again. The list is 27 bytes and the limit
// 37, so 10 of the 27 bytes of the new line fit.
TEST_F(TapListTest, FailedAppendLeavesTheListAsItWas) {
  const std::string list = "00112233 44556601 unknown1\n";
  write_file(TAP_LIST_FILE, list);
  setAddr(0, 0x01);
  // The disk takes 10 more bytes: the entry starts to be written and then fails.
  const int paired = with_file_limit(static_cast<off_t>(list.size() + 10),
                                     [&] { return paringZdoDevice(kNew, cols.ieee, 1) + 1; });
  // The result was raised by one inside the limited run: the failure value -1 arrives as 0, and a
  // pairing into slot 1 would arrive as 2.
  EXPECT_EQ(paired, 0) << "the tap was paired although its line failed";
  EXPECT_EQ(read_file(TAP_LIST_FILE), list);
  // So the next pairing, with room on the disk, is a line of its own.
  {
    CaptureFd out(1);
    // The limited run worked on its own copy of the memory, so here slot 1 is still free and kNew
    // still new.
    EXPECT_EQ(paringZdoDevice(kNew, cols.ieee, 1), 1);
  }
  EXPECT_EQ(read_file(TAP_LIST_FILE), list + "00112233 44556677 unknown2\n");
}

// kNew sits in slot 1. A count of 2 includes that slot and finds it; counts of 1 and 0 stop before
// it, so an address left over past the count is no match.
TEST_F(TapListTest, IndexLooksAtRegisteredSlotsOnly) {
  setAddr(0, 0x01);
  setAddr(1, 0x77);
  EXPECT_EQ(indexZdoDevice(kNew, cols.ieee, 2), 1);
  EXPECT_EQ(indexZdoDevice(kNew, cols.ieee, 1), -1);
  EXPECT_EQ(indexZdoDevice(kNew, cols.ieee, 0), -1);
}

TEST_F(TapListTest, NamesAreThoseTheListReadsBackAndThePagesShow) {
  struct Case {
    // A std::string and not a char pointer, so that a name can carry a NUL inside it and the check
    // sees the full length.
    std::string name;
    const char* why;  // nullptr: taken
  } cases[] = {
      {"k", nullptr},
      {"kitchen", nullptr},
      {"12345678", nullptr},   // 8 hex digits are a name: an address has 16
      {"a <b>&\"c", nullptr},  // the page escapes markup
      {"tv 2", nullptr},       // an inner blank reads back
      {"", "a name is 1 to 8 characters"},
      {"kitchen12", "a name is 1 to 8 characters"},
      {" tv", "a name neither begins nor ends with a blank"},
      {"tv ", "a name neither begins nor ends with a blank"},
      {"a\tb", "a name holds no control characters"},
      {"a\rb", "a name holds no control characters"},
      {"ab\n", "a name holds no control characters"},
      {std::string("a\0b", 3), "a name holds no control characters"},
      {"del\x7F", "a name holds no control characters"},
      {"K\xC3\xBC"
       "che",
       "a name is printable ASCII only"},
      {"\x83\x66", "a name is printable ASCII only"},  // Shift_JIS
  };
  write_file(TAP_LIST_FILE, kFridge.listed() + " fridge\n" + kTv.listed() + " tv\n");
  for (const Case& c : cases) {
    tapTableDefaults(t);
    {
      // Fills t itself, unlike the reading into columns further down; the rename needs the table
      // and the file to agree.
      CaptureFd out(1);
      t.count = readIeee(t);
    }
    const std::string list = read_file(TAP_LIST_FILE);
    TapListWhy why{};
    const bool taken = tapListRename(t, 1, c.name, why);
    if (c.why != nullptr) {
      // The check on its own and the rename have to give the same reason, so a caller can test a
      // name beforehand.
      EXPECT_STREQ(tapNameFault(c.name), c.why) << c.name;
      EXPECT_FALSE(taken) << c.name;
      EXPECT_STREQ(why.data(), c.why) << c.name;
      EXPECT_EQ(read_file(TAP_LIST_FILE), list) << c.name;
      EXPECT_STREQ(t.tap[1].name.data(), "tv") << c.name;
      continue;
    }
    EXPECT_EQ(tapNameFault(c.name), nullptr) << c.name;
    ASSERT_TRUE(taken) << c.name << ": " << why.data();
    EXPECT_EQ(std::string(t.tap[1].name.data()), c.name);
    // What was written reads back as the name taken.
    cols = tapColumns(t);
    // This reading goes into the columns and leaves t alone, so the name compared below comes from
    // the file and not from the rename's change in memory.
    CaptureFd out(1);
    EXPECT_EQ(readIeee(cols.ieee, cols.name), 2);
    EXPECT_EQ(nameOf(1), c.name);
    EXPECT_EQ(read_file(TAP_LIST_FILE),
              kFridge.listed() + " fridge\n" + kTv.listed() + " " + c.name + "\n");
    // Back to "tv" for the next case.
    ASSERT_TRUE(tapListRename(t, 1, "tv", why)) << why.data();
  }
}

// An address is 16 hex digits, with or without 0x in front, and matches in either case; names must
// match exactly.
TEST_F(TapListTest, TapsAreFoundByAddressInEitherCaseOrByName) {
  t.count = 2;
  t.tap[0].ieee = kFridge.addr;
  t.tap[1].ieee = kTv.addr;
  std::snprintf(t.tap[1].name.data(), TAP_NAME_SIZE, "%s", "tv");
  EXPECT_EQ(tapFind(t, "0013A20040B18D5A"), 1);
  EXPECT_EQ(tapFind(t, "0013a20040b18d57"), 0);
  EXPECT_EQ(tapFind(t, "tv"), 1);
  EXPECT_EQ(tapFind(t, "TAP_1"), 0);               // a tap read without a name keeps its default
  EXPECT_EQ(tapFind(t, "0x0013a20040b18d5a"), 1);  // as zigbee2mqtt's clients write it
  // Near misses: a wrong last digit, 15 and 17 digits, a name in the wrong case, an address not in
  // the table, an empty text, a default name past the count of 2, and prefixed forms with a digit
  // too few or the wrong prefix.
  for (const char* none :
       {"0013A20040B18D5B", "0013A20040B18D5", "0013A20040B18D5AA", "TV", "0013A20040C2117E", "",
        "TAP_3", "0x0013a20040b18d5", "1x0013a20040b18d5a"})
    EXPECT_EQ(tapFind(t, none), -1) << none;
}

// A new tap is never named like one still there, whatever was removed before it paired.
TEST_F(TapListTest, ANewTapTakesTheLowestFreeUnknownName) {
  struct Case {
    std::vector<const char*> names;
    // Numbering by count would fail in the second case: two taps are left, and unknown3, the next
    // by count, is taken.
    const char* next;
  } cases[] = {
      {{}, "unknown1"},
      {{"unknown2", "unknown3"}, "unknown1"},  // fridge, unknown2, unknown3 less the fridge
      {{"unknown1", "fridge", "unknown3"}, "unknown2"},
      {{"unknown1", "unknown2", "unknown3", "unknown4", "unknown5", "unknown6", "unknown7"},
       "unknown8"},
      {{"unknown2", "unknown3", "unknown4", "unknown5", "unknown6", "unknown7", "unknown8"},
       "unknown1"},
      {{"unknown8", "unknown1", "unknown2", "unknown3", "unknown4", "unknown5", "unknown6"},
       "unknown7"},
  };
  for (const Case& c : cases) {
    t.count = static_cast<int>(c.names.size());
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      setAddr(static_cast<int>(i), static_cast<uint8_t>(i));
      // Names are chosen from the table, so the address made in the columns is copied over to it.
      std::memcpy(t.tap[i].ieee.data(), addrOf(static_cast<int>(i)), TAP_ADDR_SIZE);
      std::snprintf(t.tap[i].name.data(), TAP_NAME_SIZE, "%s", c.names[i]);
    }
    std::array<char, TAP_NAME_SIZE> name{};
    // With at most 7 taps named, one of unknown1 to unknown8 is free in each case.
    freePairedName(t, name.data());
    EXPECT_STREQ(name.data(), c.next) << c.names.size();
  }
}

// The list of the three test taps (one line CR LF, one name cut at 8), read as at start.
class TapListRewriteTest : public TapListTest {
 protected:
  // Deliberately not in the form a rewrite produces: the CR and the long kettle name disappear on
  // the first rewrite, which shows that the file is built from the table and not patched.
  const std::string list = kFridge.listed() + " fridge\r\n" + kTv.listed() + " tv 2\n" +
                           kKettle.listed() + " kettle-in-hall\n";
  // Also called by the removal test itself, to put the file and the table back between cases.
  void SetUp() override {
    write_file(TAP_LIST_FILE, list);
    CaptureFd out(1);
    t.count = readIeee(t);
    for (int i = 0; i < t.count; ++i) {
      // Gives the taps sums of 100, 200 and 300 and flags 0, 1 and 2, so a test can tell whose
      // readings ended up in which slot.
      t.tap[static_cast<std::size_t>(i)].powSum = 100.0 * (i + 1);
      t.tap[static_cast<std::size_t>(i)].flag = i;
    }
  }
  std::string line(const TestTap& tap, const std::string& name) {
    return tap.listed() + " " + name + "\n";
  }
};

TEST_F(TapListRewriteTest, RenameRewritesTheListWholeInThePairingFormat) {
  TapListWhy why{};
  ASSERT_TRUE(tapListRename(t, 1, "lounge", why)) << why.data();
  EXPECT_EQ(read_file(TAP_LIST_FILE),
            line(kFridge, "fridge") + line(kTv, "lounge") + line(kKettle, "kettle-i"));
  EXPECT_STREQ(t.tap[1].name.data(), "lounge");
  // The readings belong to the tap, not to its name, and survive the rename.
  EXPECT_EQ(t.tap[1].powSum, 200.0);
  EXPECT_EQ(t.count, 3);
  // Another tap's name is refused; the tap's own is no change.
  EXPECT_FALSE(tapListRename(t, 0, "lounge", why));
  // The tap is named by slot + 1, so slot 1 is "tap 2".
  EXPECT_STREQ(why.data(), "tap 2 has this name already");
  EXPECT_TRUE(tapListRename(t, 1, "lounge", why)) << why.data();
  EXPECT_STREQ(t.tap[0].name.data(), "fridge");
  // No temporary file may stay behind in the directory.
  EXPECT_FALSE(std::filesystem::exists(".replace.tmp"));
}

// The readings must move along with the address and the name: with slot 0 removed, the sums left
// are 200 and 300, in that order.
TEST_F(TapListRewriteTest, RemoveMovesTheLaterTapsUpOneSlot) {
  struct Case {
    int slot;
    std::vector<std::string> names;  // of the taps left, in order
    std::vector<double> powSums;
    std::string file;
  } cases[] = {
      {0, {"tv 2", "kettle-i"}, {200, 300}, line(kTv, "tv 2") + line(kKettle, "kettle-i")},
      {1, {"fridge", "kettle-i"}, {100, 300}, line(kFridge, "fridge") + line(kKettle, "kettle-i")},
      {2, {"fridge", "tv 2"}, {100, 200}, line(kFridge, "fridge") + line(kTv, "tv 2")},
  };
  for (const Case& c : cases) {
    SetUp();
    // Copied before the call, since the next tap moves into this slot.
    const Tap gone = t.tap[static_cast<std::size_t>(c.slot)];
    TapListWhy why{};
    ASSERT_TRUE(tapListRemove(t, c.slot, why)) << c.slot << ": " << why.data();
    EXPECT_EQ(read_file(TAP_LIST_FILE), c.file) << c.slot;
    ASSERT_EQ(t.count, 2) << c.slot;
    for (int i = 0; i < 2; ++i) {
      const Tap& tap = t.tap[static_cast<std::size_t>(i)];
      EXPECT_EQ(std::string(tap.name.data()), c.names[static_cast<std::size_t>(i)]) << c.slot;
      EXPECT_EQ(tap.powSum, c.powSums[static_cast<std::size_t>(i)]) << c.slot;
      EXPECT_NE(tap.ieee, gone.ieee) << c.slot;
    }
    // The slot that fell free is as at the start.
    EXPECT_STREQ(t.tap[2].name.data(), "TAP_3");
    EXPECT_EQ(t.tap[2].powSum, -1.0);
    EXPECT_EQ(t.tap[2].flag, -1);
    EXPECT_EQ(t.tap[2].availability, TapAvailability::Unknown);
  }
  // Down to no tap: an empty list, which reads as no tap and opens no joining.
  SetUp();
  TapListWhy why{};
  // Removes slot 0 three times, as the remaining taps move up after each removal.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tapListRemove(t, 0, why)) << why.data();
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(read_file(TAP_LIST_FILE), "");
  EXPECT_FALSE(tapListRemove(t, 0, why));
  EXPECT_STREQ(why.data(), "no such tap");
}

TEST_F(TapListRewriteTest, AFailedRewriteChangesNeitherTheFileNorTheTable) {
  const TapTable before = t;
  // Compares the whole table as bytes, so a change in a field no check names would show too, and
  // the file with its first text.
  const auto same = [&] {
    return std::memcmp(&before, &t, sizeof t) == 0 && read_file(TAP_LIST_FILE) == list;
  };
  // The disk takes fewer bytes than the new list: the rewrite starts and fails.  Checked in the
  // child, whose table it is; 1 for the right failure with everything as before.
  const int rc = with_file_limit(40, [&] {
    TapListWhy why{};
    const bool renamed = tapListRename(t, 0, "lounge", why);
    // The reason has to be read before the removal below, which uses the same buffer.
    const bool named =
        std::strcmp(why.data(), "Failed to write tap_list.txt (File too large)") == 0;
    // Both rewrites exceed the 40 bytes: the rename needs 25 + 23 + 27 = 75, the removal of slot 0
    // needs 23 + 27 = 50.
    const bool removed = tapListRemove(t, 0, why);
    return !renamed && !removed && named && same() ? 1 : 0;
  });
  EXPECT_EQ(rc, 1);
  // The table here was not the one worked on, but the file is shared with the limited run, so this
  // shows that it survived.
  EXPECT_TRUE(same());
  EXPECT_FALSE(std::filesystem::exists(".replace.tmp"));
}

// Rewriting from memory would wipe out an edit made by hand, so the file is first compared with
// the taps in use and a difference refuses the change.
TEST_F(TapListRewriteTest, AListChangedSinceTheStartIsNotOverwritten) {
  struct Case {
    const char* what;
    std::string file;
    const char* why;
  } cases[] = {
      {"a tap added by hand", list + line(kLamp, "lamp"),
       "tap_list.txt differs from the taps in use (edited since the start?): restart to read it"},
      {"a name changed by hand",
       kFridge.listed() + " fridge\n" + kTv.listed() + " tv 3\n" + kKettle.listed() + " kettle\n",
       "tap_list.txt differs from the taps in use (edited since the start?): restart to read it"},
      {"the list gone", "", "tap_list.txt cannot be read (No such file or directory)"},
  };
  for (const Case& c : cases) {
    // An empty text stands for no file at all, which gives the reason with the system error.
    if (c.file.empty()) {
      std::filesystem::remove(TAP_LIST_FILE);
    } else {
      write_file(TAP_LIST_FILE, c.file);
    }
    const TapTable before = t;
    TapListWhy why{};
    EXPECT_FALSE(tapListRename(t, 0, "lounge", why)) << c.what;
    EXPECT_STREQ(why.data(), c.why) << c.what;
    // The removal runs the same comparison and must refuse for the same reason.
    EXPECT_FALSE(tapListRemove(t, 0, why)) << c.what;
    EXPECT_STREQ(why.data(), c.why) << c.what;
    EXPECT_EQ(std::memcmp(&before, &t, sizeof t), 0) << c.what;
    if (!c.file.empty()) {
      EXPECT_EQ(read_file(TAP_LIST_FILE), c.file) << c.what;
    }
  }
  // Lines it never took as taps are no change: they go with the rewrite.
  write_file(TAP_LIST_FILE, "\n" + list + "zz112233 44556677 bad\n");
  TapListWhy why{};
  CaptureFd err(2);
  EXPECT_TRUE(tapListRename(t, 0, "lounge", why)) << why.data();
  // The bad line was reported when a list is read at start; the comparison before a rewrite reads
  // it silently.
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(read_file(TAP_LIST_FILE),
            line(kFridge, "lounge") + line(kTv, "tv 2") + line(kKettle, "kettle-i"));
}

}  // namespace
