// What the host tests share: a runtime with the tests' own fixture plug-in loaded, files in a
// temporary folder, and lines of the log found by their beginning.
#pragma once

#include "host/runtime.h"

#include <memory>
#include <string>
#include <vector>

namespace halvarn::test {

/// A runtime with the fixture plug-in loaded; the log of loading is dropped.
std::unique_ptr<host::Runtime> FixtureRuntime(host::Settings settings = {});

/// Writes a file into the folder and gives its path.
std::string WriteFile(const std::string& folder, const std::string& name, const std::string& text);
std::string ReadFile(const std::string& path);

/// The text of the first log line that starts with the prefix, or "" when there is none.
std::string LineStartingWith(const std::vector<host::LogLine>& log, const std::string& prefix);

}  // namespace halvarn::test
