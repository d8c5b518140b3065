// The morphing node: A's surface moves towards B, the default spatial scheme's refusal, B on
// another transform, refused inputs and blend times, the memory budget and change detection.
#include "support/level_set_probe.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

namespace halvarn::test {
namespace {

using json = nlohmann::json;

const std::string kOut = "morph.outVDBGrid";
const std::string kPrefix = "[VDB][Morpher]: ";
// Built from kPrefix when the program starts. Strings in one source file are initialised in the
// order they are defined, so kPrefix has to stay above this line.
const std::string kNoChanges = "INFO : " + kPrefix + "No changes on input, used prev result";

// Sphere A of radius 1 about the origin, target B of radius 1 about (0.3, 0, 0), voxel size 0.1.
class MorpherTest : public GridNodeTest {
protected:
    MorpherTest() : GridNodeTest(kOut, kPrefix) {}
    // Tests that run several cases call this again at the start of each one, so a case begins with
    // newly added nodes and default parameters.
    void SetUp() override {
        PluginTest::SetUp();
        for (const char* sphere : {"a", "b"}) {
            runtime->AddNode(sphere, "VDB_Platonic");
            runtime->Set(std::string(sphere) + ".Radius", 1.0);
            runtime->Set(std::string(sphere) + ".BandWidth", 3.0);
            // The morpher takes level sets only, so the spheres must not be turned into fog
            // volumes.
            runtime->Set(std::string(sphere) + ".ConvertToFogvolume", false);
        }
        runtime->Set("b.Center", json::array({0.3, 0.0, 0.0}));
        runtime->AddNode("morph", "VDB_Morpher");
        // The port's default, 1, is a scheme the node refuses, so every test starts from one that
        // works.
        runtime->Set("morph.AdvectionSpatialScheme", 4);
        runtime->Connect("a.outVDBGrid", "morph.inVDBA");
        runtime->Connect("b.outVDBGrid", "morph.inVDBB");
        runtime->TakeLog();
    }
    // A failed assertion can leave a test before it removes its budget; clearing the variable here
    // keeps it from reaching the next test.
    void TearDown() override { unsetenv("HALVARN_MEMORY_BUDGET"); }
    openvdb::FloatGrid::Ptr Morph() { return Evaluate(); }
    openvdb::FloatGrid::Ptr Input(const std::string& node) { return FloatGridOf(node + ".outVDBGrid"); }
};

TEST_F(MorpherTest, WithEveryPortAtItsDefaultTheSchemeIsRefusedOnce) {
    runtime->Set("morph.AdvectionSpatialScheme", 1);
    EXPECT_EQ(Morph(), nullptr);
    EXPECT_EQ(Lines(), std::vector<std::string>{"ERROR : " + kPrefix + "ValueError: Spatial difference scheme not supported!"});
    // The refused settings are remembered as evaluated. A second pull therefore reports no changes
    // and does not repeat the error, and the output is still empty.
    EXPECT_EQ(Morph(), nullptr);
    EXPECT_EQ(Lines(), std::vector<std::string>{kNoChanges});
}

// Spatial codes 0 and 4 morph, 5 and -1 act as 0; 2 and 3 are refused like 1.
TEST_F(MorpherTest, TheSurfaceMovesTowardsTheTarget) {
    const auto a = Input("a"), b = Input("b");
    // Snapshots taken before the first morph; compared at the end, they show that the node works
    // on copies and leaves both inputs as they were.
    const GridSnapshot aBefore(*a), bBefore(*b);
    const double start = CrossingOnX(*a);
    // Each code differs from the one before it, so each counts as a change. The refused codes come
    // last, when there is an earlier result that must survive them.
    for (const int code : {0, 4, 5, -1, 2, 3}) {
        runtime->Set("morph.AdvectionSpatialScheme", code);
        const auto earlier = GridAt(*runtime, kOut);
        const auto result = Morph();
        if (code == 2 || code == 3) {
            EXPECT_EQ(result, earlier) << code;
            EXPECT_EQ(Lines(), std::vector<std::string>{"ERROR : " + kPrefix +
                                                        "ValueError: Spatial difference scheme not supported!"});
            continue;
        }
        ASSERT_NE(result, nullptr) << code;
        EXPECT_EQ(Rebuilds(), 1) << code;
        // Measured: 1.0 to 1.012 for a blend time of 0.04.
        EXPECT_NEAR(CrossingOnX(*result) - start, 0.012, 0.006) << code;
        EXPECT_EQ(result->getName(), "morpherResult");
        EXPECT_EQ(result->getGridClass(), openvdb::GRID_LEVEL_SET);
        EXPECT_EQ(result->transform(), a->transform());
    }
    EXPECT_TRUE(aBefore.Matches(*a));
    EXPECT_TRUE(bBefore.Matches(*b));
}

// B at another voxel size is rebuilt onto A's transform: the morph then matches the one onto a B
// made on A's own grid.
TEST_F(MorpherTest, ATargetOnAnotherTransformIsRebuiltOntoA) {
    auto a = MakeSphere(1.f, openvdb::Vec3f(0.f), 0.1f);
    // Half a voxel along all three axes, which also moves the sphere's centre to (0.05, 0.05,
    // 0.05).
    a->transform().postTranslate(openvdb::Vec3d(0.05));
    ReplaceGridAt(*runtime, "a.outVDBGrid", a);
    runtime->Set("morph.BlendTime", 0.1);

    ReplaceGridAt(*runtime, "b.outVDBGrid", MakeSphere(1.f, openvdb::Vec3f(0.3f, 0.f, 0.f), 0.05f));
    const auto result = Morph();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->transform(), a->transform());

