// The mesh to level set node: band widths, unsigned fields, fog volumes, the geometry test, change
// detection, mesh files and refused meshes.
#include "support/plugin_fixture.h"
#include "support/same_grid.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/ChangeBackground.h>
#include <openvdb/tools/LevelSetUtil.h>
#include <openvdb/tools/MeshToVolume.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace halvarn::test {
namespace {

using json = nlohmann::json;

// Ends in a slash, so a file name is appended as it is.
const std::string kExamples = std::string(HALVARN_SOURCE_DIR) + "/examples/";

/// A closed cube centred on the origin, outward-facing triangles.
json Cube(double half) {
    // Bits 0, 1 and 2 of the corner's index choose the sign of x, y and z: corner 5, binary 101,
    // is (half, -half, half). The triangle list below relies on this numbering.
    json points = json::array();
    for (int i = 0; i < 8; ++i)
        points.push_back({(i & 1) ? half : -half, (i & 2) ? half : -half, (i & 4) ? half : -half});
    // Two triangles for each of the six faces. The first, 0-2-1, has its normal along -z, out of
    // the face at z = -half.
    json triangles = json::array({{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                  {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}});
    return json{{"points", points}, {"triangles", triangles}};
}

// The matrix is written for row vectors, so the offset stands in the last row and not in the last
// column.
json Translation(double x, double y, double z) {
    return json::array({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {x, y, z, 1}});
}

// Gives the number as text with its type beside it, because a JSON number cannot express NaN.
json Float(const char* value) { return json{{"type", "float"}, {"value", value}}; }

// Every test starts with an unconnected VDB_MeshToGrid node and an empty log. Tests compare the
// grid pointers that Convert() returns: the same pointer means the node kept its result, another
// one means it built anew.
class MeshToGridTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("toGrid", "VDB_MeshToGrid");
        // Taking the lines logged while the node was added keeps them out of the tests' own log
        // checks and saves them for the one test that reads them.
        initLog = runtime->TakeLog();
    }
    /// A unit cube on the geometry port, fog volume off.
    void ConnectCube(double half = 0.5) {
        // Adds a node named "mesh", so a test that wants another mesh removes this one first. The
        // log is emptied last, and what a test finds there afterwards comes from its own steps.
        runtime->AddMesh("mesh", Cube(half));
        runtime->Connect("mesh.geometry", "toGrid.geometry");
        runtime->Set("toGrid.ConvertToFogvolume", false);
        runtime->TakeLog();
    }
    // Evaluates the node and returns whatever grid its output then holds. After a refusal or an
    // unchanged input that is the earlier grid, and it is null when there is no grid or when it is
    // not a float grid.
    openvdb::FloatGrid::Ptr Convert() {
        runtime->Pull({"toGrid.outVDBGrid"});
        return openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "toGrid.outVDBGrid"));
    }
    std::vector<LogLine> initLog;
};

TEST_F(MeshToGridTest, InitLogsTheHelpText) {
    // The whole log is compared, spelling and leading spaces included, so a reworded or added line
    // fails.
    EXPECT_EQ(Lines(initLog),
              (std::vector<std::string>{
                  "INFO : [VDB][MESHTOGRID]: UnsigendDistanceField = when enabled, produces densification of mesh",
                  "INFO : where each voxel in band with width specified by the exteriorBandWidth param contain "
                  "distance to closes point on mesh. ",
                  "INFO : When false, produces signed distance with exterion and interior widthes defined by inputs "
                  "respectivelty. Requires closed mesh for correct result. ",
                  "INFO :  ConvertToFogvolume = when enabled, converts DistanceField (only correct for the Signed) "
                  "to filled volume which interior is 1 and exterior has a falloff with width of exterior width."}));
}

