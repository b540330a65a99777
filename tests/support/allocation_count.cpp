#include "allocation_count.h"

#include <stdlib.h>

#include <atomic>
#include <new>

// The replacements pair malloc and free themselves, which GCC cannot see.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<uint64_t> counted{0};
}  // namespace

void *operator new(size_t size) {
    counted.fetch_add(1, std::memory_order_relaxed);
    if (void *p = malloc(size > 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }

namespace plc_test {

uint64_t allocations() { return counted.load(std::memory_order_relaxed); }

}  // namespace plc_test
