// File names of a graph, taken relative to the graph file's folder.
#pragma once

#include <string>

namespace halvarn::host {

/// The path itself when it is absolute, else the path inside the folder.
std::string PathInFolder(const std::string& folder, const std::string& path);

}  // namespace halvarn::host
