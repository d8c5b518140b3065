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

/// MemAvailable from /proc/meminfo in bytes, or false when it cannot be read.
bool AvailableMemory(uint64_t& bytes) {
    std::FILE* file = std::fopen("/proc/meminfo", "r");
    if (!file) return false;
    char line[256];
    unsigned long long kibibytes = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof(line), file))
        found = std::sscanf(line, "MemAvailable: %llu kB", &kibibytes) == 1;
    std::fclose(file);
    bytes = uint64_t(kibibytes) * 1024;
    return found;
}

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

uint64_t MemoryBudget() {
    uint64_t budget = 0;
    if (FixedBudget(budget)) return budget;
    uint64_t available = 0;
    // Without the system's figure nothing can be judged, so nothing is refused.
    if (!AvailableMemory(available)) return std::numeric_limits<uint64_t>::max();
    const uint64_t margin = std::max(kMarginBytes, available / 10);
    return available > margin ? available - margin : 0;
}

bool FitsMemoryBudget(double estimatedBytes, const CString& prefix, siSeverityType severity) {
    const uint64_t budget = MemoryBudget();
    if (estimatedBytes >= 0 && estimatedBytes <= double(budget)) return true;
    LogMessage(prefix + L"Not enough memory: the work needs about " + ByteText(estimatedBytes) +
                   L" bytes, the memory budget is " + ByteText(double(budget)) + L" bytes",
               severity);
    return false;
}

double LeafVoxelBytes(double voxels, size_t valueSize) {
    // A leaf holds 512 values and two 64-byte masks; its parents add a few percent.
    return voxels * (double(valueSize) + 0.3);
}

double NarrowBandBytes(double surfaceVoxels, double halfWidth, size_t valueSize) {
    // The leaves that cut a band hold about twice the band's voxels.
    return 2.0 * LeafVoxelBytes(surfaceVoxels * 2.0 * std::max(halfWidth, 1.0), valueSize);
}

double GridCopyBytes(const openvdb::GridBase& grid) {
    double bytes = double(grid.memUsage());
    // memUsage counts a string's object, not the text it holds elsewhere.
    if (const auto* strings = dynamic_cast<const StringGrid*>(&grid)) {
        for (auto it = strings->tree().cbeginValueAll(); it; ++it) bytes += HeapBytes(*it);  // voxels and tiles
    }
    return bytes;
}


}  // namespace halvarn
