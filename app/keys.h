// The keys: the consent at start, what each key of the loop asks for, and the key help.
#pragma once

#include "app/taps.h"

// No key typed.
inline constexpr int NO_KEY = -1;

// Shows the notice and waits for the consent key.  1 for 'Y'/'y', or at once after the notice when
// the command line said --yes; 0 for any other key, a stop signal, a missing notice ("no help
// files"), or standard input at its end or closed (with a line on standard error).
int agreement();

// Set from --yes: agreement() consents without reading a key.
extern bool agreement_assumed;

// What the loop drops of the consent line as its first keys: 2 when consent came from a key (the
// CR or LF typed after it), else 0; the start of LoopState::skipLineEnd.
int consentLineEnd();

// A pass's key as the loop sees it (`skipLineEnd` as consentLineEnd gave it, counted down): the
// rest of the consent line is dropped, NO_KEY stays NO_KEY.
int afterConsent(int& skipLineEnd, int key);

// The keys that end the program, for the keyboard's stop.
inline constexpr const char* QUIT_KEYS = "QZX";

// What a key asks of the loop; `reading` for Poll.
enum class KeyAction { Poll, SummariseAll, SummariseDay, Join, ResetFlags, Quit, Restore, Help };
struct KeyMeaning {
  KeyAction action = KeyAction::Help;
  ReadingId reading = ReadingId::Energy;
};
KeyMeaning keyMeaning(int key);

// Keys that need the radio: the polls and joining.
bool needsRadio(int key);

// The twelve lines of key help.
void printUiHelp();
