// The capture loop: waits for traced ids, follows new ones, shows completed
// reads and writes. Ends only by SIGINT (or a failed duplicate buffer).
#pragma once

#include "options.h"

[[noreturn]] void capture_loop(const Options &opt);
