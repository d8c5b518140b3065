// The transform node: moves about a pivot, the simplified map kinds, refused moves that pass the
// copy on unmoved, frustum grids, and the frame's refusals and change detection.
#include "support/upstream_grid.h"

#include <openvdb/openvdb.h>

#include <cmath>
#include <cstdlib>

namespace halvarn::test {
namespace {

using json = nlohmann::json;
using openvdb::Vec3d;

// The whole line in the "SEVERITY : text" form TaggedLines returns, so comparing against it checks
// the severity as well as the wording.
const std::string kFloatOnly = "WARNING : [VDB][TRANSFORM]: Invalid grid data type! Float only allowed!";

/// A float grid of the given voxel size with two active voxels.
openvdb::FloatGrid::Ptr SmallGrid(double voxelSize) {
    // The background, the two stored values and the name are all distinct, so a copy that loses
    // one of them shows. The second voxel has three different coordinates, so swapped axes would
    // show too.
    auto grid = openvdb::FloatGrid::create(0.5f);
    grid->setTransform(openvdb::math::Transform::createLinearTransform(voxelSize));
    grid->tree().setValue(openvdb::Coord(0, 0, 0), -0.25f);
    grid->tree().setValue(openvdb::Coord(3, 1, 2), 0.75f);
    grid->setName("small");
    return grid;
}

// Wires a source node into the node under test. A test usually swaps the grid in the source's
// record with ReplaceGridAt, sets the three vectors with Move, pulls with Result and then reads
// the lines with NodeLines. Result, Stamp and NodeLines all look at the same output record and
// log, so their order matters.
class TransformTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("source", "VDB_Platonic");
        runtime->Set("source.Radius", 1.0);
        runtime->Set("source.ConvertToFogvolume", false);
        runtime->AddNode("move", "VDB_Transform");
        runtime->Connect("source.outVDBGrid", "move.inVDBGrid");
        // Drops what the setup logged, so that the line counts in a test cover its own pulls only.
        runtime->TakeLog();
    }
    // Sets all three vectors on each call, so no value from an earlier table row carries over into
    // the next one.
    void Move(const Vec3d& translation, const Vec3d& scale, const Vec3d& pivot) {
        runtime->Set("move.Translation", json::array({translation[0], translation[1], translation[2]}));
        runtime->Set("move.Scale", json::array({scale[0], scale[1], scale[2]}));
        runtime->Set("move.Pivot", json::array({pivot[0], pivot[1], pivot[2]}));
    }
    // Every call is a real pull: it adds log lines and may rebuild the grid. The cast gives null
    // for a grid that is not a float grid, which is why callers assert on the result before using
    // it.
    openvdb::FloatGrid::Ptr Result() {
        runtime->Pull({"move.outVDBGrid"});
        return openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "move.outVDBGrid"));
    }
    // Reads the record without pulling, so it gives the stamp of the last pull and needs a
    // Result() call before it.
    int64_t Stamp() { return RecordAt(*runtime, "move.outVDBGrid")->stamp; }
    // Empties the log, so a second call sees only lines logged after the first.
    std::vector<std::string> NodeLines() { return TaggedLines(runtime->TakeLog(), "TRANSFORM"); }
};

// The tolerance is absolute and leaves room for the rounding of composed double matrices.
void ExpectNear(const Vec3d& actual, const Vec3d& expected, const std::string& label) {
    EXPECT_NEAR(actual[0], expected[0], 1e-9) << label;
    EXPECT_NEAR(actual[1], expected[1], 1e-9) << label;
    EXPECT_NEAR(actual[2], expected[2], 1e-9) << label;
}

