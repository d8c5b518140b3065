// The resampling node: level sets rebuilt at the new voxel size, other grids resampled as fog
// volumes, band widths, the voxel-size floor, the memory budget, pruning, and the frame's refusals.
#include "support/sanitizer.h"
#include "support/upstream_grid.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/SignedFloodFill.h>

#include "string_grid.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace halvarn::test {
namespace {

using ResampledTypes = openvdb::TypeList<openvdb::BoolGrid, openvdb::FloatGrid, openvdb::DoubleGrid, openvdb::Int32Grid,
                                         openvdb::Int64Grid, openvdb::Vec3IGrid, openvdb::Vec3SGrid, openvdb::Vec3DGrid>;

// The tests compare this with the whole list of lines from an evaluation, so it must match the
// node's text exactly and be the only line. It shows that the parameters equalled the stored ones
// and the node did no work.
const std::string kNoChange = "INFO : [VDB][RESAMPLE]: No changes on input, used prev result";

/// Sphere of radius 1 at voxel size 0.1 (band of 3 voxels) from the sphere node, resampled.
class ResampleTest : public PluginTest {
protected:
    // With ConvertToFogvolume off the source hands on a level set whose band is 3 voxels, 0.3 in
    // world units. The log is emptied last, so lines written while the nodes are added never reach
    // the first NodeLines call of a test.
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("source", "VDB_Platonic");
        runtime->Set("source.Radius", 1.0);
        runtime->Set("source.BandWidth", 3.0);
        runtime->Set("source.ConvertToFogvolume", false);
        runtime->AddNode("resample", "VDB_ResampleGrid");
        runtime->Connect("source.outVDBGrid", "resample.inVDBGrid");
        runtime->TakeLog();
    }
    // Only sets parameters; nothing is computed until Result pulls the output. The widths count
    // voxels of the new size, so the default exterior width of 2 at voxel size 0.05 gives a
    // background of 0.1.
    void Resample(double voxelSize, double exteriorWidth = 2.0, double interiorWidth = 2.0) {
        runtime->Set("resample.VoxelSize", voxelSize);
        runtime->Set("resample.extWidth", exteriorWidth);
        runtime->Set("resample.intWidth", interiorWidth);
    }
    // Every call is an evaluation and may log, so a second call with unchanged parameters yields
    // the no-change line. To look at the record without evaluating, the tests call GridAt
    // directly.
    openvdb::GridBase::Ptr Result() {
        runtime->Pull({"resample.outVDBGrid"});
        return GridAt(*runtime, "resample.outVDBGrid");
    }
    // The cast gives null when the result is a grid of another type, so a check against null also
    // checks the value type.
    openvdb::FloatGrid::Ptr FloatResult() { return openvdb::gridPtrCast<openvdb::FloatGrid>(Result()); }
    // Reads through the record without a null check, so the output must have been pulled once
    // before.
    int64_t Stamp() { return RecordAt(*runtime, "resample.outVDBGrid")->stamp; }
    // Taking the log empties it: each call sees only the lines since the last one, and lines a
    // test doesn't take show up in its next check.
    std::vector<std::string> NodeLines() { return WorkLines(runtime->TakeLog(), "RESAMPLE"); }
    /// Runs one refused evaluation and checks that the record kept its grid and stamp.
    void ExpectRefused(const std::string& linePrefix, const std::string& label) {
        // The grid and stamp are read before the pull and compared after it. The grids are
        // compared as pointers, so a rebuilt grid with equal values would fail too. A test must
        // have built a result first, because Stamp reads the record.
        const auto earlier = GridAt(*runtime, "resample.outVDBGrid");
        const int64_t stamp = Stamp();
        runtime->TakeLog();
        EXPECT_EQ(Result(), earlier) << label;
        EXPECT_EQ(Stamp(), stamp) << label;
        const auto lines = NodeLines();
        // This ASSERT guards the access to the first line below. It leaves only this helper, and
        // the calling test goes on.
        ASSERT_EQ(lines.size(), 1u) << label;
        EXPECT_EQ(lines[0].rfind(linePrefix, 0), 0u) << label << ": " << lines[0];
    }
};

