#include "memory_budget.h"

#include "grid_types.h"
#include "node_frame.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace halvarn {
namespace {

/// Kept free of any estimate: the host, the log and what the estimate does not see need room.
constexpr uint64_t kMarginBytes = uint64_t(256) << 20;

/// The fixed budget of HALVARN_MEMORY_BUDGET, or false when it is unset or not a number of
/// bytes (digits only: strtoull would also take a sign or blanks, and wrap "-1" round).
bool FixedBudget(uint64_t& budget) {
    const char* text = std::getenv("HALVARN_MEMORY_BUDGET");
    if (!text || !*text || std::strspn(text, "0123456789") != std::strlen(text)) return false;
    errno = 0;
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    if (errno != 0) return false;
    budget = value;
    return true;
}

CString ByteText(double bytes) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.0f", bytes);
    return CString(text);
}

}  // namespace

MemoryRoom CurrentMemoryBudget() {
    MemoryRoom budget;
    if (FixedBudget(budget.bytes)) {
        budget.limit = MemoryLimit::Fixed;
        return budget;
    }
    // Without any figure nothing can be judged, so nothing is refused.
    budget = SmallestMemoryRoom();
    if (budget.limit == MemoryLimit::Unknown) return budget;
    const uint64_t margin = std::max(kMarginBytes, budget.bytes / 10);
    budget.bytes = budget.bytes > margin ? budget.bytes - margin : 0;
    return budget;
}

uint64_t MemoryBudget() { return CurrentMemoryBudget().bytes; }

bool FitsMemoryBudget(double estimatedBytes, const CString& prefix, siSeverityType severity) {
    const MemoryRoom budget = CurrentMemoryBudget();
    if (estimatedBytes >= 0 && estimatedBytes <= double(budget.bytes)) return true;
    LogMessage(prefix + L"Not enough memory: the work needs about " + ByteText(estimatedBytes) +
                   L" bytes, the memory budget is " + ByteText(double(budget.bytes)) + L" bytes (" +
                   CString(MemoryLimitText(budget.limit)) + L")",
               severity);
    return false;
}

bool RefusedWork::Fits(double estimatedBytes, const CString& prefix) {
    const bool fits = FitsMemoryBudget(estimatedBytes, prefix);
    bytes = fits ? 0.0 : estimatedBytes;
    return fits;
}

bool RefusedWork::HasRoomNow() const { return bytes > 0.0 && bytes <= double(MemoryBudget()); }

double LeafVoxelBytes(double voxels, size_t valueSize) {
    // A leaf holds 512 values and two 64-byte masks; its parents add a few percent.
    return voxels * (double(valueSize) + 0.3);
}

double NarrowBandBytes(double surfaceVoxels, double halfWidth, size_t valueSize) {
    // The leaves that cut a band hold about twice the band's voxels.
    return 2.0 * LeafVoxelBytes(surfaceVoxels * 2.0 * std::max(halfWidth, 1.0), valueSize);
}

double GridCopyBytes(const openvdb::GridBase& grid) {
    double bytes = 0.0;
    // One thread: the walk is short beside the copy it judges, and threads would cost more.
    const bool typed = grid.apply<VDBGridTypes>(
        [&](const auto& g) { bytes = double(openvdb::tools::memUsage(g.tree(), /*threaded=*/false)); });
    if (!typed) bytes = double(grid.memUsage());
    // memUsage counts a string's object, not the text it holds elsewhere.
    if (const auto* strings = dynamic_cast<const StringGrid*>(&grid)) {
        for (auto it = strings->tree().cbeginValueAll(); it; ++it) bytes += HeapBytes(*it);  // voxels and tiles
    }
    return bytes;
}


}  // namespace halvarn
