#pragma once
// For the clang 14 fuzz build only: supply std::expected, then the program's own Result header.
#include "expected_fill.h"
#include_next "util/result.h"
