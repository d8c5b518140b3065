#include "memory_watchdog.h"

#include "memory_budget.h"
#include "memory_limits.h"
#include "node_frame.h"

#include <chrono>
#include <cstdio>

namespace halvarn {
namespace {

/// How often the process's memory is read: often enough that the work cannot grow by much
/// between two samples, seldom enough that reading it costs nothing measurable.
constexpr int64_t kSampleIntervalNanoseconds = 2'000'000;

int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t Growth(uint64_t now, uint64_t start) { return now > start ? now - start : 0; }

}  // namespace

MemoryWatchdog::MemoryWatchdog() {
    const MemoryRoom budget = CurrentMemoryBudget();
    mBudget = budget.bytes;
    mWatchAddressSpace = budget.limit == MemoryLimit::AddressSpace;
    ProcessMemory memory;
    ReadProcessMemory(memory);
    mStartResident = memory.resident;
    mStartAddressSpace = memory.addressSpace;
}

bool MemoryWatchdog::wasInterrupted(int) {
    if (fired()) return true;
    const int64_t now = SteadyNanoseconds();
    int64_t next = mNextSample.load(std::memory_order_relaxed);
    // One thread at a time takes the sample; the others go on at once.
    if (now < next || !mNextSample.compare_exchange_strong(next, now + kSampleIntervalNanoseconds,
                                                           std::memory_order_relaxed))
        return false;
    return Sample();
}

bool MemoryWatchdog::Sample() {
    ProcessMemory memory;
    if (!ReadProcessMemory(memory)) return false;
    const uint64_t growth = mWatchAddressSpace ? Growth(memory.addressSpace, mStartAddressSpace)
                                               : Growth(memory.resident, mStartResident);
    if (growth > mBudget) mFired.store(true, std::memory_order_relaxed);
    return fired();
}

bool MemoryWatchdog::Refused(const CString& prefix) {
    if (!fired()) return false;
    if (!mReported.exchange(true)) {
        char budget[32];
        std::snprintf(budget, sizeof(budget), "%llu", static_cast<unsigned long long>(mBudget));
        LogMessage(prefix + L"Not enough memory: the work passed the memory budget of " + CString(budget) + L" bytes",
                   siErrorMsg);
    }
    return true;
}

}  // namespace halvarn
