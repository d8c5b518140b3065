// The class change node: level set to fog volume and back, the band of the rebuilt level set, an
// input that already has the class, grids of class unknown, and the refused and failing inputs.
#include "support/level_set_probe.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace halvarn::test {
namespace {

const std::string kOut = "change.outVDBGrid";
const std::string kPrefix = "[VDB][CHANGEGRIDCLASS]: ";

// A sphere of half width 3 voxels from the sphere node, as a level set or a fog volume.
class ChangeGridClassTest : public GridNodeTest {
protected:
    ChangeGridClassTest() : GridNodeTest(kOut, kPrefix) {}
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("sphere", "VDB_Platonic");
        runtime->Set("sphere.Radius", 1.0);
        runtime->Set("sphere.BandWidth", 3.0);
        runtime->Set("sphere.ConvertToFogvolume", false);
        runtime->AddNode("change", "VDB_ChangeGridClass");
        runtime->Connect("sphere.outVDBGrid", "change.inVDBGrid");
        runtime->TakeLog();
    }
    openvdb::FloatGrid::Ptr Change() { return Evaluate(); }
    openvdb::FloatGrid::Ptr Sphere() { return FloatGridOf("sphere.outVDBGrid"); }
};

void ExpectFog(const openvdb::FloatGrid& fog, const std::string& label) {
    EXPECT_EQ(fog.getGridClass(), openvdb::GRID_FOG_VOLUME) << label;
    EXPECT_EQ(fog.background(), 0.f) << label;
    ASSERT_GT(fog.activeVoxelCount(), 0u) << label;
    for (auto it = fog.cbeginValueOn(); it; ++it) {
        ASSERT_GT(*it, 0.f) << label;
        ASSERT_LE(*it, 1.f) << label;
    }
}

TEST_F(ChangeGridClassTest, ALevelSetBecomesAFogVolume) {
    const auto sphere = Sphere();
    const GridSnapshot before(*sphere);
    const auto fog = Change();
    ASSERT_NE(fog, nullptr);
    ExpectFog(*fog, "level set");
    EXPECT_EQ(fog->getName(), "PlatonicSphere");
    EXPECT_LT(fog->tree().getValue(openvdb::Coord(0)), 1.f + 1e-6f);
    EXPECT_EQ(fog->tree().getValue(openvdb::Coord(20, 0, 0)), 0.f);
    const auto log = runtime->TakeLog();
    EXPECT_EQ(CountStartingWith(log, kPrefix + "Stamped at="), 1);
    EXPECT_EQ(CountStartingWith(log, kPrefix + "Done in="), 1);
    EXPECT_TRUE(before.Matches(*sphere));
}

// The rebuilt band is the voxel size taken as voxels, raised to 1.000001 voxels: at voxel size 0.1
// that floor gives 1832 voxels and background 0.1 (without it: 84 voxels and background 0.01); at
// voxel size 1 it changes nothing. The surface lies where the fog is 0.5, 1.5 voxels inside.
TEST_F(ChangeGridClassTest, AFogVolumeBecomesALevelSetOfItsHalfIsoSurface) {
    const struct {
        double voxelSize, radius;
    } kCases[] = {{0.1, 1.0}, {1.0, 10.0}};
    for (const auto& c : kCases) {
        SetUp();
        runtime->Set("sphere.voxelSize", c.voxelSize);
        runtime->Set("sphere.Radius", c.radius);
        runtime->Set("sphere.ConvertToFogvolume", true);
        runtime->Set("change.SDFtoFOG", false);
        const auto fog = Sphere();
        const GridSnapshot before(*fog);
        const auto levelSet = Change();
        const std::string label = "voxel size " + std::to_string(c.voxelSize);
        ASSERT_NE(levelSet, nullptr) << label;
        EXPECT_EQ(levelSet->getGridClass(), openvdb::GRID_LEVEL_SET) << label;
        EXPECT_EQ(levelSet->getName(), "PlatonicSphere") << label;
        EXPECT_EQ(levelSet->transform(), fog->transform()) << label;
        EXPECT_NEAR(levelSet->background(), c.voxelSize * 1.000001, 1e-6 * c.voxelSize) << label;
        EXPECT_NEAR(double(levelSet->activeVoxelCount()), 1832.0, 40.0) << label;
        const double surface = c.radius - 1.5 * c.voxelSize;
        EXPECT_NEAR(CrossingOnX(*levelSet, 2.0 * c.radius), surface, 0.5 * c.voxelSize) << label;
        EXPECT_EQ(WrongSigns(*levelSet, openvdb::Vec3d(0.0), surface, 2.0), 0) << label;
        EXPECT_TRUE(before.Matches(*fog)) << label;
    }
}