/// A 2 x 2 x 2 block of one value at voxel size 0.1 about the origin.
template <class GridT>
typename GridT::Ptr Block(const typename GridT::ValueType& value, openvdb::GridClass gridClass) {
    auto grid = GridT::create();
    grid->setTransform(openvdb::math::Transform::createLinearTransform(0.1));
    // Both corners of the box belong to it, so 8 voxels are filled. Their centres lie at world 0
    // and 0.1 on each axis, which puts the middle of the block at 0.05. The background stays zero.
    grid->tree().fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(1)), value, true);
    grid->setGridClass(gridClass);
    grid->setName("block");
    return grid;
}

TEST_F(ResampleTest, ALevelSetIsRebuiltWithItsSurfaceWithinHalfANewVoxel) {
    // One size halves the source voxel of 0.1 and the other doubles it, so the rebuild is checked
    // both finer and coarser.
    for (const double voxelSize : {0.05, 0.2}) {
        Resample(voxelSize);
        const auto result = FloatResult();
        ASSERT_NE(result, nullptr) << voxelSize;
        EXPECT_EQ(result->transform(), *openvdb::math::Transform::createLinearTransform(float(voxelSize)));
        EXPECT_EQ(result->getGridClass(), openvdb::GRID_LEVEL_SET);
        EXPECT_NEAR(SurfaceRadius(*result), 1.0, 0.5 * voxelSize) << voxelSize;
        // The background follows the requested width and not the source band of 0.3: 2 voxels give
        // 0.1 at size 0.05 and 0.4 at size 0.2.
        EXPECT_NEAR(result->background(), 2.0 * float(voxelSize), 1e-6) << voxelSize;
        EXPECT_EQ(result->getName(), "PlatonicSphere");
        EXPECT_TRUE(NodeLines().empty());
    }
}

// A moved and rotated level set at its own voxel size is rebuilt onto the transform about the
// origin: the surface stays where it lies in the world.
TEST_F(ResampleTest, AMovedLevelSetIsRebuiltAboutTheOrigin) {
    runtime->Pull({"source.outVDBGrid"});
    // The deep copy has its own tree and transform, so the rotation and the shift below leave the
    // source node's grid as it was.
    auto moved = openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "source.outVDBGrid")->deepCopyGrid());
    moved->transform().postRotate(0.7, openvdb::math::Z_AXIS);
    // The shift comes after the rotation, so the centre ends at (0.33, 0, 0). In the other order
    // the rotation would swing it to about (0.25, 0.21, 0), and the points sampled on the x axis
    // would no longer fit.
    moved->transform().postTranslate(openvdb::Vec3d(0.33, 0, 0));
    ReplaceGridAt(*runtime, "source.outVDBGrid", moved);
    Resample(0.1);
    const auto result = FloatResult();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->transform(), *openvdb::math::Transform::createLinearTransform(0.1f));
    EXPECT_EQ(result->getGridClass(), openvdb::GRID_LEVEL_SET);
    // Rounds to the nearest voxel of the result: x = 1.13 becomes index 11, world 1.1, which is
    // 0.77 from the moved centre.
    auto valueAt = [&](double x) {
        return result->tree().getValue(result->transform().worldToIndexNodeCentered(openvdb::Vec3d(x, 0, 0)));
    };
    EXPECT_LT(valueAt(0.33 + 0.8), 0.f);
    EXPECT_GT(valueAt(0.33 + 1.2), 0.f);
    // x = -0.87 lies inside a unit sphere about the origin but outside the moved one, so this
    // fails if the source's own transform is ignored.
    EXPECT_GT(valueAt(0.33 - 1.2), 0.f);
}

