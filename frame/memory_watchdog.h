// The watchdog that stops a node's work before it takes more memory than the budget allows.
#pragma once

#include <xsi/xsi.h>

#include <openvdb/util/NullInterrupter.h>

#include <atomic>
#include <cstdint>

namespace halvarn {

/// An OpenVDB interrupter that answers "interrupted" once the process has grown by more than the
/// memory budget taken when the watchdog was made. Hand it to every OpenVDB tool that takes an
/// interrupter (as `openvdb::util::NullInterrupter*` or `&`, so the tools keep their default
/// template argument) and poll `wasInterrupted()` in the node's own long loops. Safe to call
/// from every worker thread at once; it samples the process's memory at most every couple of
/// milliseconds, so a call costs a clock read.
///
/// An interrupted tool returns early with a partial result: drop it and call `Refused(prefix)`,
/// which logs the one error line, then leave the record's grid and stamp as they were.
class MemoryWatchdog : public openvdb::util::NullInterrupter {
public:
    MemoryWatchdog();

    bool wasInterrupted(int percent = -1) override;

    /// True once the work passed the budget (no new sample is taken).
    bool fired() const { return mFired.load(std::memory_order_relaxed); }

    /// When the watchdog fired: logs "<prefix>Not enough memory: the work passed the memory
    /// budget of N bytes" at error severity (once per watchdog) and returns true.
    bool Refused(const XSI::CString& prefix);

    /// The budget the work's growth is held to, in bytes.
    uint64_t budget() const { return mBudget; }

private:
    bool Sample();

    uint64_t mBudget;            // bytes the work may add
    bool mWatchAddressSpace;     // the address-space limit binds: watch the address space too
    uint64_t mStartResident;     // bytes resident when the work began
    uint64_t mStartAddressSpace; // bytes of address space when the work began
    std::atomic<int64_t> mNextSample{0};  // steady-clock nanoseconds of the next sample
    std::atomic<bool> mFired{false};
    std::atomic<bool> mReported{false};
};

}  // namespace halvarn