TEST_F(ChangeGridClassTest, AGridThatHasTheClassIsCopiedWithANewStamp) {
    const struct {
        bool fogInput, toFog;
        std::string warning;
    } kCases[] = {{false, false, "Input grid  is already LEVEL_SET class"},
                  {true, true, "Input grid  is already FOG_VOLUME class"}};
    for (const auto& c : kCases) {
        SetUp();
        runtime->Set("sphere.ConvertToFogvolume", c.fogInput);
        runtime->Set("change.SDFtoFOG", c.toFog);
        const auto input = Sphere();
        runtime->AddNode("copy", "VDB_CopyGrid");
        runtime->Connect(kOut, "copy.inVDBGrid");
        runtime->Pull({"copy.outVDBGrid"});
        const auto log = runtime->TakeLog();
        EXPECT_EQ(NodeLines(log, kPrefix), (std::vector<std::string>{"WARNING : " + kPrefix + c.warning,
                                                                     "INFO : " + kPrefix + "Stamped at=" +
                                                                         std::to_string(int32_t(Stamp()))}));
        const auto copy = openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, kOut));
        ASSERT_NE(copy, input);
        EXPECT_TRUE(GridSnapshot(*input).Matches(*copy)) << c.warning;
        EXPECT_EQ(CountStartingWith(log, "[VDB][COPYGRID]: Stamped at="), 1);
    }
}

// Only fog volumes and level sets count as having a class: an unknown one is converted either way.
// With background 0 and values of -2 and 2, the fog conversion finds no band and gives an empty fog.
TEST_F(ChangeGridClassTest, AGridOfUnknownClassIsConvertedEitherWay) {
    auto unknownLevelSet = MakeSphere(1.f, openvdb::Vec3f(0.f), 0.1f);
    unknownLevelSet->setGridClass(openvdb::GRID_UNKNOWN);
    ReplaceGridAt(*runtime, "sphere.outVDBGrid", unknownLevelSet);
    ExpectFog(*Change(), "unknown to fog");

    auto unknownFog = Change()->deepCopy();
    unknownFog->setGridClass(openvdb::GRID_UNKNOWN);
    ReplaceGridAt(*runtime, "sphere.outVDBGrid", unknownFog);
    runtime->Set("change.SDFtoFOG", false);
    const auto levelSet = Change();
    ASSERT_NE(levelSet, nullptr);
    EXPECT_EQ(levelSet->getGridClass(), openvdb::GRID_LEVEL_SET);
    EXPECT_EQ(WrongSigns(*levelSet, openvdb::Vec3d(0.0), 0.85, 2.0), 0);

    auto zeroBackground = openvdb::FloatGrid::create(0.f);
    zeroBackground->tree().setValue(openvdb::Coord(0), -2.f);
    zeroBackground->tree().setValue(openvdb::Coord(1, 0, 0), 2.f);
    ReplaceGridAt(*runtime, "sphere.outVDBGrid", zeroBackground);
    runtime->Set("change.SDFtoFOG", true);
    const auto emptyFog = Change();
    ASSERT_NE(emptyFog, nullptr);
    EXPECT_EQ(emptyFog->getGridClass(), openvdb::GRID_FOG_VOLUME);
    EXPECT_EQ(emptyFog->activeVoxelCount(), 0u);
}

TEST_F(ChangeGridClassTest, FogsWithoutASoundSurface) {
    runtime->Set("change.SDFtoFOG", false);
    const auto earlier = Change();

    // No value reaches 0.5: an empty level set.
    auto faint = openvdb::FloatGrid::create(0.f);
    faint->setGridClass(openvdb::GRID_FOG_VOLUME);
    faint->tree().fill(openvdb::CoordBBox(openvdb::Coord(-3), openvdb::Coord(3)), 0.2f);
    ReplaceGridAt(*runtime, "sphere.outVDBGrid", faint);
    const auto empty = Change();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->getGridClass(), openvdb::GRID_LEVEL_SET);
    EXPECT_EQ(empty->activeVoxelCount(), 0u);
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), kPrefix + "Stamped at="), 1);

    // A NaN voxel: the mesher's error, the earlier grid and stamp kept.
    const int64_t stamp = Stamp();
    auto withNaN = faint->deepCopy();
    withNaN->tree().fill(openvdb::CoordBBox(openvdb::Coord(-2), openvdb::Coord(2)), 1.f);
    withNaN->tree().setValue(openvdb::Coord(2, 0, 0), std::numeric_limits<float>::quiet_NaN());
    ReplaceGridAt(*runtime, "sphere.outVDBGrid", withNaN);
    EXPECT_EQ(Change(), empty);
    EXPECT_EQ(Stamp(), stamp);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR : " + kPrefix + "ValueError: VolumeToMesh encountered NaNs or infs", 0), 0u)
        << lines[0];
    ASSERT_NE(earlier, nullptr);
}