TEST_F(ResampleTest, ADoubleLevelSetIsRebuiltAsOne) {
    auto doubleLevelSet = openvdb::DoubleGrid::create(0.3);
    doubleLevelSet->setTransform(openvdb::math::Transform::createLinearTransform(0.1));
    doubleLevelSet->setGridClass(openvdb::GRID_LEVEL_SET);
    // The box reaches 1.4 along each axis, past the outer band edge at 1.3. Only voxels within 0.3
    // of the surface are set, and they become active.
    for (auto ijk = openvdb::CoordBBox(openvdb::Coord(-14), openvdb::Coord(14)).begin(); ijk; ++ijk)
        if (std::abs((*ijk).asVec3d().length() * 0.1 - 1.0) < 0.3)
            doubleLevelSet->tree().setValue(*ijk, (*ijk).asVec3d().length() * 0.1 - 1.0);
    // Voxels inside the band still read the background of +0.3, which means outside. The flood
    // fill gives them the negative sign, so the grid has a proper interior.
    openvdb::tools::signedFloodFill(doubleLevelSet->tree());
    ReplaceGridAt(*runtime, "source.outVDBGrid", doubleLevelSet);
    Resample(0.05);
    const auto result = openvdb::gridPtrCast<openvdb::DoubleGrid>(Result());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->getGridClass(), openvdb::GRID_LEVEL_SET);
    // At voxel size 0.05 the surface of radius 1 crosses the axis at index 20, so index 19 (0.95)
    // is inside and index 21 (1.05) outside.
    EXPECT_LT(result->tree().getValue(openvdb::Coord(0, 0, 19)), 0.0);
    EXPECT_GT(result->tree().getValue(openvdb::Coord(0, 0, 21)), 0.0);
}

// Widths below the narrowest sound band are raised to it; widths that are not finite would give an
// empty grid reported as a success, so they are refused.
TEST_F(ResampleTest, BandWidthsAreRaisedToASoundBandOrRefused) {
    // The smallest width is a hair over one voxel. At voxel size 0.1 it gives a background of
    // 0.1000001, expected for exterior widths of 0, 0.5 and -3 alike.
    const float narrowest = 1.000001f * 0.1f;
    for (const auto& [exterior, interior] : {std::pair{0.0, 0.0}, {0.5, 0.5}, {-3.0, 2.0}, {0.0, 2.0}}) {
        Resample(0.1, exterior, interior);
        const auto result = FloatResult();
        ASSERT_NE(result, nullptr);
        EXPECT_NEAR(result->background(), exterior < 1.0 ? narrowest : float(exterior) * 0.1f, 1e-6) << exterior;
        EXPECT_NEAR(SurfaceRadius(*result), 1.0, 0.05) << exterior << " " << interior;
        EXPECT_TRUE(NodeLines().empty());
    }
    // One width that is not finite is enough: the first pair spoils the exterior width, the second
    // the interior. Both refusals must keep the grid built by the last pass of the loop above.
    for (const auto& [exterior, interior] : {std::pair{std::nan(""), 2.0}, {2.0, double(INFINITY)}}) {
        Resample(0.1, exterior, interior);
        ExpectRefused("ERROR : [VDB][RESAMPLE]: Band widths must be finite numbers", "width");
    }
}

// OpenVDB refuses voxels below about 1.443e-5, so the floor of 0.00001 ends in its error.
TEST_F(ResampleTest, VoxelSizesBelowTheFloorEndInOpenVDBsRefusal) {
    // Builds the result that the refusal below must leave in place.
    Resample(0.2);
    ASSERT_NE(Result(), nullptr);
    const std::string refusal = "ERROR : [VDB][RESAMPLE]:ArithmeticError: Non-zero scale values required";
    runtime->Set("resample.VoxelSize", 0.0);
    ExpectRefused(refusal, "0");
    runtime->Set("resample.VoxelSize", -1.0);  // clamps to the same floor
    EXPECT_EQ(Result(), GridAt(*runtime, "resample.outVDBGrid"));
    // The no-change line instead of a second error shows two things: the parameters of a refused
    // evaluation are stored, and they are compared after the clamp, since 0 and -1 differ as set.
    EXPECT_EQ(NodeLines(), std::vector<std::string>{kNoChange});
    runtime->Set("resample.VoxelSize", std::nan(""));
    Result();
    // NaN is answered as unchanged as well, so it too has ended at the stored floor value.
    EXPECT_EQ(NodeLines(), std::vector<std::string>{kNoChange});
}

