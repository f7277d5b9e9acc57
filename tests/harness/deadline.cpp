/*
 * Converts both counts to double before dividing, which keeps the fraction.
 */
#include "harness/deadline.h"

double mono_s() {
  return static_cast<double>(mono_ns()) / static_cast<double>(NS_PER_S);
}