TEST_F(ChangeGridClassTest, OnlyFloatGridsAreConverted) {
    const auto earlier = Change();
    auto doubleGrid = openvdb::DoubleGrid::create(0.3);
    doubleGrid->setGridClass(openvdb::GRID_LEVEL_SET);
    ReplaceGridAt(*runtime, "sphere.outVDBGrid", doubleGrid);
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(Change(), earlier);
        EXPECT_EQ(Lines(), std::vector<std::string>{"WARNING : " + kPrefix + "Invalid grid data type! Float only allowed!"});
    }
}

TEST_F(ChangeGridClassTest, TheDirectionAloneCountsAsAChange) {
    Change();
    runtime->TakeLog();
    Change();
    EXPECT_EQ(Lines(), std::vector<std::string>{"INFO : " + kPrefix + "No changes on input, used prev result"});
    runtime->Set("change.SDFtoFOG", false);
    Change();
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), kPrefix + "Stamped at="), 1);
}

// A voxel size of 10^4 takes 10^4 voxels as the band: refused before any work.
TEST_F(ChangeGridClassTest, ABandBeyondTheMemoryBudgetIsRefused) {
    runtime->Set("sphere.ConvertToFogvolume", true);
    runtime->Set("change.SDFtoFOG", false);
    auto fog = Sphere()->deepCopy();
    fog->transform().preScale(1e5);  // voxel size 1e4
    ReplaceGridAt(*runtime, "sphere.outVDBGrid", fog);
    EXPECT_EQ(Change(), nullptr);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR : " + kPrefix + "Not enough memory: the work needs about ", 0), 0u) << lines[0];
}

/// A fog volume of active tiles only: a box of `side` voxels at voxel size 1.
openvdb::FloatGrid::Ptr TileBox(int side) {
    auto box = openvdb::FloatGrid::create(0.f);
    box->tree().fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(side - 1)), 1.f, true);
    box->setGridClass(openvdb::GRID_FOG_VOLUME);
    return box;
}

// The mesher voxelises the faces of the tiles and the band fills whole leaves along them: a 1024^3
// box takes about 1.9 GB, far more than its faces' band alone (about 0.3 GB).
TEST_F(ChangeGridClassTest, AFogOfTilesIsEstimatedByItsFaces) {
    runtime->Set("change.SDFtoFOG", false);
    ReplaceGridAt(*runtime, "sphere.outVDBGrid", TileBox(1024));
    setenv("HALVARN_MEMORY_BUDGET", "1000000000", 1);
    const auto result = Change();
    unsetenv("HALVARN_MEMORY_BUDGET");
    EXPECT_EQ(result, nullptr);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR : " + kPrefix + "Not enough memory: the work needs about ", 0), 0u) << lines[0];
}

// The fog conversion and the copy of a grid that has the class both start from a deep copy: it is
// estimated first, and the same inputs are tried again once memory allows.
TEST_F(ChangeGridClassTest, CopiesAboveTheMemoryBudgetAreRefused) {
    for (const bool sdfToFog : {true, false}) {
        SetUp();
        runtime->Set("change.SDFtoFOG", sdfToFog);
        Sphere();
        runtime->TakeLog();
        setenv("HALVARN_MEMORY_BUDGET", "1000", 1);
        const auto refused = Change();
        unsetenv("HALVARN_MEMORY_BUDGET");
        EXPECT_EQ(refused, nullptr) << sdfToFog;
        const auto lines = Lines();
        ASSERT_EQ(lines.size(), 1u) << sdfToFog;
        EXPECT_EQ(lines[0].rfind("ERROR : " + kPrefix + "Not enough memory: the work needs about ", 0), 0u) << lines[0];
        const auto result = Change();
        ASSERT_NE(result, nullptr) << sdfToFog;
        EXPECT_EQ(result->getGridClass(), sdfToFog ? openvdb::GRID_FOG_VOLUME : openvdb::GRID_LEVEL_SET);
    }
}

}  // namespace
}  // namespace halvarn::test