// The output is estimated before the work: a level set grows 4 times and a fog volume 8 times
// per halving of the voxel size.
TEST_F(ResampleTest, OutputsAboveTheMemoryBudgetAreRefusedBeforeTheWork) {
    Resample(0.2);
    ASSERT_NE(Result(), nullptr);
    setenv("HALVARN_MEMORY_BUDGET", "50000000", 1);  // 50 MB
    // At this size one layer of voxels over the unit sphere has about 12.6 million of them. A band
    // of 4 layers needs some 200 MB for its float values alone, well over the budget.
    Resample(0.001);
    ExpectRefused("ERROR : [VDB][RESAMPLE]: Not enough memory: the work needs about ", "level set");
    // A distance field's background FLT_MAX says nothing of its band.
    runtime->Pull({"source.outVDBGrid"});
    const auto sphere = openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "source.outVDBGrid"));
    auto farBackground = openvdb::FloatGrid::create(std::numeric_limits<float>::max());
    farBackground->setTransform(sphere->transform().copy());
    farBackground->setGridClass(openvdb::GRID_LEVEL_SET);
    // Copies only the active band, so this grid differs from the sphere in its background and in
    // its inactive values, while the band itself is the same.
    for (auto it = sphere->cbeginValueOn(); it; ++it) farBackground->tree().setValue(it.getCoord(), *it);
    ReplaceGridAt(*runtime, "source.outVDBGrid", farBackground);
    // The voxel size is still 0.001, so the replaced input alone brings the new evaluation.
    ExpectRefused("ERROR : [VDB][RESAMPLE]: Not enough memory: the work needs about ", "background FLT_MAX");
    // The changed setting makes the source build again, and its fog volume takes the place of the
    // grid put there above.
    runtime->Set("source.ConvertToFogvolume", true);
    // The solid unit sphere covers about 33.5 million voxels at this size, but only about 33,500
    // at 0.05, which fits.
    Resample(0.005);
    ExpectRefused("ERROR : [VDB][RESAMPLE]: Not enough memory: the work needs about ", "fog volume");
    Resample(0.05);  // fits
    const auto result = FloatResult();
    // The variable belongs to the whole process, so it is cleared before the ASSERT below can
    // leave the test and pass the budget on to later ones.
    unsetenv("HALVARN_MEMORY_BUDGET");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->getGridClass(), openvdb::GRID_FOG_VOLUME);
}