TEST_F(MeshToGridTest, DefaultsGiveAFogVolumeOfTheCube) {
    // ConnectCube() is not used here because it switches the fog volume off, and this test is
    // about the untouched defaults.
    runtime->AddMesh("mesh", Cube(0.5));
    runtime->Connect("mesh.geometry", "toGrid.geometry");
    runtime->TakeLog();
    const auto grid = Convert();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->getGridClass(), openvdb::GRID_FOG_VOLUME);
    EXPECT_EQ(grid->getName(), "");
    EXPECT_FLOAT_EQ(grid->voxelSize()[0], 0.1f);
    // The origin is the cube's centre, where a fog volume is 1. Voxel 20 lies at x = 2.0, far
    // outside the face at 0.5, and reads the background 0.
    EXPECT_FLOAT_EQ(grid->tree().getValue(openvdb::Coord(0, 0, 0)), 1.f);
    EXPECT_FLOAT_EQ(grid->tree().getValue(openvdb::Coord(20, 0, 0)), 0.f);
    const auto log = runtime->TakeLog();
    ASSERT_EQ(log.size(), 2u);
    // rfind with position 0 tests for a prefix only; the stamp and the time that follow differ
    // from run to run.
    EXPECT_EQ(log[0].text.rfind("[VDB][MESHTOGRID]: Stamped at=", 0), 0u);
    EXPECT_EQ(log[1].text.rfind("[VDB][MESHTOGRID]: Done in=", 0), 0u);
    EXPECT_EQ(log[0].severity, XSI::siInfoMsg);
}

// Widths in voxels reach the converter as width x voxel size when BandWidthInVoxels is on (the
// defaults give 0.2 voxels); the converter never takes less than just over one voxel.
TEST_F(MeshToGridTest, BandWidthsReachTheConverterClampedToOneVoxel) {
    // The clamp works in voxels and the expected figures are in world units. In the last row the
    // exterior width of 0.5 voxels and the interior width of -4 are both raised to one voxel, and
    // one voxel of 0.05 gives 0.05 and -0.05.
    const struct {
        bool inVoxels;
        double exterior, interior, voxelSize;
        float background;          // exterior width in world units
        float deepInside;          // the interior tiles carry -interior width
    } cases[] = {
        {true, 2.0, 2.0, 0.1, 0.1f, -0.1f},     // 0.2 voxels, raised to one
        {false, 2.0, 2.0, 0.1, 0.2f, -0.2f},    // 2 voxels
        {false, 3.0, 1.5, 0.1, 0.3f, -0.15f},
        {true, 30.0, 20.0, 0.1, 0.3f, -0.2f},   // 3 and 2 voxels
        {false, 0.5, -4.0, 0.05, 0.05f, -0.05f},
    };
    ConnectCube();
    for (const auto& c : cases) {
        // All four parameters are set in each round, so no case inherits a value from the one
        // before it.
        runtime->Set("toGrid.BandWidthInVoxels", c.inVoxels);
        runtime->Set("toGrid.extWidth", c.exterior);
        runtime->Set("toGrid.intWidth", c.interior);
        runtime->Set("toGrid.voxelSize", c.voxelSize);
        const auto grid = Convert();
        ASSERT_NE(grid, nullptr);
        const float voxel = static_cast<float>(c.voxelSize);
        EXPECT_EQ(grid->getGridClass(), openvdb::GRID_LEVEL_SET);
        EXPECT_NEAR(grid->background(), c.background, 1e-5f) << c.exterior << " " << c.voxelSize;
        // The centre is at least 5 voxels from every face, deeper than the widest interior band
        // here (2 voxels), so it reads the constant interior value and not a measured distance.
        EXPECT_NEAR(grid->tree().getValue(openvdb::Coord(0, 0, 0)), c.deepInside, 1e-5f) << c.interior;
        // The cube's face x = 0.5 lies on the voxel row x = 0.5 / voxel size.
        const int face = static_cast<int>(std::lround(0.5 / c.voxelSize));
        // Rounded, since 0.5 / 0.1 or 0.5 / 0.05 may come out just below the whole number and a
        // plain cast would then pick the voxel before the face.
        EXPECT_NEAR(grid->tree().getValue(openvdb::Coord(face, 0, 0)), 0.f, 0.05f * voxel);
        EXPECT_LT(grid->tree().getValue(openvdb::Coord(face - 1, 0, 0)), 0.f);
        EXPECT_GT(grid->tree().getValue(openvdb::Coord(face + 1, 0, 0)), 0.f);
        // No active voxel may lie outside the two widths; the 1e-6 allows for float rounding.
        for (auto it = grid->cbeginValueOn(); it; ++it) {
            ASSERT_LE(*it, c.background + 1e-6f);
            ASSERT_GE(*it, c.deepInside - 1e-6f);
        }
    }
}

