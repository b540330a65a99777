// Every allocation through operator new in a program that links
// allocation_count.cpp is counted, so that a test or a benchmark can show
// how many a stretch of work made.
#pragma once

#include <stdint.h>

namespace plc_test {

// Allocations so far, from any thread.
uint64_t allocations();

}  // namespace plc_test
