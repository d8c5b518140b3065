/*
 * Tests use these helpers to drive the plug-in in two ways: inside the process, through a runtime
 * whose output records they read or overwrite directly, or as a separate host program whose exit
 * code and output streams come back as a HostRun. The rest supports both: searching log lines,
 * setting the memory budget for a scope, and moving files through fresh temporary folders. TakeLog
 * is called after setup steps, so a test's next look at the log starts after them.
 */
#include "plugin_fixture.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace halvarn::test {

std::unique_ptr<Runtime> LoadedRuntime(host::Settings settings) {
    auto runtime = std::make_unique<Runtime>(settings);
    runtime->LoadPlugin(BRISALINE_PATH);
    runtime->TakeLog();
    return runtime;
}

VDBGridCache* RecordAt(const Runtime& runtime, const std::string& output) {
    return static_cast<VDBGridCache*>(runtime.OutputAddress(output));
}

openvdb::GridBase::Ptr GridAt(const Runtime& runtime, const std::string& output) {
    VDBGridCache* record = RecordAt(runtime, output);
    return record ? record->grid : nullptr;
}

// The pull comes first so that the node has filled its record before the grid is swapped. The
// stamp jumps by 1000, so a consumer that remembers the earlier stamp sees a different one.
void ReplaceGridAt(Runtime& runtime, const std::string& output, openvdb::GridBase::Ptr grid) {
    runtime.Pull({output});
    VDBGridCache* record = RecordAt(runtime, output);
    record->grid = grid;
    record->stamp += 1000;
    runtime.TakeLog();
}

std::vector<std::string> Lines(const std::vector<LogLine>& log) {
    std::vector<std::string> lines;
    for (const LogLine& line : log) lines.push_back(host::SeverityName(line.severity) + " : " + line.text);
    return lines;
}

bool HasLine(const std::vector<LogLine>& log, int severity, const std::string& text) {
    for (const LogLine& line : log)
        if (line.severity == severity && line.text == text) return true;
    return false;
}

int CountStartingWith(const std::vector<LogLine>& log, const std::string& prefix) {
    int count = 0;
    // Searching backwards from position 0 can match only at the start of the line, so a prefix
    // further inside the text is not counted.
    for (const LogLine& line : log)
        if (line.text.rfind(prefix, 0) == 0) ++count;
    return count;
}

ScopedMemoryBudget::ScopedMemoryBudget(const std::string& bytes) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. wasSet
    // keeps a variable that was set but empty distinct from one that was absent.
    if (const char* value = std::getenv("HALVARN_MEMORY_BUDGET")) {
        wasSet = true;
        earlier = value;
    }
    ::setenv("HALVARN_MEMORY_BUDGET", bytes.c_str(), 1);
}

ScopedMemoryBudget::~ScopedMemoryBudget() {
    if (wasSet)
        ::setenv("HALVARN_MEMORY_BUDGET", earlier.c_str(), 1);
    else
        ::unsetenv("HALVARN_MEMORY_BUDGET");
}

bool IsBudgetRefusal(const LogLine& line, const std::string& prefix, const std::string& budget) {
    // Only square brackets in the prefix are escaped: "[VDB]" becomes "\[VDB\]". Other special
    // characters in it, and the whole budget text, act as regular expression syntax.
    const std::regex pattern(std::regex_replace(prefix, std::regex(R"([\[\]])"), R"(\$&)") +
                             "Not enough memory: the work needs about [0-9]+ bytes, the memory budget is " +
                             budget + R"( bytes \(.+\))");
    return line.severity == XSI::siErrorMsg && std::regex_match(line.text, pattern);
}

static std::string Quote(const std::string& text) {
    std::string quoted = "'";
    // A single quote closes the quoted string, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : text) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

static std::string ReadAll(const std::string& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        std::array<char, 4096> buffer;
        size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) text.append(buffer.data(), n);
        std::fclose(file);
    }
    return text;
}

HostRun RunHostProgram(const std::vector<std::string>& arguments, uint64_t addressSpaceKibibytes) {
    const std::string folder = TemporaryFolder("host-run");
    std::string command = Quote(HALVARN_HOST_PATH);
    // The limit is set in the shell and exec keeps it for the program that replaces that shell. If
    // ulimit fails, the program does not run.
    if (addressSpaceKibibytes > 0) command = "ulimit -v " + std::to_string(addressSpaceKibibytes) + " && exec " + command;
    for (const std::string& argument : arguments) command += " " + Quote(argument);
    command += " >" + Quote(folder + "/out") + " 2>" + Quote(folder + "/err");
    HostRun run;
    const int status = std::system(command.c_str());
    // A shell process ended by a signal has no exit status, so it gives -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadAll(folder + "/out");
    run.err = ReadAll(folder + "/err");
    return run;
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are handed to the file
    // before a test reopens it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TemporaryFolder(const std::string& name) {
    static int counter = 0;
    // The process id separates concurrent test processes and the counter separates calls within
    // one. Leftovers under a reused id are removed first; the caller's folder stays on disk
    // afterwards.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("halvarn-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder.string();
}

nlohmann::ordered_json ExampleGraphIn(const std::string& fileName, const std::string& folder) {
    const std::string examples = std::string(HALVARN_SOURCE_DIR) + "/examples";
    nlohmann::ordered_json graph = Runtime::ReadGraphFile(examples + "/" + fileName);
    graph["host"]["projectPath"] = folder;
    for (auto& [name, node] : graph["nodes"].items())
        if (node["type"] == "mesh") node["file"] = examples + "/" + node["file"].get<std::string>();
    // Outputs keep only their file name, so "out/ball.obj" lands at folder/ball.obj and nothing is
    // written beside the examples.
    for (auto& pass : graph["passes"])
        if (pass.contains("mesh"))
            pass["mesh"]["file"] =
                folder + "/" + std::filesystem::path(pass["mesh"]["file"].get<std::string>()).filename().string();
    return graph;
}

}  // namespace halvarn::test
