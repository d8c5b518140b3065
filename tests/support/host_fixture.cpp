/*
 * Gives tests a runtime whose log starts empty, and moves whole files between strings and disk in
 * binary mode, so line ends stay as given.
 */
#include "host_fixture.h"

#include <fstream>
#include <sstream>

namespace halvarn::test {

std::unique_ptr<host::Runtime> FixtureRuntime(host::Settings settings) {
    auto runtime = std::make_unique<host::Runtime>(settings);
    runtime->LoadPlugin(FIXTURE_PLUGIN_PATH);
    runtime->TakeLog();
    return runtime;
}

std::string WriteFile(const std::string& folder, const std::string& name, const std::string& text) {
    const std::string path = folder + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string LineStartingWith(const std::vector<host::LogLine>& log, const std::string& prefix) {
    for (const host::LogLine& line : log)
        if (line.text.rfind(prefix, 0) == 0) return line.text;
    return "";
}

}  // namespace halvarn::test