// One move per row. In "scale about a pivot", index (0, 0, 0) starts at world x = 0 and lands at 2
// * (0 + 0 - 1) + 1 = -1. In "translation scaled too" it lands at 2 * (0 + 1 - 0) + 0 = 2, which
// fixes the order: translate first, then scale.
const struct {
    const char* label;
    Vec3d translation, scale, pivot;
    bool rotatedInput;
    const char* mapType;
    // Not compared for the rotated row, whose zeros are only filler.
    Vec3d voxelSize;
    Vec3d originLandsAt;  // where index (0, 0, 0) lies afterwards
} kMoves[] = {
    {"translation only", {1, 2, 3}, {1, 1, 1}, {0, 0, 0}, false, "UniformScaleTranslateMap", {0.5, 0.5, 0.5}, {1, 2, 3}},
    {"scale about a pivot", {0, 0, 0}, {2, 2, 2}, {1, 0, 0}, false, "UniformScaleTranslateMap", {1, 1, 1}, {-1, 0, 0}},
    {"translation scaled too", {1, 0, 0}, {2, 2, 2}, {0, 0, 0}, false, "UniformScaleTranslateMap", {1, 1, 1}, {2, 0, 0}},
    {"identity", {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, false, "UniformScaleMap", {0.5, 0.5, 0.5}, {0, 0, 0}},
    {"non-uniform scale", {0, 0, 0}, {2, 1, 1}, {0, 0, 0}, false, "ScaleMap", {1, 0.5, 0.5}, {0, 0, 0}},
    {"rotated input", {0, 1, 0}, {1, 3, 1}, {0, 0, 0}, true, "AffineMap", {0, 0, 0}, {0, 3, 0}},
};

// World positions follow x -> s * (x + t - p) + p; the values and the input stay as they were.
TEST_F(TransformTest, MovesWorldPositionsAboutThePivotAndSimplifiesTheMap) {
    for (const auto& c : kMoves) {
        auto input = SmallGrid(0.5);
        // With a rotation in it the map cannot be reduced to scales and a translation, so this row
        // expects the general affine kind.
        if (c.rotatedInput) input->transform().postRotate(0.4, openvdb::math::Z_AXIS);
        // A separate copy, because comparing the input's transform with itself would hide a move
        // made in place.
        const auto inputTransform = input->transform().copy();
        ReplaceGridAt(*runtime, "source.outVDBGrid", input);
        Move(c.translation, c.scale, c.pivot);
        const auto result = Result();
        ASSERT_NE(result, nullptr) << c.label;
        EXPECT_EQ(result->transform().mapType(), c.mapType) << c.label;
        if (!c.rotatedInput) ExpectNear(result->voxelSize(), c.voxelSize, c.label);
        ExpectNear(result->indexToWorld(openvdb::Coord(0)), c.originLandsAt, c.label);
        // A second point away from the origin shows the scale as well as the shift. In
        // "non-uniform scale" it goes from (1.5, 0.5, 1) to (3, 0.5, 1).
        const Vec3d before = input->indexToWorld(openvdb::Coord(3, 1, 2));
        ExpectNear(result->indexToWorld(openvdb::Coord(3, 1, 2)), c.scale * (before + c.translation - c.pivot) + c.pivot,
                   c.label);
        // Values are compared by index, so they must match although the world positions have
        // moved.
        EXPECT_TRUE(SameActiveValues(*result, *input)) << c.label;
        EXPECT_EQ(result->getName(), "small") << c.label;
        EXPECT_NE(result, input) << c.label;
        EXPECT_EQ(input->transform(), *inputTransform) << c.label;
        // Each row brings a newly stamped input, so each must cause exactly one rebuild.
        EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][TRANSFORM]: Stamped at="), 1) << c.label;
    }
}

// A frustum's taper is kept: the move acts on the positions the frustum gives.
TEST_F(TransformTest, AFrustumGridKeepsItsTaper) {
    auto frustum = openvdb::FloatGrid::create(0.f);
    frustum->setTransform(openvdb::math::Transform::createFrustumTransform(
        openvdb::BBoxd(Vec3d(0), Vec3d(100)), 0.5, 2.0, 0.1));
    frustum->tree().setValue(openvdb::Coord(10), 1.f);
    ReplaceGridAt(*runtime, "source.outVDBGrid", frustum);
    Move({1, 0, 0}, {2, 2, 2}, {0, 0, 0});
    const auto result = Result();
    ASSERT_NE(result, nullptr);
    EXPECT_FALSE(result->transform().isLinear());
    // The three points lie at different depths (k = 0, 10 and 70). A linear map could not follow
    // the taper through all of them.
    for (const openvdb::Coord ijk : {openvdb::Coord(0), openvdb::Coord(10), openvdb::Coord(90, 20, 70)})
        ExpectNear(result->indexToWorld(ijk), 2.0 * (frustum->indexToWorld(ijk) + Vec3d(1, 0, 0)), "frustum");
}

const struct {
    const char* label;
    double inputVoxelSize;
    Vec3d translation, scale, pivot;
    const char* error;
} kRefusedMoves[] = {
    {"zero scale component", 0.5, {0, 0, 0}, {0, 1, 1}, {0, 0, 0}, "nearly singular matrix"},
    {"nearly singular composite", 1e-4, {0, 0, 0}, {0.1, 0.1, 0.1}, {0, 0, 0}, "nearly singular matrix"},
    {"NaN translation", 0.5, {NAN, 0, 0}, {1, 1, 1}, {0, 0, 0}, "non-affine 4x4 matrix"},
    {"infinite pivot", 0.5, {0, 0, 0}, {2, 2, 2}, {0, 0, INFINITY}, "non-affine 4x4 matrix"},
};