    // The same target about (0.3, 0, 0), made on A's moved grid.
    auto bOnA = MakeSphere(1.f, openvdb::Vec3f(0.25f, -0.05f, -0.05f), 0.1f);
    bOnA->transform().postTranslate(openvdb::Vec3d(0.05));
    // The comparison rests on this target needing no rebuild, so equal transforms are required and
    // not just expected.
    ASSERT_EQ(bOnA->transform(), a->transform());
    ReplaceGridAt(*runtime, "b.outVDBGrid", bOnA);
    const auto aligned = Morph();
    ASSERT_NE(aligned, result);
    // Without this check two surfaces that had not moved at all would pass the next one.
    EXPECT_GT(CrossingOnX(*result), CrossingOnX(*a) + 0.01);
    EXPECT_NEAR(CrossingOnX(*result), CrossingOnX(*aligned), 0.01);
}

TEST_F(MorpherTest, BlendTimesThatDoNotMoveForwardInFiniteTime) {
    const double kInf = std::numeric_limits<double>::infinity();
    const struct {
        const char* label;
        double time;
        std::string warning;  // empty: an unmoved copy of A
    } kCases[] = {
        {"+inf", kInf, "BlendTime must be a finite time, got inf: nothing moved"},
        {"-inf", -kInf, "BlendTime must be a finite time, got -inf: nothing moved"},
        {"NaN", std::nan(""), "BlendTime must be a finite time, got nan: nothing moved"},
        {"negative", -0.04, ""},  // the morph runs forward only
    };
    for (const auto& c : kCases) {
        SetUp();
        // A morph at the default time first, so there is a grid and a stamp to compare with.
        const auto earlier = Morph();
        const int64_t stamp = Stamp();
        runtime->Set("morph.BlendTime", c.time);
        runtime->TakeLog();
        const auto result = Morph();
        // A negative time is accepted and gives a new grid equal to A in all but its name, whereas
        // the three times that are not finite keep the earlier grid and its stamp.
        if (c.warning.empty()) {
            ASSERT_NE(result, earlier) << c.label;
            auto unmoved = Input("a")->deepCopy();
            // The node names its result, so the copy needs the same name before the two can match.
            unmoved->setName("morpherResult");
            EXPECT_TRUE(GridSnapshot(*unmoved).Matches(*result)) << c.label;
            continue;
        }
        EXPECT_EQ(result, earlier) << c.label;
        EXPECT_EQ(Stamp(), stamp) << c.label;
        EXPECT_EQ(Lines(), std::vector<std::string>{"WARNING : " + kPrefix + c.warning}) << c.label;
    }
}

// The budget is tested before B's rebuild and before the band grows over a long blend time.
TEST_F(MorpherTest, WorkBeyondTheMemoryBudgetIsRefused) {
    // Each row changes something after the first morph, or the node would answer "No changes"
    // without testing the budget. The first row changes B's voxel size, the second only moves the
    // time from 0.04 to 0.05 with B on A's transform, and the third asks for 1000 units of time.
    const struct {
        const char* label;
        const char* budget;  // null: the machine's own
        double blendTime;
        double targetVoxelSize;
    } kCases[] = {
        {"B rebuilt onto A", "100000", 0.04, 0.05},
        {"a small morph", "100000", 0.05, 0.1},
        {"a blend time of 10^4 steps", nullptr, 1000.0, 0.1},
    };
    for (const auto& c : kCases) {
        SetUp();
        const auto earlier = Morph();
        const int64_t stamp = Stamp();
        runtime->Set("b.voxelSize", c.targetVoxelSize);
        runtime->Pull({"b.outVDBGrid"});  // the target is built before the budget is set
        runtime->Set("morph.BlendTime", c.blendTime);
        if (c.budget) setenv("HALVARN_MEMORY_BUDGET", c.budget, 1);
        runtime->TakeLog();
        EXPECT_EQ(Morph(), earlier) << c.label;
        EXPECT_EQ(Stamp(), stamp) << c.label;
        const auto lines = Lines();
        ASSERT_EQ(lines.size(), 1u) << c.label;
        // Only the start of the line is compared, as the figures after it depend on the case and
        // the machine.
        EXPECT_EQ(lines[0].rfind("ERROR : " + kPrefix + "Not enough memory: the work needs about ", 0), 0u)
            << c.label << ": " << lines[0];
        // Removed before the next round, whose first morph has to succeed and would be refused
        // under 100000 bytes.
        unsetenv("HALVARN_MEMORY_BUDGET");
    }
}

// The band grows by a voxel a step while the morph runs: bounded at the largest speed two bands
// allow, ten units of blend time would not fit this budget, at the speed the spheres start with
// (half that) they do, and the morph runs to its end.
TEST_F(MorpherTest, ALongBlendThatFitsAtItsStartingSpeedIsNotRefused) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's own memory passes the watchdog's budget";
#endif
    // Both spheres are built before the budget is set, so only the morph itself is held to it.
    runtime->Pull({"a.outVDBGrid", "b.outVDBGrid"});
    runtime->Set("morph.BlendTime", 10.0);
    setenv("HALVARN_MEMORY_BUDGET", "85000000", 1);
    runtime->TakeLog();
    const auto result = Morph();
    ASSERT_NE(result, nullptr);
    const auto lines = Lines();
    // A stamp and one further line, so neither a refusal nor an interruption was logged.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("INFO : " + kPrefix + "Stamped at=", 0), 0u) << lines[0];
    // Measured: the surface reaches B's, 0.3 further along x.
    EXPECT_NEAR(CrossingOnX(*result) - CrossingOnX(*Input("a")), 0.3, 0.05);
}

