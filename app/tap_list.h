// The tap list file and pairing of announcing taps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "app/disk_sync.h"
#include "app/taps.h"

inline constexpr const char* TAP_LIST_FILE = "tap_list.txt";
// The list is read no further than this.
inline constexpr std::size_t TAP_LIST_READ_MAX = std::size_t{64} * 1024;

// Fills the addresses and names of the first slots of `t` from tap_list.txt, one tap a non-blank
// line, at most 8; the other slots and the count stay as they were.  Lines whose address is not
// two groups of exactly 8 hex digits (a line torn by a power cut), and lines of 128 characters or
// more, are skipped with an "ERROR:" line; a line without a name gets "TAP_n"; reading stops after
// TAP_LIST_READ_MAX bytes.  The number read (0..8), or -1 when the file cannot be opened or is a
// directory.
int readIeee(TapTable& t);
// The same into the column arrays.
int readIeee(std::span<uint8_t, TAP_IEEE_BYTES> ieee, std::span<char, TAP_NAME_BYTES> name);

// The console line of a change of joining: "Network Join Enabled" for 255, "Network Join Enabled
// for S s" for 1..254, "Network Join Disabled" for 0.
void joinLine(int seconds);

// "Network Join Enabled", then joining without time limit.  The xbee_atnj result.
int paringJoinEnable();

// "Network Join Enabled for S s", then joining for `seconds` (1..254): the module closes it by
// itself.  0 when the module did not take it.
int paringJoinEnableFor(uint8_t seconds);

// "Network Join Disabled", then joining closed.  The xbee_atnj result.
int paringJoinDisable();

// Slot of the first of the `t.count` registered taps with address `addr` (8 bytes), or -1.
int indexZdoDevice(const uint8_t* addr, const TapTable& t);
// The same over the first `count` addresses of `ieee`.
int indexZdoDevice(const uint8_t* addr, std::span<const uint8_t, TAP_IEEE_BYTES> ieee, int count);

// The name a newly paired tap with index number `number` (1..8) is written with in the list
// ("unknownN"), into `out` (TAP_NAME_SIZE characters with the NUL).  The table takes it at once,
// so the page, the console and MQTT call the tap as the list does.
void pairedName(char* out, int number);

// Registers an announcing device: its slot when known; else appends it with `name` to
// tap_list.txt and to `t`, whose slot `t.count` takes its address, the name and a fresh meter
// basis and whose count grows by one, and returns the old count; -1 when the table is full or
// the file cannot be appended (then an "ERROR:" line on stderr names the file and the system's
// reason).
int paringZdoDevice(const uint8_t* addr, TapTable& t, const char* name);
// The same over the column array: a new device's address goes to slot `count` (the caller counts
// it), its name in the list is pairedName(count + 1) or `name`.
int paringZdoDevice(const uint8_t* addr, std::span<uint8_t, TAP_IEEE_BYTES> ieee, int count);
int paringZdoDevice(const uint8_t* addr, std::span<uint8_t, TAP_IEEE_BYTES> ieee, int count,
                    const char* name);

// The name of a new tap: the lowest "unknownN" that no tap of `t` bears, so a pairing after a
// removal never names a tap like one still there.
void freePairedName(const TapTable& t, char* out);

// As paringZdoDevice, for the loop, which must not wait for the disk: a new device's line is
// appended and handed to the sync thread, its slot returned at once with `reported` false, and
// its "Pairng:" line comes from pairingSynced once the line is on the disk.  Without the thread
// (`reported` true), as paringZdoDevice.
int paringZdoDeviceLater(const uint8_t* addr, TapTable& t, const char* name, bool& reported);
int paringZdoDeviceLater(const uint8_t* addr, std::span<uint8_t, TAP_IEEE_BYTES> ieee, int count,
                         const char* name, bool& reported);

// The end of a pairing handed to the sync thread: the "Pairng:" line of the new slot; or, when
// its line did not reach the disk (the list is cut back to what it was), the "ERROR:" line and
// the pairing line with index 0.  Whether the tap is paired.
bool pairingSynced(const PairingSync& done);

// The text of why a request of the list was refused or failed.
using TapListWhy = std::array<char, 128>;

// Slot of the registered tap that `id` names: 16 hex digits (either case, with or without "0x")
// are its address, anything else its name; -1 when none.
int tapFind(const TapTable& t, std::string_view id);

// Why `name` cannot be written as a tap's name so that the list reads it back the same and the
// pages and the broker show it as it is, or nullptr when it can: 1..8 printable ASCII
// characters, no blank at either end.
const char* tapNameFault(std::string_view name);

// Renames tap `slot` to `name`: tap_list.txt is rewritten whole (every other line's address,
// name and order kept) and then the table takes the name.  False, with `why` and nothing
// changed, for a bad name, one another tap bears, a list that no longer holds the taps of `t`
// (edited since the start), or a rewrite that failed (then also an "ERROR:" line on stderr).
bool tapListRename(TapTable& t, int slot, std::string_view name, TapListWhy& why);

// Removes tap `slot` from tap_list.txt (rewritten whole) and from the table, whose later taps
// move up one slot.  False, with `why` and nothing changed, as for tapListRename.
bool tapListRemove(TapTable& t, int slot, TapListWhy& why);
