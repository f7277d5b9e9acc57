// The line and file helpers of the harness under the name the tests have long included.
#pragma once

#include "harness/files.h"
#include "harness/pty.h"