TEST_F(MorpherTest, ASourceWithoutCubicVoxelsGivesTheTrackersError) {
    const auto earlier = Morph();
    const int64_t stamp = Stamp();
    auto stretched = MakeSphere(1.f, openvdb::Vec3f(0.f), 0.1f);
    // Doubling z makes voxels of 0.1 x 0.1 x 0.2. The error comes from OpenVDB's tracker, and the
    // node logs it with its type and keeps the grid and stamp it had.
    stretched->transform().preScale(openvdb::Vec3d(1, 1, 2));
    ReplaceGridAt(*runtime, "a.outVDBGrid", stretched);
    EXPECT_EQ(Morph(), earlier);
    EXPECT_EQ(Stamp(), stamp);
    EXPECT_EQ(Lines(), std::vector<std::string>{"ERROR : " + kPrefix +
                                                "RuntimeError: The transform must have uniform scale for the "
                                                "LevelSetTracker to function"});
}

TEST_F(MorpherTest, OnlyFloatLevelSetsAreMorphed) {
    // Its class is level set and only its value type is wrong, so this case shows that the type is
    // tested as well as the class.
    auto doubleLevelSet = openvdb::DoubleGrid::create(0.3);
    doubleLevelSet->setGridClass(openvdb::GRID_LEVEL_SET);
    // Kept as functions because each must run after that round's SetUp() and first morph, on the
    // nodes that exist by then.
    const std::vector<std::pair<std::string, std::function<void()>>> refusals = {
        {"fog volume on A", [&] { runtime->Set("a.ConvertToFogvolume", true); }},
        {"fog volume on B", [&] { runtime->Set("b.ConvertToFogvolume", true); }},
        {"double level set on A", [&] { ReplaceGridAt(*runtime, "a.outVDBGrid", doubleLevelSet); }},
    };
    for (const auto& [label, refuse] : refusals) {
        SetUp();
        const auto earlier = Morph();
        refuse();
        runtime->TakeLog();
        // Unlike the refused scheme, which is logged once, this warning comes back on every
        // evaluation while the input stays unsuitable.
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_EQ(Morph(), earlier) << label;
            EXPECT_EQ(Lines(), std::vector<std::string>{"WARNING : " + kPrefix + "Only float level sets are allowed!"})
                << label;
        }
    }
}

