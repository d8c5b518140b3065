// examples/operations.json end to end: the road's level set moved and scaled about a pivot,
// smoothed, offset and resampled, each written to a .vdb file and meshed to an OBJ file.
#include "support/plugin_fixture.h"

#include <openvdb/openvdb.h>
#include <openvdb/io/File.h>

#include <filesystem>
#include <fstream>

namespace halvarn::test {
namespace {

using ordered_json = nlohmann::ordered_json;

const std::string kExamples = std::string(HALVARN_SOURCE_DIR) + "/examples";

/// The example with its mesh read from examples/ and every output written into the folder.
ordered_json ExampleIn(const std::string& folder) {
    ordered_json graph = Runtime::ReadGraphFile(kExamples + "/operations.json");
    graph["host"]["projectPath"] = folder;
    for (auto& [name, node] : graph["nodes"].items())
        if (node["type"] == "mesh") node["file"] = kExamples + "/" + node["file"].get<std::string>();
    for (auto& pass : graph["passes"])
        pass["mesh"]["file"] =
            folder + "/" + std::filesystem::path(pass["mesh"]["file"].get<std::string>()).filename().string();
    return graph;
}

size_t FaceCount(const std::string& path) {
    std::ifstream in(path);
    size_t faces = 0;
    for (std::string line; std::getline(in, line);) faces += line.rfind("f ", 0) == 0;
    return faces;
}

openvdb::FloatGrid::Ptr ReadOnlyGrid(const std::string& path) {
    openvdb::io::File file(path);
    file.open(false);
    const auto grids = file.getGrids();
    file.close();
    if (grids->size() != 1) return nullptr;
    return openvdb::gridPtrCast<openvdb::FloatGrid>(grids->front());
}

TEST_F(PluginTest, TheOperationsExampleWritesEachStep) {
    const std::string folder = TemporaryFolder("operations-example");
    runtime->RunGraph(ExampleIn(folder));
    const auto log = runtime->TakeLog();
    for (const auto& line : log)
        EXPECT_TRUE(line.severity != XSI::siErrorMsg && line.severity != XSI::siWarningMsg) << line.text;

    const struct {
        const char* step;
        double voxelSize;
    } steps[] = {{"moved", 0.03}, {"smoothed", 0.03}, {"offset", 0.03}, {"resampled", 0.015}};
    for (const auto& s : steps) {
        const std::string name = std::string("operations_") + s.step;
        EXPECT_GT(FaceCount(folder + "/" + name + ".obj"), 1000u) << s.step;
        const auto grid = ReadOnlyGrid(folder + "/" + name + "0001.vdb");
        ASSERT_NE(grid, nullptr) << s.step;
        EXPECT_EQ(grid->getGridClass(), openvdb::GRID_LEVEL_SET) << s.step;
        EXPECT_NEAR(grid->voxelSize()[0], s.voxelSize, 1e-6) << s.step;
        EXPECT_EQ(grid->getName(), "csgResultGrid") << s.step;
    }
    // Index (0, 0, 0) at world 0 goes to 1.5 * (x + (0, 0.5, 0) - p) + p with the pivot p at (0.85, 0, 0).
    const auto moved = ReadOnlyGrid(folder + "/operations_moved0001.vdb");
    ASSERT_NE(moved, nullptr);
    const openvdb::Vec3d origin = moved->indexToWorld(openvdb::Coord(0));
    EXPECT_NEAR(origin[0], -0.425, 1e-6);
    EXPECT_NEAR(origin[1], 0.75, 1e-6);
    EXPECT_NEAR(origin[2], 0.0, 1e-6);
}

}  // namespace
}  // namespace halvarn::test