// The node makes OpenVDB's mesh conversion with the cube in index space and its clamped widths;
// nothing else, the memory watchdog included, changes a bit of the result.
TEST_F(MeshToGridTest, ConversionIsOpenVDBsBitForBit) {
    const struct {
        bool unsignedField, fog;
        double exterior, interior, voxelSize;  // widths in voxels
    } cases[] = {
        {false, false, 3.0, 2.0, 0.1},
        {false, true, 2.0, 4.0, 0.07},
        {true, false, 2.5, 2.5, 0.1},
        {false, false, 0.2, 0.2, 0.1},  // raised to just over one voxel
    };
    ConnectCube(0.5);
    // With the flag off the widths go to the converter as voxels, so the same figures can be
    // handed to OpenVDB directly below.
    runtime->Set("toGrid.BandWidthInVoxels", false);
    for (const auto& c : cases) {
        runtime->Set("toGrid.UnsignedDistanceField", c.unsignedField);
        runtime->Set("toGrid.ConvertToFogvolume", c.fog);
        runtime->Set("toGrid.extWidth", c.exterior);
        runtime->Set("toGrid.intWidth", c.interior);
        runtime->Set("toGrid.voxelSize", c.voxelSize);
        const auto grid = Convert();
        ASSERT_NE(grid, nullptr);

        // The voxel size passes through float before it widens to double. 0.1f as a double is not
        // 0.1, and the difference would shift the index-space points and spoil an exact
        // comparison.
        const auto transform = openvdb::math::Transform::createLinearTransform(float(c.voxelSize));
        const json cube = Cube(0.5);
        std::vector<openvdb::Vec3s> points;
        // The order of roundings matters for the same reason: coordinates are cut to float,
        // transformed as doubles, then stored as floats again.
        for (const auto& p : cube["points"])
            points.emplace_back(transform->worldToIndex(openvdb::Vec3d(float(p[0]), float(p[1]), float(p[2]))));
        std::vector<openvdb::Vec4I> triangles;
        // The adapter takes four indices per polygon, and INVALID_IDX in the fourth place marks a
        // triangle.
        for (const auto& t : cube["triangles"])
            triangles.emplace_back(t[0].get<int>(), t[1].get<int>(), t[2].get<int>(), openvdb::util::INVALID_IDX);
        // Repeats the node's clamp, so the last case's 0.2 voxels becomes 1.000001 on both sides.
        const float exterior = std::max(float(c.exterior), 1.000001f);
        // An unsigned field has no inside, so the exterior width serves for both sides and the
        // interior parameter is ignored.
        const float interior = c.unsignedField ? exterior : std::max(float(c.interior), 1.000001f);
        auto bare = openvdb::tools::meshToVolume<openvdb::FloatGrid>(
            openvdb::tools::QuadAndTriangleDataAdapter<openvdb::Vec3s, openvdb::Vec4I>(points, triangles),
            *transform, exterior, interior, c.unsignedField ? openvdb::tools::UNSIGNED_DISTANCE_FIELD : 0);
        // An unsigned result gets the largest float as its background in place of the band's
        // width. No case combines this with the fog conversion, so the order of these two steps is
        // not tested.
        if (c.unsignedField) openvdb::tools::changeBackground(bare->tree(), std::numeric_limits<float>::max());
        // The cutoff is the largest float, which no band reaches, so the falloff is bounded by the
        // band itself.
        if (c.fog) openvdb::tools::sdfToFogVolume(*bare, 3.4028235e38f);
        EXPECT_TRUE(SameGrid(*grid, *bare)) << c.exterior << " " << c.interior << " " << c.unsignedField;
    }
}

