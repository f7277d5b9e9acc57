// The general XBee ZB layer in one header, for programs that want every public function: the
// shared types (xbee/types.h) and every area's header.  Inside the layer each header includes
// only what lies beneath it.  A program that uses the fixed names of the layer's state
// (PACKET_ID, CACHE_COUNTER, xbee_com_path, ...) includes xbee/compat.h, which includes this.
#pragma once

#include "xbee/frame_layout.h"
#include "xbee/link/frame_rx.h"
#include "xbee/link/frame_tx.h"
#include "xbee/link/link.h"
#include "xbee/link/transaction.h"
#include "xbee/module/at_command.h"
#include "xbee/module/join.h"
#include "xbee/module/settings.h"
#include "xbee/module/startup.h"
#include "xbee/port/bytes.h"
#include "xbee/port/clock.h"
#include "xbee/port/deadline.h"
#include "xbee/port/keyboard.h"
#include "xbee/port/lcd.h"
#include "xbee/port/serial.h"
#include "xbee/port/wait.h"
#include "xbee/receive/dispatch.h"
#include "xbee/remote_io/gpio.h"
#include "xbee/remote_io/i2c.h"
#include "xbee/remote_io/uart.h"
#include "xbee/types.h"
