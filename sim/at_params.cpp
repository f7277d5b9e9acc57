/*
 * Keeps the AT parameters as constant rows and the rules for writing them. The lookup gives a row,
 * the check judges the bytes against it, and the stored form is then built from the same row. That
 * order matters, since the last step relies on the length limit the check enforces.
 */
#include "sim/at_params.h"

namespace {

constexpr uint8_t kBoth = kSimAtLocal | kSimAtRemote;
constexpr SimAtAccess kRW = SimAtAccess::read_write;
constexpr SimAtAccess kRO = SimAtAccess::read_only;
constexpr SimAtAccess kWO = SimAtAccess::write_only;

constexpr SimAtParam kParams[] = {
    // Addressing and identity.
    {"SH", 4, kRO, 0, kBoth},
    {"SL", 4, kRO, 0, kBoth},
    {"MY", 2, kRO, 0, kSimAtRemote},
    {"DH", 4, kRW, 0, kBoth},
    {"DL", 4, kRW, 0, kBoth},
    {"DD", 4, kRW, 0, kBoth},
    {"VR", 2, kRO, 0, kBoth},
    {"%V", 2, kRO, 0, kSimAtRemote},
    // Serial interface.
    {"AP", 1, kRW, 2, kSimAtLocal},
    {"AO", 1, kRW, 3, kSimAtLocal},
    // Network.
    {"NJ", 1, kRW, 255, kBoth},
    {"ZS", 1, kRW, 2, kSimAtLocal},
    {"AI", 1, kRO, 0, kBoth},
    {"NC", 1, kRO, 0, kBoth},
    {"OP", 8, kRO, 0, kSimAtLocal},
    {"OI", 2, kRO, 0, kSimAtLocal},
    {"CB", 1, kWO, 4, kSimAtLocal},
    // Security.
    {"EE", 1, kRW, 1, kSimAtLocal},
    {"KY", 16, kWO, 0, kSimAtLocal},
    {"NK", 16, kWO, 0, kSimAtLocal},
    // Sleep.
    {"SM", 1, kRW, 5, kSimAtRemote},
    {"SP", 2, kRW, 0, kBoth},
    {"ST", 2, kRW, 0, kSimAtRemote},
    // Pins and samples: pin functions 0..5.
    {"D0", 1, kRW, 5, kSimAtRemote},
    {"D1", 1, kRW, 5, kSimAtRemote},
    {"D2", 1, kRW, 5, kSimAtRemote},
    {"D3", 1, kRW, 5, kSimAtRemote},
    {"D4", 1, kRW, 5, kSimAtRemote},
    {"D5", 1, kRW, 5, kSimAtRemote},
    {"D6", 1, kRW, 5, kSimAtRemote},
    {"D7", 1, kRW, 5, kSimAtRemote},
    {"P0", 1, kRW, 5, kBoth},
    {"P1", 1, kRW, 5, kSimAtRemote},
    {"P2", 1, kRW, 5, kSimAtRemote},
    {"IC", 2, kRW, 0, kSimAtRemote},
    {"IR", 2, kRW, 0, kSimAtRemote},
};

}  // namespace

const SimAtParam* sim_at_param(std::string_view name, uint8_t where) {
  // The masks only need to overlap: MY, a remote-only row, is found for kSimAtRemote and gives
  // nullptr for kSimAtLocal.
  for (const SimAtParam& p : kParams)
    if (p.name == name && (p.where & where) != 0) return &p;
  return nullptr;
}

uint8_t sim_at_check(const SimAtParam& p, std::span<const uint8_t> param) {
  if (p.access == SimAtAccess::read_only || param.size() > p.size) return kSimAtBadParam;
  // The empty test guards param[0]. AP with its max of 2 takes 2 and refuses 3.
  if (p.size == 1 && p.max != 0 && !param.empty() && param[0] > p.max) return kSimAtBadParam;
  return kSimAtOk;
}

SimBytes sim_at_value(const SimAtParam& p, std::span<const uint8_t> param) {
  SimBytes value(param.begin(), param.end());
  // Leading zeros fill the value up: SP, two bytes long, given 20 stores 00 20. A param longer
  // than p.size would wrap the unsigned count, so sim_at_check must have passed first.
  if (p.access != SimAtAccess::write_only) value.insert(value.begin(), p.size - param.size(), 0);
  return value;
}
