// The child process of the harness under the name the tests have long included.
#pragma once

#include "harness/process.h"