TEST_F(MorpherTest, MissingInputsAreLogged) {
    runtime->Disconnect("morph.inVDBB");
    EXPECT_EQ(Morph(), nullptr);
    EXPECT_EQ(Lines(), std::vector<std::string>{"INFO : " + kPrefix + "Empty grid on b-input"});
    // Now both inputs are missing, yet only A is reported: A is looked at first and its absence
    // ends the evaluation.
    runtime->Disconnect("morph.inVDBA");
    EXPECT_EQ(Morph(), nullptr);
    EXPECT_EQ(Lines(), std::vector<std::string>{"INFO : " + kPrefix + "Empty grid on a-input"});
}

TEST_F(MorpherTest, EachParameterAndEachUpstreamStampCountsAsAChange) {
    const auto threaded = Morph();
    runtime->TakeLog();
    Morph();
    EXPECT_EQ(Lines(), std::vector<std::string>{kNoChanges});

    runtime->Set("morph.Multithreaded", false);
    const auto serial = Morph();
    EXPECT_EQ(Rebuilds(), 1);
    // Equal active counts together with equal values at every active voxel of the threaded result
    // mean that threading does not change the outcome. The values are compared exactly, with no
    // tolerance.
    ASSERT_EQ(serial->activeVoxelCount(), threaded->activeVoxelCount());
    for (auto it = threaded->cbeginValueOn(); it; ++it) ASSERT_EQ(serial->tree().getValue(it.getCoord()), *it);

    // The changes add up from row to row, and each value differs from the one in force. The two
    // radius rows touch no port of the morpher; they reach it through the new stamp of the sphere
    // upstream.
    const std::vector<std::pair<std::string, json>> changes = {
        {"morph.AdvectionSpatialScheme", 0}, {"morph.AdvectionTemporalScheme", 2},
        {"morph.RenormSteps", 1},            {"morph.RenormSpatialScheme", 4},
        {"morph.RenormTemporalScheme", 0},   {"morph.BlendTime", 0.05},
        {"a.Radius", 0.9},                   {"b.Radius", 0.9},
    };
    for (const auto& [port, value] : changes) {
        runtime->Set(port, value);
        Morph();
        EXPECT_EQ(Rebuilds(), 1) << port;
    }
}

}  // namespace
}  // namespace halvarn::test
