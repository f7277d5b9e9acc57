// Remote digital and analogue I/O.
#pragma once

#include <cstdint>

#include "xbee/link/link.h"

struct RxResult;

int xbee_batt(const uint8_t* address);  // supply voltage in mV, or -1
int xbee_batt(XbeeLink& link, const uint8_t* address);
uint8_t xbee_batt_force(const uint8_t* address);  // frame id sent, or 0
uint8_t xbee_batt_force(XbeeLink& link, const uint8_t* address);
int xbee_gpio_config(const uint8_t* address, uint8_t port, uint8_t type);  // device type or -1
int xbee_gpio_config(XbeeLink& link, const uint8_t* address, uint8_t port, uint8_t type);
int xbee_gpio_init(const uint8_t* address);  // device type or -1
int xbee_gpio_init(XbeeLink& link, const uint8_t* address);
uint8_t xbee_gpo(const uint8_t* address, uint8_t port, uint8_t value);  // frame id sent, or 0
uint8_t xbee_gpo(XbeeLink& link, const uint8_t* address, uint8_t port, uint8_t value);
int xbee_gpi(const uint8_t* address, uint8_t port);  // 0/1, low digital byte for 255, or -1
int xbee_gpi(XbeeLink& link, const uint8_t* address, uint8_t port);
unsigned xbee_adc(const uint8_t* address, uint8_t port);  // 16-bit reading or 65535
unsigned xbee_adc(XbeeLink& link, const uint8_t* address, uint8_t port);
uint8_t xbee_force(const uint8_t* address);  // frame id sent, or 0
uint8_t xbee_force(XbeeLink& link, const uint8_t* address);
float xbee_sensor_result(const RxResult* result, uint8_t type);  // converted value or -1.0
float xbee_sensor_result(XbeeLink& link, const RxResult* result, uint8_t type);
uint8_t xbee_adc_count(uint8_t mask);  // bits set among AD1..AD3
