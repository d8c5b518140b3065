// File names of a graph, taken relative to the graph file's folder.
#include "host/file_paths.h"

#include <filesystem>

namespace halvarn::host {

std::string PathInFolder(const std::string& folder, const std::string& path) {
    const std::filesystem::path file(path);
    if (file.is_absolute() || folder.empty() || folder == ".") return path;
    return (std::filesystem::path(folder) / file).lexically_normal().string();
}

}  // namespace halvarn::host
