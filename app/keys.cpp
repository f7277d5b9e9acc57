/*
 * Shows the notice, waits for consent and gives the meaning of the keys typed afterwards.
 * agreement runs first and records whether a key was used; consentLineEnd turns that into the
 * starting state which the caller then passes to afterConsent with each key. Keys that come
 * through are looked up by keyMeaning, which needsRadio also asks, so the two cannot disagree.
 */
#include "app/keys.h"

#include <poll.h>

#include <cstdio>
#include <memory>

#include "xbee/xbee.h"

namespace {

constexpr const char* NOTICE_FILE = "./data/vantor_readme.txt";
constexpr const char* NOTICE_FILE_EXAMPLES = "./examples/data/vantor_readme.txt";

bool g_consentKeyed = false;  // consent came from a key: the line end typed after it is no key

// The consent key; EOF when standard input is at its end, hung up or closed, or a stop signal
// came.  The wait looks again every second, so a program brought from the background to the
// foreground sees its keys.
int waitKey() {
  while (!kbd_stopping()) {
    pollfd p{kbd_fd(), POLLIN, 0};
    const bool keys = p.fd >= 0;
    // A timeout or an empty result goes back to the loop head, where a stop request is noticed.
    if (port_wait(&p, keys ? 1 : 0, Deadline(1000)) <= 0 || !keys || p.revents == 0) continue;
    const int c = kbd_getkey();
    if (c >= 0) return c;
    if (c == KBD_END) {
      std::fprintf(stderr,
                   "The notice was not answered: standard input is at its end.  Start with --yes "
                   "(or -y) to accept it without a terminal.\n");
      return EOF;
    }
  }
  return EOF;
}

}  // namespace

bool agreement_assumed = false;

int agreement() {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(NOTICE_FILE, "r"), std::fclose);
  if (!f) f.reset(std::fopen(NOTICE_FILE_EXAMPLES, "r"));
  if (!f) {
    std::printf("no help files\n");
    std::fprintf(stderr,
                 "No notice in %s: vantor_tap-setup DIR lays out a working directory with one; "
                 "then start vantor_tap in DIR.\n",
                 NOTICE_FILE);
    return 0;
  }
  int c;
  while ((c = std::fgetc(f.get())) != EOF) std::putchar(c);
  std::putchar('\n');
  f.reset();
  std::fflush(stdout);
  // The notice is still printed, but no key is read, so no line end will be skipped later.
  if (agreement_assumed) return 1;
  const int key = waitKey();
  if (key == EOF) return 0;
  g_consentKeyed = true;
  // Clearing bit 0x20 folds lower case onto upper: y is 0x79 and becomes 0x59, the code of Y. Any
  // other key refuses.
  return (key & ~0x20) == 0x59 ? 1 : 0;
}

int consentLineEnd() {
  return g_consentKeyed ? 2 : 0;
}

// skipLineEnd is 2 while a whole line end may follow, 1 after a CR when only its LF may, and 0
// when done. CR LF goes 2, 1, 0 and both are swallowed; another key ends the skipping and passes
// through.
int afterConsent(int& skipLineEnd, int key) {
  if (skipLineEnd == 0 || key == NO_KEY) return key;
  const bool cr = key == '\r' && skipLineEnd == 2;
  skipLineEnd = cr ? 1 : 0;
  return cr || key == '\n' ? NO_KEY : key;
}

// Reading keys are matched first and so win over the letters below. Case matters: C and c differ,
// and an unlisted key gives Help.
KeyMeaning keyMeaning(int key) {
  for (const Reading& r : READINGS)
    if (r.pollKey == key) return {KeyAction::Poll, r.id};
  switch (key) {
    case 'C':
      return {KeyAction::SummariseAll};
    case 'c':
      return {KeyAction::SummariseDay};
    case 'J':
    case 'j':
      return {KeyAction::Join};
    case 'f':
      return {KeyAction::ResetFlags};
    case 'Q':
    case 'Z':
      return {KeyAction::Quit};
    case 'X':
      return {KeyAction::Restore};
    default:
      return {KeyAction::Help};
  }
}

bool needsRadio(int key) {
  const KeyAction a = keyMeaning(key).action;
  return a == KeyAction::Join || a == KeyAction::Poll;
}

void printUiHelp() {
  std::printf(
      "Help Command\n"
      "        [J]:Enable to Join Net\n");
  for (const Reading& r : READINGS) std::fputs(r.help, stdout);
  std::printf(
      "        [F]:Reset Triger's Flags\n"
      "        [C]:Calculate Count\n"
      "[Shift]+[C]:Calculate the all Count\n"
      "[Shift]+[Q]:Quit\n"
      "[Shift]+[Z]:Quit\n"
      "[Shift]+[X]:Restore XBee mode, Quit\n");
}
