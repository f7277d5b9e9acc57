// The simulator's options, one by one and from a file, with their errors.
#include "sim/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(SimConfig, OptionsAndTheirErrors) {
  SimConfig c;
  std::string err;
  EXPECT_TRUE(sim_config_set(c, "tap", "0013A20040B18D57:desk:60:1234", err)) << err;
  EXPECT_TRUE(sim_config_set(c, "join-tap", "0013A20040D4E5F6:lamp:kettle@12.5", err)) << err;
  ASSERT_EQ(c.taps.size(), 2u);
  EXPECT_EQ(c.taps[0].name, "desk");
  EXPECT_EQ(c.taps[0].energy, 1234);
  // A tap given without a join time holds a negative one, which tells it apart from a real time
  // such as 12.5.
  EXPECT_LT(c.taps[0].join_at, 0);
  EXPECT_EQ(c.taps[1].join_at, 12.5);
  EXPECT_TRUE(sim_config_set(c, "delay", "0.25:300", err));
  EXPECT_EQ(c.faults.delay, 0.25);
  EXPECT_EQ(c.faults.delay_ms, 300);
  EXPECT_TRUE(sim_config_set(c, "role", "23", err));
  // The two digits are read as hex and become the high byte of vr, 0x23 above a low byte of 0xA7.
  EXPECT_EQ(c.vr, 0x23A7);
  EXPECT_TRUE(sim_config_set(c, "reply-delay", "30", err));
  // A single number sets both ends of the range, so the delay is fixed at 30 ms.
  EXPECT_EQ(c.reply_min_ms, 30);
  EXPECT_EQ(c.reply_max_ms, 30);

  struct Bad {
    const char* name;
    const char* value;
  } bad[] = {
      {"drop", "1.5"},
      {"drop", "x"},
      {"tap", "0013A20040B18D57:a:toaster"},
      {"tap", "00:a"},
      {"tap", "0013A20040B18D57@3"},
      {"tap", "0013A20040B18D57"},
      {"vr", "12345"},
      {"reply-delay", "50:10"},
      {"nosuch", "1"},
      {"unplug", "-1"},
      {"remote", "nothex"},
  };
  // These run on the c filled above, and one case depends on it: the bare address 0013A20040B18D57
  // is refused because that tap is already there. In a fresh configuration the same text is
  // accepted, as the first line of the second file below shows.
  for (const Bad& b : bad) {
    // Without this, a message left by an earlier case would hide a refusal that gives none.
    err.clear();
    EXPECT_FALSE(sim_config_set(c, b.name, b.value, err)) << b.name << " " << b.value;
    EXPECT_FALSE(err.empty()) << b.name;
  }
}

TEST(SimConfig, FileOfOptions) {
  std::string path = ::testing::TempDir() + "sim_config_test.conf";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  // One line for each form the reader takes: a comment, a blank line, a name and value ending in
  // CR LF, a value after an equals sign, and a flag alone.
  std::fputs("# taps\n\ntap 0013A20040B18D57:desk:60\r\ndrop = 0.1\nfault-all\n", f);
  std::fclose(f);
  SimConfig c;
  std::string err;
  ASSERT_TRUE(sim_config_file(c, path, err)) << err;
  EXPECT_EQ(c.taps.size(), 1u);
  EXPECT_EQ(c.faults.drop, 0.1);
  EXPECT_TRUE(c.faults.all);

  f = std::fopen(path.c_str(), "w");
  std::fputs("tap 0013A20040B18D57\nbogus 1\n", f);
  std::fclose(f);
  SimConfig d;
  EXPECT_FALSE(sim_config_file(d, path, err));
  // The first line is valid, so the message must carry the number of the second, counted from 1.
  EXPECT_NE(err.find(":2:"), std::string::npos) << err;
  EXPECT_FALSE(sim_config_file(d, path + ".missing", err));
  std::remove(path.c_str());
}