TEST_F(MeshToGridTest, UnsignedFieldKeepsTheLargestFloatAsBackground) {
    ConnectCube();
    runtime->Set("toGrid.UnsignedDistanceField", true);
    runtime->Set("toGrid.BandWidthInVoxels", false);
    runtime->Set("toGrid.intWidth", 0.0);  // not used by an unsigned field
    auto grid = Convert();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->getGridClass(), openvdb::GRID_LEVEL_SET);
    EXPECT_EQ(grid->background(), std::numeric_limits<float>::max());
    // The centre lies 5 voxels from the faces, beyond the 2-voxel band. With no sign to mark the
    // inside, it reads the same background as the space outside the cube.
    EXPECT_EQ(grid->tree().getValue(openvdb::Coord(0, 0, 0)), std::numeric_limits<float>::max());
    EXPECT_GT(grid->activeVoxelCount(), 0u);
    for (auto it = grid->cbeginValueOn(); it; ++it) ASSERT_GE(*it, 0.f);
    // Voxels on both sides of a face lie in the band.
    EXPECT_TRUE(grid->tree().isValueOn(openvdb::Coord(4, 0, 0)));
    // The face x = 0.5 is voxel 5, so voxels 4 and 6 are its neighbours on the inner and the outer
    // side.
    EXPECT_TRUE(grid->tree().isValueOn(openvdb::Coord(6, 0, 0)));

    runtime->Set("toGrid.ConvertToFogvolume", true);
    // Only the class is checked for this combination, not the values.
    grid = Convert();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->getGridClass(), openvdb::GRID_FOG_VOLUME);
}

TEST_F(MeshToGridTest, GridTransformIsTheVoxelSizeAboutTheOriginAndTheMeshMatrixPlacesTheMesh) {
    ConnectCube();
    const auto atOrigin = Convert();
    ASSERT_NE(atOrigin, nullptr);
    // The grid's transform carries the voxel size alone. The mesh's matrix acts on the points
    // instead, which is why the active box moves below.
    EXPECT_EQ(atOrigin->transform(), *openvdb::math::Transform::createLinearTransform(0.1));
    const openvdb::CoordBBox box = atOrigin->evalActiveVoxelBoundingBox();

    runtime->Set("mesh.transform", Translation(1.0, -0.5, 2.0));
    const auto moved = Convert();
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, atOrigin);
    openvdb::CoordBBox movedBox = box;
    // An offset of (1.0, -0.5, 2.0) is (10, -5, 20) voxels of 0.1. Being whole voxels, it shifts
    // the active set without changing its shape or its count.
    movedBox.translate(openvdb::Coord(10, -5, 20));
    EXPECT_EQ(moved->evalActiveVoxelBoundingBox(), movedBox);
    EXPECT_EQ(moved->activeVoxelCount(), atOrigin->activeVoxelCount());

    // A uniform scale of 2 in the matrix doubles the cube.
    runtime->Set("mesh.transform", json::array({{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 1}}));
    // This matrix replaces the translation, so the cube is about the origin again. Its face now
    // stands at x = 1.0, voxel 10, and voxel 8 is well inside.
    const auto scaled = Convert();
    ASSERT_NE(scaled, nullptr);
    EXPECT_NEAR(scaled->tree().getValue(openvdb::Coord(10, 0, 0)), 0.f, 0.005f);
    EXPECT_LT(scaled->tree().getValue(openvdb::Coord(8, 0, 0)), 0.f);
}

