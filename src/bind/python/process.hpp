#pragma once
#include "bind/pch.hpp"

namespace tovarin::bind {

// Ends the process at once with status 1, after flushing sys.stdout and
// sys.stderr (either may be None). Never SystemExit: a guard would catch it.
[[noreturn]] void end_process();

}  // namespace tovarin::bind
