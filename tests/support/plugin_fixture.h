// What the plug-in tests share: a host runtime with the plug-in loaded, the records behind
// grid outputs, the log, and runs of the host program.
#pragma once

#include "grid_cache.h"
#include "host/runtime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halvarn::test {

using host::LogLine;
using host::Runtime;

/// A runtime with libBrisaline loaded; the log of loading is dropped.
std::unique_ptr<Runtime> LoadedRuntime(host::Settings settings = {});

/// The record a grid output refers to (null when the output holds no address).
VDBGridCache* RecordAt(const Runtime& runtime, const std::string& output);

/// The grid of the record a grid output refers to (null when none).
openvdb::GridBase::Ptr GridAt(const Runtime& runtime, const std::string& output);

/// Gives the record behind a grid output another grid and a new stamp, as a rebuild would, so
/// that a node downstream works on a grid the test made; the log of the pull is dropped.
void ReplaceGridAt(Runtime& runtime, const std::string& output, openvdb::GridBase::Ptr grid);

/// Each line as "SEVERITY : text".
std::vector<std::string> Lines(const std::vector<LogLine>& log);
bool HasLine(const std::vector<LogLine>& log, int severity, const std::string& text);
/// How many lines start with the given text.
int CountStartingWith(const std::vector<LogLine>& log, const std::string& prefix);

struct HostRun {
    int exitCode = -1;
    std::string out, err;
};
/// Runs build/bin/halvarn-host with the given arguments (shell-quoted here), under an
/// address-space limit (ulimit -v, KiB) when one is given.
HostRun RunHostProgram(const std::vector<std::string>& arguments, uint64_t addressSpaceKibibytes = 0);

/// The bytes of a file (empty when it cannot be read), and a file made of the given bytes.
std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);

/// A fresh empty folder under the system's temporary folder.
std::string TemporaryFolder(const std::string& name);

/// A graph file of examples/ with its meshes read from examples/ and its project path and mesh
/// outputs moved into the folder.
nlohmann::ordered_json ExampleGraphIn(const std::string& fileName, const std::string& folder);

/// Sets HALVARN_MEMORY_BUDGET (bytes) for its lifetime, so that work over it is refused without
/// allocating anything large; then gives the variable back its earlier value, or none.
class ScopedMemoryBudget {
public:
    explicit ScopedMemoryBudget(const std::string& bytes);
    ~ScopedMemoryBudget();
    ScopedMemoryBudget(const ScopedMemoryBudget&) = delete;
    ScopedMemoryBudget& operator=(const ScopedMemoryBudget&) = delete;

private:
    bool wasSet = false;
    std::string earlier;
};

/// Whether the line is the memory budget's refusal in the prefix, naming the given budget.
bool IsBudgetRefusal(const LogLine& line, const std::string& prefix, const std::string& budget);

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override { runtime = LoadedRuntime(); }
    std::unique_ptr<Runtime> runtime;
};

}  // namespace halvarn::test
