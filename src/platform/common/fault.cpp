// Failure injection for tests: one armed fault per kind of call.
#include "platform/platform.h"

#include <atomic>

namespace {

struct Fault {
    std::atomic<int64_t> remaining{-1};  // calls to let through; -1 = disarmed
    std::atomic<uint32_t> error{0};
};

Fault g_faults[OS_FAULT_COUNT];

}  // namespace

void OsInjectFault(OsFaultPoint point, uint32_t skip, uint32_t error)
{
    if (point < 0 || point >= OS_FAULT_COUNT) return;
    g_faults[point].error.store(error);
    g_faults[point].remaining.store(static_cast<int64_t>(skip));
}

void OsClearFaults()
{
    for (Fault &f : g_faults) f.remaining.store(-1);
}

bool OsFaultHit(OsFaultPoint point, uint32_t *error)
{
    Fault &f = g_faults[point];
    int64_t left = f.remaining.load();
    while (left >= 0) {
        // Each call takes one step of the countdown; the one that finds 0 fails.
        if (f.remaining.compare_exchange_weak(left, left - 1)) {
            if (left != 0) return false;
            if (error) *error = f.error.load();
            return true;
        }
    }
    return false;
}