// A move OpenVDB refuses is logged as a warning; the copy goes on unmoved, named and stamped.
TEST_F(TransformTest, ARefusedMovePassesTheCopyOnUnmoved) {
    for (const auto& c : kRefusedMoves) {
        const auto input = SmallGrid(c.inputVoxelSize);
        ReplaceGridAt(*runtime, "source.outVDBGrid", input);
        Move(c.translation, c.scale, c.pivot);
        const auto result = Result();
        ASSERT_NE(result, nullptr) << c.label;
        const auto lines = NodeLines();
        // A refused move still counts as a rebuild: the warning is followed by the usual stamp and
        // timing lines. The assertion also guards the three index reads below.
        ASSERT_EQ(lines.size(), 3u) << c.label;
        EXPECT_EQ(lines[0], std::string("WARNING : [VDB][TRANSFORM]: ArithmeticError: Tried to initialize an affine "
                                        "transform from a ") + c.error) << c.label;
        EXPECT_EQ(lines[1].rfind("INFO : [VDB][TRANSFORM]: Stamped at=", 0), 0u) << c.label;
        EXPECT_EQ(lines[2].rfind("INFO : [VDB][TRANSFORM]: Done in=", 0), 0u) << c.label;
        EXPECT_NE(result, input) << c.label;
        EXPECT_EQ(result->transform(), input->transform()) << c.label;
        EXPECT_TRUE(SameActiveValues(*result, *input)) << c.label;
        EXPECT_EQ(result->getName(), "small") << c.label;
    }
}

TEST_F(TransformTest, RebuildsOnlyOnANewStampOrVector) {
    runtime->Set("source.ConvertToFogvolume", true);  // any class of float grid
    Move({1, 0, 0}, {1, 1, 1}, {0, 0, 0});
    const auto first = Result();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getGridClass(), openvdb::GRID_FOG_VOLUME);
    const int64_t stamp = Stamp();
    runtime->TakeLog();

    // The same pointer, not just equal values: an unchanged input hands out the grid already held.
    EXPECT_EQ(Result(), first);
    EXPECT_EQ(NodeLines(), std::vector<std::string>{"INFO : [VDB][TRANSFORM]: No changes on input, used prev result"});
    EXPECT_EQ(Stamp(), stamp);

    for (const char* port : {"move.Translation", "move.Scale", "move.Pivot"}) {
        // Differs from the current value of each port (1, 0, 0), (1, 1, 1) and (0, 0, 0), so every
        // pass changes exactly one vector.
        runtime->Set(port, json::array({0.5, 0.5, 0.5}));
        // Holding the old grid keeps it alive, so the new one cannot be allocated at the same
        // address and pass for it.
        const auto before = GridAt(*runtime, "move.outVDBGrid");
        EXPECT_NE(Result(), before) << port;
        EXPECT_GT(Stamp(), stamp) << port;
        runtime->TakeLog();
    }
}

TEST_F(TransformTest, AnUnconnectedTranslationIsNoMove) {
    // The node is added afresh and Move is not called, so the translation, scale and pivot ports
    // all stay unset.
    runtime->RemoveNode("move");
    runtime->AddNode("move", "VDB_Transform");
    runtime->Connect("source.outVDBGrid", "move.inVDBGrid");
    const auto result = Result();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->transform(), GridAt(*runtime, "source.outVDBGrid")->transform());
}

TEST_F(TransformTest, RefusedInputsLeaveTheRecordAsItWas) {
    const auto earlier = Result();
    ASSERT_NE(earlier, nullptr);
    runtime->TakeLog();

    ReplaceGridAt(*runtime, "source.outVDBGrid", OneVoxelDoubleGrid());
    // The second pass shows that a refused grid is not remembered as seen: the warning comes again
    // instead of the "No changes" line.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(Result(), earlier);
        EXPECT_EQ(NodeLines(), std::vector<std::string>{kFloatOnly});
    }

    // A copy above the memory budget: refused, and tried again once memory allows.
    ReplaceGridAt(*runtime, "source.outVDBGrid", earlier->deepCopyGrid());
    // Taken before the budget is set, to show that the refused pull leaves the stamp alone and the
    // later one raises it.
    const int64_t stamp = Stamp();
    runtime->TakeLog();
    setenv("HALVARN_MEMORY_BUDGET", "1000", 1);
    EXPECT_EQ(Result(), earlier);
    unsetenv("HALVARN_MEMORY_BUDGET");
    EXPECT_EQ(Stamp(), stamp);
    const auto lines = NodeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR : [VDB][TRANSFORM]: Not enough memory: the work needs about ", 0), 0u) << lines[0];
    // Nothing upstream has changed since the refusal, so this rebuild happens only because the
    // refused input was not recorded as done.
    EXPECT_NE(Result(), earlier);
    EXPECT_GT(Stamp(), stamp);
    runtime->TakeLog();

    runtime->Disconnect("move.inVDBGrid");
    EXPECT_EQ(Result(), GridAt(*runtime, "move.outVDBGrid"));
    EXPECT_EQ(NodeLines(), std::vector<std::string>{"INFO : [VDB][TRANSFORM]: Empty levelset grid on input"});

    // A node fed by its own output: the frame logs its own error, then the node carries on as if
    // the input were empty and keeps its grid.
    runtime->Connect("move.outVDBGrid", "move.inVDBGrid");
    EXPECT_EQ(Result(), GridAt(*runtime, "move.outVDBGrid"));
    EXPECT_EQ(NodeLines(), (std::vector<std::string>{"ERROR : [VDB]: Trying to get selfgrid on inport!",
                                                     "INFO : [VDB][TRANSFORM]: Empty levelset grid on input"}));
}

}  // namespace
}  // namespace halvarn::test