TEST_F(MeshToGridTest, RebuildsOnlyWhenTheMeshOrAParameterChanges) {
    ConnectCube();
    const auto first = Convert();
    ASSERT_NE(first, nullptr);
    const int64_t stamp = RecordAt(*runtime, "toGrid.outVDBGrid")->stamp;
    runtime->TakeLog();

    // The same pointer, the single log line and the same stamp together show that nothing was
    // rebuilt. Downstream nodes see no change as long as the stamp stays.
    EXPECT_EQ(Convert(), first);
    EXPECT_EQ(Lines(runtime->TakeLog()),
              std::vector<std::string>{"INFO : [VDB][MESHTOGRID]: Data is not changed, used prev result"});
    EXPECT_EQ(RecordAt(*runtime, "toGrid.outVDBGrid")->stamp, stamp);

    // Each change alone rebuilds once; the same values again do not.
    const std::vector<std::pair<std::string, json>> changes = {
        {"mesh.transform", Translation(0.0, 0.0, 0.25)},
        {"toGrid.gridName", "cube"},
        {"toGrid.UnsignedDistanceField", true},
        {"toGrid.UnsignedDistanceField", false},
        {"toGrid.extWidth", 3.0},  // 0.3 voxels: still the one-voxel band, but a new value
        {"toGrid.intWidth", 3.0},
        {"toGrid.voxelSize", 0.05},
        {"toGrid.ConvertToFogvolume", true},
    };
    // Each value is pulled twice: the first pull must stamp and the second must report unchanged
    // data, so exactly one stamp is counted over both. The changes pile up, so setting
    // UnsignedDistanceField back to false is a change as well.
    for (const auto& [port, value] : changes) {
        runtime->Set(port, value);
        runtime->Pull({"toGrid.outVDBGrid"});
        runtime->Pull({"toGrid.outVDBGrid"});
        const auto log = runtime->TakeLog();
        EXPECT_EQ(CountStartingWith(log, "[VDB][MESHTOGRID]: Stamped at="), 1) << port;
        EXPECT_TRUE(HasLine(log, XSI::siInfoMsg, "[VDB][MESHTOGRID]: Data is not changed, used prev result"))
            << port;
    }
    // Stamps grow with rebuilding, so a later result can be told from an earlier one.
    EXPECT_GT(RecordAt(*runtime, "toGrid.outVDBGrid")->stamp, stamp);

    // A new mesh with the same matrix rebuilds too.
    runtime->RemoveNode("mesh");
    runtime->AddMesh("mesh", Cube(0.25));
    runtime->Connect("mesh.geometry", "toGrid.geometry");
    // The same matrix as in the first change above, so only the mesh itself differs from what the
    // node last converted.
    runtime->Set("mesh.transform", Translation(0.0, 0.0, 0.25));
    runtime->TakeLog();
    runtime->Pull({"toGrid.outVDBGrid"});
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][MESHTOGRID]: Stamped at="), 1);
}

TEST_F(MeshToGridTest, AtVoxelSizeOneTheWidthFlagChangesNothingStored) {
    // Six voxels across at voxel size 1. The usual unit cube would be a single voxel wide here.
    ConnectCube(3.0);
    runtime->Set("toGrid.voxelSize", 1.0);
    Convert();
    runtime->TakeLog();
    // The default width 2 stands for 2 x 1 = 2 voxels with the flag on and 2 voxels with it off.
    // Change detection compares the widths after this conversion, so turning the flag alone does
    // not rebuild.
    runtime->Set("toGrid.BandWidthInVoxels", false);
    runtime->Pull({"toGrid.outVDBGrid"});
    EXPECT_EQ(Lines(runtime->TakeLog()),
              std::vector<std::string>{"INFO : [VDB][MESHTOGRID]: Data is not changed, used prev result"});
}

// NaN is unequal to itself, so a comparison with the stored width finds a change on each
// evaluation. The band still has a usable width, one voxel of 0.1.
TEST_F(MeshToGridTest, NanWidthRebuildsAtEveryEvaluationWithTheOneVoxelBand) {
    ConnectCube();
    runtime->Set("toGrid.extWidth", Float("nan"));
    for (int pass = 0; pass < 2; ++pass) {
        const auto grid = Convert();
        ASSERT_NE(grid, nullptr);
        EXPECT_NEAR(grid->background(), 0.1f, 1e-6f);
        EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][MESHTOGRID]: Stamped at="), 1) << pass;
    }
}

TEST_F(MeshToGridTest, UnusableVoxelSizesBuildAtTheSmallestVoxel) {
    ConnectCube(0.0005);  // ten of the smallest voxels across
    for (const json& voxelSize : {json(0.0), json(-2.0), Float("nan")}) {
        // All three sizes end as the same smallest voxel, so from the second case on the size
        // alone would not count as a change.
        runtime->Set("toGrid.gridName", voxelSize.dump());  // a change, so that every case rebuilds
        runtime->Set("toGrid.voxelSize", voxelSize);
        const auto grid = Convert();
        ASSERT_NE(grid, nullptr) << voxelSize;
        // Compared exactly with 1e-4 as a float, which is the limit the node raises the size to.
        EXPECT_EQ(grid->voxelSize()[0], double(1e-4f)) << voxelSize;
        EXPECT_EQ(grid->getName(), voxelSize.dump());
        // The face at 0.0005 is voxel 5 when the voxel is 0.0001.
        EXPECT_TRUE(grid->tree().isValueOn(openvdb::Coord(5, 0, 0))) << voxelSize;
    }
}

