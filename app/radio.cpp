#include "app/radio.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>

#include "app/timestamp.h"

namespace {

constexpr uint32_t SETTLE_MS = 3000;     // after storing settings, frames go to the cache
constexpr int32_t LINK_RETRY_MS = 6000;  // the link's own pace of reopening a gone port

}  // namespace

uint32_t initXBeePort(uint8_t port) {
  printDate();
  if (xbee_link_path(xbee_default_link)[0] != '\0') {
    std::printf("Initialize XBee Port %s\n", xbee_link_path(xbee_default_link));
  } else {
    std::printf("Initialize XBee Port %d\n", port);
  }
  if (xbee_init(port) == 0) return 0;
  // A stop asked for during start-up ends it at the next step rather than after all of it.
  if (kbd_stopping()) return 0;
  xbee_atnj(0);
  // API options 1: data arrives as explicit receive frames carrying endpoints and cluster.
  local_at("ATAO01");
  local_at("ATZS02");
  local_at("ATWR");
  if (kbd_stopping()) return 0;
  return xbee_delay(SETTLE_MS);
}

uint32_t xbeeMode() {
  local_at("ATAO00");
  local_at("ATZS00");
  local_at("ATWR");
  return xbee_delay(SETTLE_MS);
}

uint8_t local_at(const char* text) {
  return xbee_at(text);
}

uint8_t remote_at(const uint8_t* addr, const char* text) {
  return xbee_rat(addr, text);
}

bool devicePresent() {
  std::array<char, XBEE_PATH_MAX> name{};
  if (xbee_link_path(xbee_default_link)[0] != '\0') {
    std::snprintf(name.data(), name.size(), "%s", xbee_link_path(xbee_default_link));
  } else {
    std::snprintf(name.data(), name.size(), "%s%d", xbee_tty_prefix,
                  xbee_link_line(xbee_default_link).com - 1);
  }
  struct stat info {};
  return stat(name.data(), &info) == 0 && S_ISCHR(info.st_mode);
}

void lineHungUp() {
  if (!xbee_link_down()) xbee_link_set_down(true);
}

bool linkStepBack(bool& deviceGone) {
  if (!xbee_link_down()) return false;
  const bool present = devicePresent();
  if (present && deviceGone) xbee_link_set_down(true);  // plugged in again: try now
  deviceGone = !present;
  return xbee_link_recover() != 0 && kbd_stop == 0;
}

void portCloseForSetup() {
  xbee_link_close(xbee_default_link);
}

void portRetryLater() {
  xbee_link_close(xbee_default_link);
  xbee_link_set_down(true);
  xbee_link_set_retry(xbee_default_link, xbee_link_now(xbee_default_link) + LINK_RETRY_MS);
}