TEST(SimConfig, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    SimArgs result;
    const char* link;
    const char* err;  // part of the message
  };
  // Arguments are read from left to right and reading stops at the first error or at --help. So a
  // link given before the stop is kept, one after it is not, and the bad --drop behind --help is
  // not reported.
  const Case cases[] = {
      {{"--seed", "7", "/tmp/l"}, SimArgs::run, "/tmp/l", ""},
      {{"--link=/tmp/a", "--verbose", "--drop=0.5"}, SimArgs::run, "/tmp/a", ""},
      {{"/tmp/a", "/tmp/b"}, SimArgs::bad, "/tmp/a", "more than one link path given"},
      {{"/tmp/a", "--drop"}, SimArgs::bad, "/tmp/a", "--drop needs a value (see --help)"},
      {{"--drop", "2", "/tmp/a"}, SimArgs::bad, "", "bad value for --drop: '2' (see --help)"},
      {{"--nosuch=1"}, SimArgs::bad, "", "unknown option --nosuch (see --help)"},
      {{"/tmp/a", "--help", "--drop", "2"}, SimArgs::help, "/tmp/a", ""},
  };
  for (const Case& k : cases) {
    SimConfig c;
    std::string err;
    EXPECT_EQ(sim_config_args(c, k.args, err), k.result) << k.args[0];
    EXPECT_EQ(c.link, k.link) << k.args[0];
    EXPECT_EQ(err, k.err) << k.args[0];
  }
  SimConfig c;
  std::string err;
  ASSERT_EQ(sim_config_args(c, {"--verbose", "--fault-all", "--link", "x"}, err), SimArgs::run);
  EXPECT_TRUE(c.verbose);
  EXPECT_TRUE(c.faults.all);
  EXPECT_EQ(c.link, "x");
}

// A remote module is made when its option is read: a bad one stops the start there.
TEST(SimConfig, RemoteModulesAreMadeWhenRead) {
  SimConfig c;
  std::string err;
  ASSERT_TRUE(sim_config_set(c, "remote", "0013A20011223344:my=4321,D3=5", err)) << err;
  ASSERT_TRUE(sim_config_set(c, "remote", "0013A20011223355", err)) << err;
  ASSERT_EQ(c.remotes.count, 2u);
  // The name was given as my in lower case but is kept under MY, and its hex digits 4321 become
  // the bytes 43 21.
  EXPECT_EQ(c.remotes.list[0].at.at("MY"), (SimBytes{0x43, 0x21}));
  EXPECT_EQ(sim_remote_pin(c.remotes.list[0], 3), 5);
  EXPECT_EQ(c.remotes.list[1].at.at("MY"), (SimBytes{0x10, 0x02}));

  // The first address is already taken by a module above, the second has a setting without a
  // value, and the third has 14 hex digits instead of 16.
  for (const char* bad : {"0013A20011223344", "0013A20011223366:bogus", "0013A200112233:dd=01"}) {
    err.clear();
    EXPECT_FALSE(sim_config_set(c, "remote", bad, err)) << bad;
    EXPECT_FALSE(err.empty()) << bad;
  }
  // A refused module must leave nothing behind in the list.
  EXPECT_EQ(c.remotes.count, 2u);
}

TEST(SimConfig, HelpListsEveryOptionInColumns) {
  const std::string help = sim_config_help();
  for (const char* line : {
           "\nModule\n  --link PATH          where the link to the pseudo-terminal goes",
           "\n  --tap ADDR[:NAME[:LOAD[:WH]]]           a tap in the network; repeat for more\n",
           "once\n                       joining is permitted, from S seconds",
           "\n  --reply-delay MIN[:MAX]  ms from a request",
           "repeat\n  OPTIONS: comma-separated",
           "sdalow         hold SDA low\n\nFaults (probabilities",
           "\n  --fault-all          faults also hit",
       })
    EXPECT_NE(help.find(line), std::string::npos) << line;
  // Every option it lists is one the parser takes, with a value exactly where it shows one.
  std::size_t at = 0;
  int listed = 0;
  while ((at = help.find("\n  --", at)) != std::string::npos) {
    // Skips the five characters just matched, the line end, two blanks and two dashes, so that at
    // stands on the option's name.
    at += 5;
    const std::size_t end = help.find_first_of(" \n", at);
    const std::string name = help.substr(at, end - at);
    // One blank before more text means a value follows, as in --link PATH. Two or more are padding
    // before the description, as after --fault-all, and a line end right after the name also means
    // no value.
    const bool shows_value = help[end] == ' ' && help[end + 1] != ' ';
    EXPECT_EQ(sim_config_is_flag(name), !shows_value) << name;
    if (name != "help" && name != "config") {
      SimConfig c;
      std::string err;
      // The result is ignored because an empty value may rightly be refused; only the unknown
      // option message would show that the help and the parser disagree.
      sim_config_set(c, name, "", err);
      EXPECT_EQ(err.find("unknown option"), std::string::npos) << name;
    }
    ++listed;
  }
  // If the help's layout changed so that the search matched nothing, the loop would pass without
  // checking a single option.
  EXPECT_GT(listed, 0);
}