TEST_F(MeshToGridTest, GridNameIsSetOnlyWhenGiven) {
    ConnectCube();
    runtime->Set("toGrid.gridName", "cube");
    EXPECT_EQ(Convert()->getName(), "cube");
    // Clearing the name must lead to an unnamed grid, not one that keeps the earlier name.
    runtime->Set("toGrid.gridName", "");
    EXPECT_EQ(Convert()->getName(), "");
}

TEST_F(MeshToGridTest, WithoutAMeshNothingIsLoggedAndTheGridStays) {
    runtime->Pull({"toGrid.outVDBGrid"});
    EXPECT_TRUE(runtime->TakeLog().empty());
    // The output already has a record before anything is converted, but the record holds no grid.
    ASSERT_NE(RecordAt(*runtime, "toGrid.outVDBGrid"), nullptr);
    EXPECT_EQ(GridAt(*runtime, "toGrid.outVDBGrid"), nullptr);

    ConnectCube();
    const auto grid = Convert();
    ASSERT_NE(grid, nullptr);
    runtime->Disconnect("toGrid.geometry");
    runtime->TakeLog();
    // Losing the mesh keeps the last grid and logs nothing at all, not even the line about
    // unchanged data.
    EXPECT_EQ(Convert(), grid);
    EXPECT_TRUE(runtime->TakeLog().empty());
}

TEST_F(MeshToGridTest, AGroupOfMeshesIsAccepted) {
    // The "files" list makes one geometry of several meshes, where "file" loads a single one.
    runtime->AddMesh("group", {{"files", {kExamples + "knot.obj", kExamples + "knot.ply"}}});
    runtime->Connect("group.geometry", "toGrid.geometry");
    runtime->Set("toGrid.ConvertToFogvolume", false);
    runtime->TakeLog();
    const auto grid = Convert();
    ASSERT_NE(grid, nullptr);
    EXPECT_GT(grid->activeVoxelCount(), 0u);
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][MESHTOGRID]: Stamped at="), 1);
}

TEST_F(MeshToGridTest, ObjAndPlyFilesOfOneMeshGiveTheSameLevelSet) {
    runtime->Set("toGrid.ConvertToFogvolume", false);
    runtime->Set("toGrid.voxelSize", 0.02);
    openvdb::FloatGrid::Ptr grids[2];
    const char* files[] = {"knot.obj", "knot.ply"};
    for (int i = 0; i < 2; ++i) {
        runtime->AddMesh("mesh", {{"file", kExamples + files[i]}});
        runtime->Connect("mesh.geometry", "toGrid.geometry");
        grids[i] = Convert();
        ASSERT_NE(grids[i], nullptr) << files[i];
        // Both rounds use the name "mesh", so the node is removed before the next file is loaded
        // under it.
        runtime->RemoveNode("mesh");
    }
    EXPECT_GT(grids[0]->activeVoxelCount(), 1000u);
    // Different pointers prove that the second file was converted, and that the equal counts below
    // do not come from comparing one grid with itself.
    EXPECT_NE(grids[0], grids[1]);
    EXPECT_EQ(grids[0]->activeVoxelCount(), grids[1]->activeVoxelCount());
    EXPECT_TRUE(grids[0]->tree().hasSameTopology(grids[1]->tree()));
    // The knot's tube of radius 0.12 runs through (0.85, 0, 0): its surface lies at x = 0.97.
    const auto& knot = grids[0]->tree();
    // Voxel 42 is x = 0.84, close to the middle of the tube and about 6 voxels below its surface,
    // so it holds the full interior value.
    EXPECT_FLOAT_EQ(knot.getValue(openvdb::Coord(42, 0, 0)), -grids[0]->background());
    // Voxels 48 and 49 are x = 0.96 and 0.98, half a voxel to either side of the surface at 0.97.
    // Both are therefore active, with opposite signs.
    EXPECT_TRUE(knot.isValueOn(openvdb::Coord(48, 0, 0)) && knot.getValue(openvdb::Coord(48, 0, 0)) < 0.f);
    EXPECT_TRUE(knot.isValueOn(openvdb::Coord(49, 0, 0)) && knot.getValue(openvdb::Coord(49, 0, 0)) > 0.f);
}

