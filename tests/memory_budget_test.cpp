// The memory budget's figures: the cgroup limits read from a folder laid out as /proc and
// /sys/fs/cgroup are, the limit a refusal names, and the watchdog that stops growing work.
#include "memory_budget.h"
#include "memory_limits.h"
#include "memory_watchdog.h"

#include "support/plugin_fixture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

namespace halvarn::test {
namespace {

/// Files of a fixture folder: relative path -> contents.
using Files = std::map<std::string, std::string>;

// Lays the map out under a new temporary folder and returns that folder. An empty map writes
// nothing, so a "self" path below it names a file that does not exist, which is how the case
// without a cgroup file is made.
std::string WriteFixture(const Files& files) {
    const std::string folder = TemporaryFolder("cgroup");
    for (const auto& [path, text] : files) {
        const std::filesystem::path file = std::filesystem::path(folder) / path;
        // A key such as "fs/a/b/memory.max" lies several folders deep, and an output stream
        // creates the file but not its parent folders.
        std::filesystem::create_directories(file.parent_path());
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before anything reads it.
        std::ofstream(file) << text;
    }
    return folder;
}

// One fixture and the answer expected from it. In the first case 400000 bytes are in use, 100000
// of them inactive file cache, so the room under the limit of 1000000 is 1000000 - (400000 -
// 100000) = 700000.
struct CgroupCase {
    const char* what;
    Files files;  // "self" is the process's cgroup file, the rest lie under the mount root "fs"
    bool limited;
    // In bytes, and compared only when limited is true; the cases without a limit put 0 here as a
    // filler.
    uint64_t room;
};

// The largest signed 64-bit number rounded down to a 4096-byte page, which cgroup v1 shows when no
// limit is set. It must be read as "no limit" and not as an enormous room.
const char* const kUnlimitedV1 = "9223372036854771712\n";

class CgroupRoomTest : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupRoomTest, IsTheLeastRoomOfTheCgroupAndItsParents) {
    const CgroupCase& c = GetParam();
    const std::string folder = WriteFixture(c.files);
    uint64_t room = 0;
    EXPECT_EQ(CgroupRoom(folder + "/self", folder + "/fs", room), c.limited) << c.what;
    // Without a limit only the return value is checked; what is then left in room is not part of
    // the contract tested here.
    if (c.limited) {
        EXPECT_EQ(room, c.room) << c.what;
    }
}

// In the v1 case with several controllers, total_inactive_file is the figure that counts: 8000 -
// (3000 - 1000) = 6000, where inactive_file would have given 5005. With both versions limited, v1
// leaves 5000 and v2 leaves 3000, so 3000 wins. Use of 5000 over a limit of 1000 must give 0, as
// the unsigned difference would wrap round to a huge room. The tests are named by index because
// the descriptions hold spaces and punctuation, which gtest does not take in names.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, CgroupRoomTest,
    ::testing::Values(
        CgroupCase{"v2 leaf limit, inactive file cache counts as free",
                   {{"self", "0::/a/b\n"},
                    {"fs/a/b/memory.max", "1000000\n"},
                    {"fs/a/b/memory.current", "400000\n"},
                    {"fs/a/b/memory.stat", "anon 300000\ninactive_file 100000\n"},
                    {"fs/a/memory.max", "max\n"},
                    {"fs/a/memory.current", "900000\n"}},
                   true, 700000},
        CgroupCase{"v2 parent tighter than the leaf",
                   {{"self", "0::/a/b\n"},
                    {"fs/a/b/memory.max", "1000000\n"},
                    {"fs/a/b/memory.current", "100000\n"},
                    {"fs/a/memory.max", "300000\n"},
                    {"fs/a/memory.current", "250000\n"}},
                   true, 50000},
        CgroupCase{"v2 without a limit anywhere",
                   {{"self", "0::/a\n"}, {"fs/a/memory.max", "max\n"}, {"fs/a/memory.current", "5\n"}}, false, 0},
        CgroupCase{"v2 use over the limit leaves no room",
                   {{"self", "0::/a\n"}, {"fs/a/memory.max", "1000\n"}, {"fs/a/memory.current", "5000\n"}}, true, 0},
        CgroupCase{"v2 path of another namespace: the mount root is the process's own cgroup",
                   {{"self", "0::/elsewhere/job\n"}, {"fs/memory.max", "2000\n"}, {"fs/memory.current", "500\n"}},
                   true, 1500},
        CgroupCase{"v1 memory controller among others",
                   {{"self", "5:devices:/\n4:cpu,memory:/job\n0::/\n"},
                    {"fs/memory/job/memory.limit_in_bytes", "8000\n"},
                    {"fs/memory/job/memory.usage_in_bytes", "3000\n"},
                    {"fs/memory/job/memory.stat", "inactive_file 5\ntotal_inactive_file 1000\n"},
                    {"fs/memory/memory.limit_in_bytes", kUnlimitedV1},
                    {"fs/memory/memory.usage_in_bytes", "99999\n"}},
                   true, 6000},
        CgroupCase{"v1 and v2 both limited: the smaller room",
                   {{"self", "4:memory:/job\n0::/job\n"},
                    {"fs/memory/job/memory.limit_in_bytes", "8000\n"},
                    {"fs/memory/job/memory.usage_in_bytes", "3000\n"},
                    {"fs/job/memory.max", "4000\n"},
                    {"fs/job/memory.current", "1000\n"}},
                   true, 3000},
        CgroupCase{"v1 unlimited", {{"self", "4:memory:/\n"}, {"fs/memory/memory.limit_in_bytes", kUnlimitedV1}},
                   false, 0},
        CgroupCase{"no cgroup file", {}, false, 0}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(MemoryBudget, NamesTheLimitItComesFrom) {
    {
        // The inner block bounds the fixed budget's life, so the second reading below is taken
        // with it gone.
        ScopedMemoryBudget budget("12345");
        const MemoryRoom room = CurrentMemoryBudget();
        EXPECT_EQ(room.bytes, 12345u);
        EXPECT_EQ(room.limit, MemoryLimit::Fixed);
    }
    const MemoryRoom room = CurrentMemoryBudget();
    // The real figure depends on the machine running the test, so only the kind of limit can be
    // checked, and only by what it is not.
    EXPECT_NE(room.limit, MemoryLimit::Fixed);
    EXPECT_STREQ(MemoryLimitText(MemoryLimit::AddressSpace), "the address-space limit");
}

TEST(MemoryBudget, HoldsToTheAddressSpaceLimit) {
    // In a child process of its own: the limit stays with the process that sets it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code alone, since an expectation failing there would not
    // reach the parent's results. It leaves by _exit so that the test program's exit handlers do
    // not run a second time.
    if (child == 0) {
        ProcessMemory memory;
        ReadProcessMemory(memory);
        const uint64_t room = uint64_t(1) << 30;
        // The limit is the address space already in use plus 1 GiB. Soft and hard limit are set
        // alike, and an unprivileged process cannot raise a hard limit again.
        const rlimit limit{memory.addressSpace + room, memory.addressSpace + room};
        const bool set = ::setrlimit(RLIMIT_AS, &limit) == 0;
        const MemoryRoom budget = CurrentMemoryBudget();
        ::_exit(set && budget.limit == MemoryLimit::AddressSpace && budget.bytes < room ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status means something only after a normal exit, so WIFEXITED is asked first; a
    // child killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(MemoryWatchdog, FiresOnceTheWorkGrowsPastTheBudget) {
    ScopedMemoryBudget budget(std::to_string(64 << 20));
    // Made after the budget is set and before the 128 MiB are taken, so the first poll sees no
    // growth and the later ones see twice the budget of 64 MiB.
    MemoryWatchdog watchdog;
    EXPECT_FALSE(watchdog.wasInterrupted());
    // 128 MiB touched page by page, polled from several threads as OpenVDB's workers would.
    std::vector<char> grown(size_t(128) << 20);
    for (size_t i = 0; i < grown.size(); i += 4096) grown[i] = 1;
    std::vector<std::thread> workers;
    // Written and read by four threads at once, hence atomic. The first to be told to stop ends
    // the loops of the others too.
    std::atomic<bool> anyInterrupted{false};
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            // Each thread polls at most 2000 times with 50 microseconds between polls, so it waits
            // at least a tenth of a second before giving up.
            for (int i = 0; i < 2000 && !anyInterrupted; ++i) {
                if (watchdog.wasInterrupted()) anyInterrupted = true;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    for (std::thread& worker : workers) worker.join();
    EXPECT_TRUE(anyInterrupted);
    EXPECT_TRUE(watchdog.fired());
}

TEST(MemoryWatchdog, StaysQuietWithinTheBudget) {
    ScopedMemoryBudget budget(std::to_string(512 << 20));
    MemoryWatchdog watchdog;
    std::vector<char> grown(size_t(16) << 20, 1);
    bool interrupted = false;
    for (int i = 0; i < 50; ++i) {
        // The |= still makes the call when the flag is already true, so all 50 polls reach the
        // watchdog.
        interrupted |= watchdog.wasInterrupted();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_FALSE(interrupted);
    EXPECT_FALSE(watchdog.fired());
}

}  // namespace
}  // namespace halvarn::test
