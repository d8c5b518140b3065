#include "memory_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

namespace halvarn {
namespace {

/// A cgroup v1 limit this large means "no limit" (the kernel's page-rounded LLONG_MAX).
constexpr uint64_t kNoCgroupLimit = uint64_t(1) << 60;

/// The first line of a small file, or false when it cannot be read.
bool ReadFirstLine(const std::string& path, std::string& line) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return false;
    char text[64];
    const bool read = std::fgets(text, sizeof(text), file) != nullptr;
    std::fclose(file);
    if (read) line.assign(text, std::strcspn(text, "\n"));
    return read;
}

/// A file holding one decimal number of bytes ("max" and anything else give false).
bool ReadBytesFile(const std::string& path, uint64_t& bytes) {
    std::string line;
    if (!ReadFirstLine(path, line) || line.empty() || std::strspn(line.c_str(), "0123456789") != line.size())
        return false;
    errno = 0;
    bytes = std::strtoull(line.c_str(), nullptr, 10);
    return errno == 0;
}

/// The value of `key` in a cgroup's memory.stat, or 0.
uint64_t StatField(const std::string& statPath, const std::string& key) {
    std::FILE* file = std::fopen(statPath.c_str(), "r");
    if (!file) return 0;
    char line[256];
    unsigned long long value = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof(line), file)) {
        const size_t nameLength = std::strcspn(line, " ");
        found = nameLength == key.size() && key.compare(0, nameLength, line, nameLength) == 0 &&
                std::sscanf(line + nameLength, " %llu", &value) == 1;
    }
    std::fclose(file);
    return found ? uint64_t(value) : 0;
}

/// The cgroup path of the v2 hierarchy ("0::/a/b") or of the v1 memory controller
/// ("4:memory:/a/b") in /proc/self/cgroup.
bool CgroupPath(const std::string& selfCgroupFile, bool v2, std::string& path) {
    std::ifstream file(selfCgroupFile);
    std::string line;
    while (std::getline(file, line)) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        bool match = v2 ? (line.compare(0, first, "0") == 0 && controllers.empty()) : false;
        if (!v2) {
            std::stringstream list(controllers);
            std::string name;
            while (std::getline(list, name, ','))
                if (name == "memory") match = true;
        }
        if (match) {
            path = line.substr(second + 1);
            return true;
        }
    }
    return false;
}

/// The folders from the process's cgroup up to the hierarchy's root. A path that is not visible
/// in this mount namespace (a container sees its own cgroup as the root) gives the root alone.
std::vector<std::string> CgroupFolders(const std::string& root, std::string path, const char* probeFile) {
    std::vector<std::string> folders;
    while (!path.empty() && path != "/") {
        if (std::ifstream(root + path + "/" + probeFile)) folders.push_back(root + path);
        path = path.substr(0, path.find_last_of('/'));
    }
    folders.push_back(root);
    return folders;
}

/// The least room over the folders: limit less use, the use without the inactive file cache.
bool LeastRoom(const std::vector<std::string>& folders, const char* limitFile, const char* usageFile,
               const char* inactiveKey, uint64_t& bytes) {
    bool limited = false;
    for (const std::string& folder : folders) {
        uint64_t limit = 0, usage = 0;
        if (!ReadBytesFile(folder + "/" + limitFile, limit) || limit >= kNoCgroupLimit) continue;
        if (!ReadBytesFile(folder + "/" + usageFile, usage)) usage = limit;  // unreadable: no room
        const uint64_t inactive = StatField(folder + "/memory.stat", inactiveKey);
        usage = usage > inactive ? usage - inactive : 0;
        const uint64_t room = limit > usage ? limit - usage : 0;
        if (!limited || room < bytes) bytes = room;
        limited = true;
    }
    return limited;
}

}  // namespace

const char* MemoryLimitText(MemoryLimit limit) {
    switch (limit) {
    case MemoryLimit::Fixed: return "HALVARN_MEMORY_BUDGET";
    case MemoryLimit::Available: return "the memory available";
    case MemoryLimit::AddressSpace: return "the address-space limit";
    case MemoryLimit::Cgroup: return "the cgroup's memory limit";
    case MemoryLimit::Unknown: break;
    }
    return "no known limit";
}

bool ReadProcessMemory(ProcessMemory& memory) {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file) return false;
    unsigned long long sizePages = 0, residentPages = 0;
    const bool read = std::fscanf(file, "%llu %llu", &sizePages, &residentPages) == 2;
    std::fclose(file);
    const uint64_t pageBytes = uint64_t(sysconf(_SC_PAGESIZE));
    memory.addressSpace = sizePages * pageBytes;
    memory.resident = residentPages * pageBytes;
    return read;
}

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

bool AddressSpaceRoom(uint64_t& bytes) {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    ProcessMemory memory;
    if (!ReadProcessMemory(memory)) return false;
    bytes = limit.rlim_cur > memory.addressSpace ? limit.rlim_cur - memory.addressSpace : 0;
    return true;
}

namespace {

/// The cgroup folders of both hierarchies, found once per cgroup file and mount root: a process
/// does not move between cgroups while it runs, and finding them costs most of a reading.
struct CgroupFolderLists {
    std::vector<std::string> v2, v1;
};

const CgroupFolderLists& FoldersOf(const std::string& selfCgroupFile, const std::string& mountRoot) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, CgroupFolderLists> found;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto key = std::make_pair(selfCgroupFile, mountRoot);
    auto known = found.find(key);
    if (known != found.end()) return known->second;
    CgroupFolderLists lists;
    std::string path;
    if (CgroupPath(selfCgroupFile, true, path)) lists.v2 = CgroupFolders(mountRoot, path, "memory.max");
    if (CgroupPath(selfCgroupFile, false, path))
        lists.v1 = CgroupFolders(mountRoot + "/memory", path, "memory.limit_in_bytes");
    return found.emplace(key, std::move(lists)).first->second;
}

}  // namespace

bool CgroupRoom(const std::string& selfCgroupFile, const std::string& mountRoot, uint64_t& bytes) {
    const CgroupFolderLists& folders = FoldersOf(selfCgroupFile, mountRoot);
    uint64_t v1Room = 0, v2Room = 0;
    const bool v2 = LeastRoom(folders.v2, "memory.max", "memory.current", "inactive_file", v2Room);
    const bool v1 = LeastRoom(folders.v1, "memory.limit_in_bytes", "memory.usage_in_bytes",
                              "total_inactive_file", v1Room);
    if (!v1 && !v2) return false;
    bytes = v1 && v2 ? std::min(v1Room, v2Room) : (v1 ? v1Room : v2Room);
    return true;
}

MemoryRoom SmallestMemoryRoom() {
    MemoryRoom smallest;
    const auto consider = [&](uint64_t bytes, MemoryLimit limit) {
        if (smallest.limit == MemoryLimit::Unknown || bytes < smallest.bytes) smallest = {bytes, limit};
    };
    uint64_t bytes = 0;
    if (AvailableMemory(bytes)) consider(bytes, MemoryLimit::Available);
    if (AddressSpaceRoom(bytes)) consider(bytes, MemoryLimit::AddressSpace);
    if (CgroupRoom("/proc/self/cgroup", "/sys/fs/cgroup", bytes)) consider(bytes, MemoryLimit::Cgroup);
    return smallest;
}

}  // namespace halvarn