TEST_F(MeshToGridTest, BadMeshFilesAreRefusedByTheHostWithTheirName) {
    const std::string folder = TemporaryFolder("bad-mesh");
    // The face's third index is not a number. The second file promises three vertices, declares no
    // properties for them and holds one row.
    std::ofstream(folder + "/broken.obj") << "v 0 0 0\nv 1 0 0\nf 1 2 oops\n";
    std::ofstream(folder + "/broken.ply") << "ply\nformat ascii 1.0\nelement vertex 3\nend_header\n0 0 0\n";
    for (const std::string name : {"missing.obj", "broken.obj", "broken.ply"}) {
        const std::string path = folder + "/" + name;
        try {
            runtime->AddMesh("mesh", {{"file", path}});
            ADD_FAILURE() << name << " was accepted";
            runtime->RemoveNode("mesh");
        } catch (const host::HostError& error) {
            // The message must hold the full path, so that a user with several meshes can tell
            // which one failed.
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        }
    }
    // The node is untouched and still converts a good mesh afterwards.
    ConnectCube();
    EXPECT_NE(Convert(), nullptr);
}

TEST_F(MeshToGridTest, AMeshWithoutTrianglesGivesAnEmptyGridWithTheLargestFloatBackground) {
    // Points without triangles are valid input, not an error: the node builds a grid with no
    // active voxel.
    runtime->AddMesh("mesh", {{"points", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {"triangles", json::array()}});
    runtime->Connect("mesh.geometry", "toGrid.geometry");
    runtime->Set("toGrid.ConvertToFogvolume", false);
    const auto grid = Convert();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->activeVoxelCount(), 0u);
    EXPECT_EQ(grid->background(), std::numeric_limits<float>::max());
    EXPECT_EQ(grid->getGridClass(), openvdb::GRID_LEVEL_SET);
}

// Bands that would exceed the memory budget are refused before the converter runs.
TEST_F(MeshToGridTest, BandOverTheMemoryBudgetIsRefusedAndTheGridKept) {
    ConnectCube();
    const auto before = Convert();
    ASSERT_NE(before, nullptr);
    const int64_t stamp = RecordAt(*runtime, "toGrid.outVDBGrid")->stamp;
    runtime->TakeLog();

    // Set after the first conversion, so there is a grid to keep, and in force to the end of the
    // test.
    const ScopedMemoryBudget budget("1000000000");
    // Each entry is a set of inputs applied together. A width of 1e4 with the voxel flag at its
    // default is 1e4 x 0.1 = 1000 voxels on each side of the surface. A voxel size of 1e-4 puts
    // 10000 voxels along each edge, so the six faces alone cover about 6 x 10^8 voxels.
    const std::vector<std::pair<const char*, json>> cases[] = {
        {{"toGrid.extWidth", 1e4}},
        {{"toGrid.extWidth", 1e4}, {"toGrid.UnsignedDistanceField", true}},
        {{"toGrid.voxelSize", 1e-4}},
    };
    for (const auto& inputs : cases) {
        for (const auto& [port, value] : inputs) runtime->Set(port, value);
        EXPECT_EQ(Convert(), before) << inputs[0].first;
        EXPECT_EQ(RecordAt(*runtime, "toGrid.outVDBGrid")->stamp, stamp);
        const auto log = runtime->TakeLog();
        // One line only: the refusal comes with neither a stamp nor a finishing time.
        ASSERT_EQ(log.size(), 1u) << inputs[0].first;
        EXPECT_TRUE(IsBudgetRefusal(log[0], "[VDB][MESHTOGRID]: ", "1000000000")) << log[0].text;
        // Back to the defaults, so that the next refusal is owed to its own inputs alone.
        runtime->Set("toGrid.extWidth", 2.0);
        runtime->Set("toGrid.UnsignedDistanceField", false);
        runtime->Set("toGrid.voxelSize", 0.1);
    }
}

}  // namespace
}  // namespace halvarn::test
