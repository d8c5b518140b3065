// examples/motion.json end to end: a sphere advected through a box of wind, morphed towards the
// knot, taken to a fog volume and back, and rebuilt from that fog, each meshed to an OBJ file.
#include "support/plugin_fixture.h"

#include <openvdb/openvdb.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace halvarn::test {
namespace {

struct Bounds {
    size_t points = 0;
    openvdb::Vec3d min{1e30}, max{-1e30};
};

Bounds ObjBounds(const std::string& path) {
    Bounds bounds;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("v ", 0) != 0) continue;
        std::istringstream words(line.substr(2));
        openvdb::Vec3d p;
        words >> p[0] >> p[1] >> p[2];
        bounds.min = openvdb::math::minComponent(bounds.min, p);
        bounds.max = openvdb::math::maxComponent(bounds.max, p);
        ++bounds.points;
    }
    return bounds;
}

TEST_F(PluginTest, TheMotionExampleMovesMorphsAndRebuildsTheSphere) {
    // The graph names its files relative to its own folder: run a copy of examples/ in a fresh one.
    const std::string folder = TemporaryFolder("motion");
    const std::string examples = folder + "/examples";
    std::filesystem::create_directories(examples);
    std::filesystem::create_directories(folder + "/out");
    for (const char* file : {"motion.json", "knot.obj"})
        std::filesystem::copy_file(std::string(HALVARN_SOURCE_DIR) + "/examples/" + file, examples + "/" + file);
    runtime->HostSettings().baseFolder = examples;
    runtime->RunGraph(Runtime::ReadGraphFile(examples + "/motion.json"));
    for (const auto& line : runtime->TakeLog())
        EXPECT_GT(line.severity, XSI::siWarningMsg) << line.text;

    // The sphere of radius 0.23 about (0.85, 0, 0) ...
    const Bounds advected = ObjBounds(folder + "/out/motion_advected.obj");
    const Bounds morphed = ObjBounds(folder + "/out/motion_morphed.obj");
    const Bounds roundTrip = ObjBounds(folder + "/out/motion_class_round_trip.obj");
    const Bounds rebuilt = ObjBounds(folder + "/out/motion_rebuilt.obj");
    for (const Bounds* mesh : {&advected, &morphed, &roundTrip, &rebuilt}) ASSERT_GT(mesh->points, 1000u);
    // ... carried 0.2 up by the wind, and held back at the top of its box (y = 0.4);
    EXPECT_NEAR(advected.min.y(), -0.03, 0.04);
    EXPECT_NEAR(advected.max.y(), 0.4, 0.04);
    // ... drawn out along the knot's tube, which runs through it along y;
    EXPECT_GT(morphed.max.y() - morphed.min.y(), 0.6);
    // ... and 1.5 voxels smaller where its fog is 0.5, alike through both ways back to a level set.
    for (const Bounds* mesh : {&roundTrip, &rebuilt}) {
        EXPECT_NEAR(mesh->min.x(), 0.85 - 0.2, 0.01);
        EXPECT_NEAR(mesh->max.x(), 0.85 + 0.2, 0.01);
    }
}

}  // namespace
}  // namespace halvarn::test
