// Graphs whose parameters or inputs ask for more memory than the process may take, each run by
// the host program in a process of its own under a 3 GB address-space limit with the default
// budget: the host ends normally, the refusal is one error line, and the node keeps its grid and
// its stamp (downstream nodes see no new result). The cases are the files of tests/memory_guard/:
//   {"graph": {a graph file}, "lines": {"start of an output line": how many lines start so}}
#include "support/plugin_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace halvarn::test {
namespace {

constexpr uint64_t kAddressSpaceKibibytes = 3'000'000;

std::vector<std::string> CaseFiles() {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(HALVARN_SOURCE_DIR) + "/tests/memory_guard"))
        if (entry.path().extension() == ".json") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

int CountLinesStartingWith(const std::string& output, const std::string& start) {
    std::istringstream lines(output);
    int count = 0;
    for (std::string line; std::getline(lines, line);) count += line.rfind(start, 0) == 0;
    return count;
}

class MemoryGuard : public ::testing::TestWithParam<std::string> {};

TEST_P(MemoryGuard, RefusesCleanlyUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
    const nlohmann::ordered_json testCase = nlohmann::ordered_json::parse(std::ifstream(GetParam()));
    const std::string folder = TemporaryFolder("memory-guard");
    nlohmann::ordered_json graph = testCase["graph"];
    graph["host"]["projectPath"] = folder;
    const std::string graphFile = folder + "/graph.json";
    std::ofstream(graphFile) << graph.dump(2);

    const HostRun run = RunHostProgram({"run", graphFile}, kAddressSpaceKibibytes);
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    for (const auto& [start, count] : testCase["lines"].items())
        EXPECT_EQ(CountLinesStartingWith(run.out, start), count.get<int>()) << start << "\n" << run.out << run.err;
}

std::string CaseName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = std::filesystem::path(info.param).stem().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoryGuard, ::testing::ValuesIn(CaseFiles()), CaseName);

}  // namespace
}  // namespace halvarn::test
