// What the system lets the process still take: the figures the memory budget is made of.
#pragma once

#include <cstdint>
#include <string>

namespace halvarn {

/// Where a memory budget came from.
enum class MemoryLimit { Unknown, Fixed, Available, AddressSpace, Cgroup };

/// The words a log line names the limit with ("the memory available", ...).
const char* MemoryLimitText(MemoryLimit limit);

/// Bytes the process may still take under one limit.
struct MemoryRoom {
    uint64_t bytes = UINT64_MAX;
    MemoryLimit limit = MemoryLimit::Unknown;
};

/// The process's own use now, in bytes: what is resident and its whole address space.
struct ProcessMemory {
    uint64_t resident = 0;
    uint64_t addressSpace = 0;
};
/// Reads /proc/self/statm; false when it cannot be read.
bool ReadProcessMemory(ProcessMemory& memory);

/// MemAvailable of /proc/meminfo; false when it cannot be read.
bool AvailableMemory(uint64_t& bytes);

/// The address-space limit (RLIMIT_AS) less the address space the process holds now; false when
/// there is no limit or the use cannot be read.
bool AddressSpaceRoom(uint64_t& bytes);

/// The room left under the memory limits of the process's cgroup and of every cgroup above it,
/// the smallest of them (cgroup v2 `memory.max` less `memory.current`; v1
/// `memory.limit_in_bytes` less `memory.usage_in_bytes`; reclaimable file cache counts as free).
/// `selfCgroupFile` is the process's /proc/self/cgroup, `mountRoot` the folder the cgroup file
/// systems are mounted under (v2 there, v1 in its `memory` folder). False when no limit applies.
bool CgroupRoom(const std::string& selfCgroupFile, const std::string& mountRoot, uint64_t& bytes);

/// The smallest room of the limits that apply now: the memory available, the address-space
/// limit and the cgroup's; Unknown when none can be read.
MemoryRoom SmallestMemoryRoom();

}  // namespace halvarn