// Every other grid is resampled value by value into a fog volume of its type, background kept.
TEST_F(ResampleTest, OtherGridsComeOutAsFogVolumesOfTheirType) {
    // Vector, bool and integer grids marked as level sets are in the table because the class alone
    // must not choose the rebuild: only float and double level sets are rebuilt as such.
    const std::vector<std::pair<std::string, openvdb::GridBase::Ptr>> inputs = {
        {"float of no class", Block<openvdb::FloatGrid>(0.75f, openvdb::GRID_UNKNOWN)},
        {"float fog", Block<openvdb::FloatGrid>(0.75f, openvdb::GRID_FOG_VOLUME)},
        {"vec3s velocity", Block<openvdb::Vec3SGrid>(openvdb::Vec3s(1, 2, 3), openvdb::GRID_UNKNOWN)},
        {"vec3s of class level set", Block<openvdb::Vec3SGrid>(openvdb::Vec3s(1, 2, 3), openvdb::GRID_LEVEL_SET)},
        {"bool of class level set", Block<openvdb::BoolGrid>(true, openvdb::GRID_LEVEL_SET)},
        {"int32 of class level set", Block<openvdb::Int32Grid>(7, openvdb::GRID_LEVEL_SET)},
        {"vec3i", Block<openvdb::Vec3IGrid>(openvdb::Vec3i(1, 2, 3), openvdb::GRID_STAGGERED)},
        {"double", Block<openvdb::DoubleGrid>(0.5, openvdb::GRID_FOG_VOLUME)},
        {"int64", Block<openvdb::Int64Grid>(9, openvdb::GRID_UNKNOWN)},
        {"vec3d", Block<openvdb::Vec3DGrid>(openvdb::Vec3d(4, 5, 6), openvdb::GRID_UNKNOWN)},
    };
    // The blocks have a zero background, which can't show that a background is kept. This grid has
    // 5 and is checked on its own after the loop, since it lacks the name and the block expected
    // there.
    auto withBackground = openvdb::FloatGrid::create(5.f);
    withBackground->tree().setValue(openvdb::Coord(0), 0.75f);
    Resample(0.05);
    for (const auto& [label, input] : inputs) {
        ReplaceGridAt(*runtime, "source.outVDBGrid", input);
        const auto result = Result();
        ASSERT_NE(result, nullptr) << label;
        EXPECT_EQ(result->type(), input->type()) << label;
        EXPECT_EQ(result->getGridClass(), openvdb::GRID_FOG_VOLUME) << label;
        EXPECT_EQ(result->getName(), "block") << label;
        EXPECT_EQ(result->transform(), *openvdb::math::Transform::createLinearTransform(0.05f)) << label;
        // The block's centre, world (0.05, 0.05, 0.05), keeps the block's value.
        const bool sampled = result->apply<ResampledTypes>([&](const auto& grid) {
            using GridT = std::decay_t<decltype(grid)>;
            // The type comes from the result, so this cast relies on the input having the same
            // one, which is compared above.
            const auto& typed = static_cast<const GridT&>(*input);
            // Index 1 at voxel size 0.05 is index 0.5 in the input, midway between eight voxels of
            // one value, so interpolation gives that value back, for integer and bool grids too.
            EXPECT_EQ(grid.tree().getValue(openvdb::Coord(1)), typed.tree().getValue(openvdb::Coord(0))) << label;
        });
        // apply returns false without calling the lambda when the grid's type is not in the list,
        // and then the value would go unchecked.
        EXPECT_TRUE(sampled) << label;
        EXPECT_TRUE(NodeLines().empty()) << label;
    }
    ReplaceGridAt(*runtime, "source.outVDBGrid", withBackground);
    const auto result = FloatResult();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->background(), 5.f);
}

TEST_F(ResampleTest, AnyPruneToleranceButZeroPrunes) {
    // An 8^3 block at voxel size 0.1 resampled to 0.025: its inside fills 27 leaves of one value.
    auto block = openvdb::Vec3SGrid::create();
    block->setTransform(openvdb::math::Transform::createLinearTransform(0.1));
    block->tree().fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(7)), openvdb::Vec3s(1, 2, 3), true);
    ReplaceGridAt(*runtime, "source.outVDBGrid", block);
    Resample(0.025);
    const auto unpruned = openvdb::gridPtrCast<openvdb::Vec3SGrid>(Result());
    ASSERT_NE(unpruned, nullptr);
    // Only the tolerance changes between the two results, so any difference in leaves comes from
    // pruning.
    runtime->Set("resample.PruneTol", 0.01);
    const auto pruned = openvdb::gridPtrCast<openvdb::Vec3SGrid>(Result());
    ASSERT_NE(pruned, nullptr);
    // The voxels are 4 times finer, so indices 0 to 7 become 0 to 28. Three whole leaves fit on
    // each axis (0-7, 8-15, 16-23), 27 in all, and pruning turns each into a tile.
    EXPECT_LE(pruned->tree().leafCount() + 27, unpruned->tree().leafCount());
    // An active tile counts for all the voxels it covers, so pruning must not change this number.
    EXPECT_EQ(pruned->activeVoxelCount(), unpruned->activeVoxelCount());
}

TEST_F(ResampleTest, RefusedInputsLeaveTheRecordAsItWas) {
    Resample(0.2);
    const auto earlier = Result();
    ASSERT_NE(earlier, nullptr);
    auto strings = StringGrid::create(std::string("none"));
    strings->tree().setValue(openvdb::Coord(0), "word");
    ReplaceGridAt(*runtime, "source.outVDBGrid", strings);
    ExpectRefused("ERROR : [VDB][RESAMPLE]: String dtat type is not allowed to resampling!", "string grid");
    EXPECT_EQ(Result(), earlier);  // the refused parameters are stored
    EXPECT_EQ(NodeLines(), std::vector<std::string>{kNoChange});
    // A changed parameter is needed to get past the no-change answer; the string grid is then
    // examined and refused again.
    runtime->Set("resample.PruneTol", 0.5);
    ExpectRefused("ERROR : [VDB][RESAMPLE]: String dtat type is not allowed to resampling!", "string grid again");

    // Without an input the node logs a notice and keeps its record, so nodes below still find the
    // earlier grid.
    runtime->Disconnect("resample.inVDBGrid");
    EXPECT_EQ(Result(), earlier);
    EXPECT_EQ(NodeLines(), std::vector<std::string>{"INFO : [VDB][RESAMPLE]: Empty grid on input"});
}

// OpenVDB builds a transform of any finite voxel size, but the level set's band and positions then
// leave the float range, its single-precision mesh positions name no voxel, or the resampler's
// scale factor overflows: each is refused with a warning.
TEST_F(ResampleTest, VoxelSizesWhoseMappingOverflowsAreRefused) {
    Resample(0.2);
    ASSERT_NE(Result(), nullptr);
    runtime->Pull({"source.outVDBGrid"});
    auto far = GridAt(*runtime, "source.outVDBGrid")->deepCopyGrid();
    far->transform().postTranslate(openvdb::Vec3d(1e3, 0, 0));
    const struct {
        const char* label;
        bool fog, far;
        double voxelSize;
        const char* line;
    } cases[] = {
        {"level set, infinite", false, false, INFINITY, "takes the grid's world positions beyond the float range"},
        {"fog, infinite", true, false, INFINITY, "is more than 2^31 times the grid's voxel size"},
        {"fog, 1e9", true, false, 1e9, "is more than 2^31 times the grid's voxel size"},
        {"level set 1000 away, 2e-5", false, true, 2e-5, "puts the grid outside the index range"},
    };
    for (const auto& c : cases) {
        runtime->Set("source.ConvertToFogvolume", c.fog);
        if (c.far) ReplaceGridAt(*runtime, "source.outVDBGrid", far);
        runtime->Set("resample.VoxelSize", c.voxelSize);
        ExpectRefused("WARNING : [VDB][RESAMPLE]: VoxelSize ", c.label);
    }
}

// A wide exterior band grows into a ball about the surface; a wide interior band fills only the
// inside; halving a box of tiles on the way to large voxels samples them voxel by voxel.
TEST_F(ResampleTest, EstimatesHoldForWideBandsAndTiles) {
    Resample(0.2);
    ASSERT_NE(Result(), nullptr);
    setenv("HALVARN_MEMORY_BUDGET", "10000000000", 1);  // 10 GB; the band of 1000 voxels needs about 70
    Resample(0.1, 1000.0, 2.0);
    ExpectRefused("ERROR : [VDB][RESAMPLE]: Not enough memory: the work needs about ", "extWidth 1000");
    // 200 MB: the band itself is small, but a first rebuild on all worker threads grows the
    // process by about 90 MB whatever the widths (AddressSanitizer's own memory by far more).
    setenv("HALVARN_MEMORY_BUDGET", kAddressSanitizer ? "2000000000" : "200000000", 1);
    Resample(0.1, 2.0, 1e7);
    const auto filled = FloatResult();
    ASSERT_NE(filled, nullptr);
    EXPECT_TRUE(filled->tree().isValueOn(openvdb::Coord(0)));
    EXPECT_LT(filled->tree().getValue(openvdb::Coord(0)), -0.9f);
    EXPECT_TRUE(NodeLines().empty());

    auto box = openvdb::FloatGrid::create(0.f);
    box->tree().fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(1023)), 1.f, true);
    box->setGridClass(openvdb::GRID_FOG_VOLUME);
    ReplaceGridAt(*runtime, "source.outVDBGrid", box);
    setenv("HALVARN_MEMORY_BUDGET", "500000000", 1);  // the first halving alone holds 512^3 voxels
    Resample(4.0);
    ExpectRefused("ERROR : [VDB][RESAMPLE]: Not enough memory: the work needs about ", "tiles to voxel size 4");
    unsetenv("HALVARN_MEMORY_BUDGET");
}

}  // namespace
}  // namespace halvarn::test
