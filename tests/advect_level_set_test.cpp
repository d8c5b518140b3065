// The advection node: a constant velocity moves the surface and back, scheme codes, change
// detection, the fallback copy without a usable velocity, and the refused time steps.
#include "support/level_set_probe.h"

#include <cmath>
#include <functional>
#include <limits>

namespace halvarn::test {
namespace {

using json = nlohmann::json;

const std::string kOut = "advect.outVDBGrid";
// Expected log lines are built from this prefix and compared as whole strings, so a change to the
// node's wording shows up here.
const std::string kPrefix = "[VDB][ADVECTLS]: ";
constexpr double kInf = std::numeric_limits<double>::infinity();

// A level-set sphere of radius 1 at voxel size 0.1, in a constant velocity (1, 0, 0) given by the
// background of an empty vector grid on the same transform.
class AdvectTest : public GridNodeTest {
protected:
    AdvectTest() : GridNodeTest(kOut, kPrefix) {}
    // Tests also call this in mid-run, so that each case of a loop starts from the same three-node
    // scene and no setting or replaced grid of the case before it carries over.
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("sphere", "VDB_Platonic");
        runtime->Set("sphere.Radius", 1.0);
        runtime->Set("sphere.BandWidth", 3.0);
        // A fog volume would be refused by the advection node, which takes only float level sets.
        runtime->Set("sphere.ConvertToFogvolume", false);
        runtime->AddNode("velocity", "VDB_CreateGrid");
        runtime->Set("velocity.BackgroundValue", json::array({1.0, 0.0, 0.0}));
        runtime->AddNode("advect", "VDB_AdvectLevelSet");
        runtime->Connect("sphere.outVDBGrid", "advect.inVDBLSGrid");
        runtime->Connect("velocity.outVDBGrid", "advect.inVDBVELGrid");
        // Drops the lines logged while the scene was built, so that a test sees only what its own
        // evaluations write.
        runtime->TakeLog();
    }
    openvdb::FloatGrid::Ptr Advect() { return Evaluate(); }
    openvdb::FloatGrid::Ptr Sphere() { return FloatGridOf("sphere.outVDBGrid"); }
    int64_t StampOf(const std::string& gridOutput) { return RecordAt(*runtime, gridOutput)->stamp; }
};

TEST_F(AdvectTest, AConstantVelocityMovesTheSurfaceForwardAndBack) {
    const auto sphere = Sphere();
    const GridSnapshot before(*sphere);
    const double start = CrossingOnX(*sphere);
    // Both times start from the unmoved upstream sphere, not from the previous result, so the
    // second shift is measured from the same start and is negative.
    for (const double time : {0.04, -0.04}) {
        runtime->Set("advect.AdvectionTimeStep", time);
        const auto result = Advect();
        ASSERT_NE(result, nullptr) << time;
        // Speed 1 for a time of 0.04 is a shift of 0.04, or 0.4 voxel. The accepted range, 0.027
        // to 0.047, holds it with room for the error of the numerical scheme.
        EXPECT_NEAR(CrossingOnX(*result) - start, 0.037 * (time > 0 ? 1 : -1), 0.01) << time;
        EXPECT_EQ(result->getName(), "PlatonicSphere");
        EXPECT_EQ(result->getGridClass(), openvdb::GRID_LEVEL_SET);
        EXPECT_EQ(result->transform(), sphere->transform());
        // Compares pointers: the node has to move a grid of its own, and the snapshot check after
        // the loop confirms that the upstream voxels were not written.
        EXPECT_NE(result, sphere);
        const auto log = runtime->TakeLog();
        EXPECT_EQ(CountStartingWith(log, kPrefix + "Stamped at="), 1) << time;
        EXPECT_EQ(CountStartingWith(log, kPrefix + "Done in="), 1) << time;
    }
    EXPECT_TRUE(before.Matches(*sphere));
}

// Codes outside the tables select the first-order schemes: every row runs and moves the surface.
TEST_F(AdvectTest, EverySchemeCodeRuns) {
    const struct {
        int spatial, temporal, renormSpatial, renormTemporal;
    } kCodes[] = {{0, 0, 0, 0}, {-1, -1, -1, -1}, {5, 3, 5, 3}, {9, 1, 9, 2}, {2, 2, 3, 1}, {4, 2, 4, 2}};
    const double start = CrossingOnX(*Sphere());
    for (const auto& c : kCodes) {
        runtime->Set("advect.AdvectionSpatialScheme", c.spatial);
        runtime->Set("advect.AdvectionTemporalScheme", c.temporal);
        runtime->Set("advect.RenormSpatialScheme", c.renormSpatial);
        runtime->Set("advect.RenormTemporalScheme", c.renormTemporal);
        const auto result = Advect();
        const std::string label = std::to_string(c.spatial) + "/" + std::to_string(c.temporal) + "/" +
                                  std::to_string(c.renormSpatial) + "/" + std::to_string(c.renormTemporal);
        // One stamp line shows that this row was really computed. A reused result of the row
        // before would pass the distance check below just as well.
        EXPECT_EQ(CountStartingWith(runtime->TakeLog(), kPrefix + "Stamped at="), 1) << label;
        ASSERT_NE(result, nullptr) << label;
        // One range, 0.025 to 0.049, has to hold for every combination of schemes, so it is
        // slightly wider than in the test above.
        EXPECT_NEAR(CrossingOnX(*result) - start, 0.037, 0.012) << label;
    }
}

TEST_F(AdvectTest, EachParameterAndEachUpstreamStampCountsAsAChange) {
    // Written out so that the later change to 9 starts from a known code instead of the port's
    // default.
    runtime->Set("advect.AdvectionSpatialScheme", 0);
    Advect();
    runtime->TakeLog();
    Advect();
    EXPECT_EQ(Lines(), std::vector<std::string>{"INFO : " + kPrefix + "No changes on input, used prev result"});

    // The changes pile up in this order, and each value has to differ from what its port holds at
    // that moment; a value equal to the default would give no rebuild and fail. The last two rows
    // reach the node only through the stamps of its upstream records.
    const std::vector<std::pair<std::string, json>> changes = {
        {"advect.AdvectionSpatialScheme", 9},  // the same scheme as 0, another code
        {"advect.AdvectionTemporalScheme", 2}, {"advect.RenormSteps", 1},
        {"advect.RenormSpatialScheme", 2},     {"advect.RenormTemporalScheme", 0},
        {"advect.AdvectionTimeStep", 0.03},    {"advect.Multithreaded", false},
        {"sphere.Radius", 0.9},                {"velocity.BackgroundValue", json::array({0.5, 0.0, 0.0})},
    };
    for (const auto& [port, value] : changes) {
        runtime->Set(port, value);
        Advect();
        EXPECT_EQ(Rebuilds(), 1) << port;
    }
}

TEST_F(AdvectTest, SerialLoopsGiveTheSameVoxels) {
    const auto threaded = Advect();
    runtime->Set("advect.Multithreaded", false);
    const auto serial = Advect();
    // Without this the second evaluation could have handed back the first grid, and the loop below
    // would compare it with itself.
    ASSERT_NE(serial, threaded);
    ASSERT_EQ(serial->activeVoxelCount(), threaded->activeVoxelCount());
    // Exact equality, not a tolerance: threading may not change a single bit. The loop visits the
    // active voxels of one grid only, so the equal counts above are what rules out extra active
    // voxels in the other.
    for (auto it = threaded->cbeginValueOn(); it; ++it) ASSERT_EQ(serial->tree().getValue(it.getCoord()), *it);
}

// Without a usable velocity the node hands on an unchanged copy with the level set's own stamp,
// at every evaluation; a valid velocity then gives a new stamp.
TEST_F(AdvectTest, AnUnusableVelocityGivesACopyWithTheLevelSetStamp) {
    // Both grids hold a plausible speed of 1 and differ from a usable velocity only in value type,
    // so it is the type test that rejects them.
    auto doubleVelocity = openvdb::Vec3DGrid::create(openvdb::Vec3d(1, 0, 0));
    auto floatVelocity = openvdb::FloatGrid::create(1.f);
    const std::vector<std::pair<std::string, std::function<void()>>> unusable = {
        {"no velocity", [&] { runtime->Disconnect("advect.inVDBVELGrid"); }},
        {"double vectors", [&] { ReplaceGridAt(*runtime, "velocity.outVDBGrid", doubleVelocity); }},
        {"floats", [&] { ReplaceGridAt(*runtime, "velocity.outVDBGrid", floatVelocity); }},
    };
    for (const auto& [label, makeUnusable] : unusable) {
        // Runs before makeUnusable, which edits the new scene; the other way round the edit would
        // be lost.
        SetUp();
        makeUnusable();
        const auto sphere = Sphere();
        runtime->TakeLog();
        const auto copy = Advect();
        ASSERT_NE(copy, nullptr) << label;
        EXPECT_NE(copy, sphere) << label;
        EXPECT_TRUE(GridSnapshot(*sphere).Matches(*copy)) << label;
        // The copy holds the same surface as the input, so it carries the input's stamp rather
        // than one of its own.
        EXPECT_EQ(Stamp(), StampOf("sphere.outVDBGrid")) << label;
        const std::string warning = "WARNING : " + kPrefix + "Input velocity grid is invalid or has non-supported type";
        EXPECT_EQ(Lines(), std::vector<std::string>{warning}) << label;
        // Only a velocity record takes part in the change test; without one the node always rebuilds.
        const auto again = Advect();
        // Pointer comparison: true for a fresh copy, false for the reused one. Only the row
        // without a velocity expects a fresh copy.
        EXPECT_EQ(again != copy, label == "no velocity") << label;
        EXPECT_EQ(Lines(), std::vector<std::string>{label == "no velocity" ? warning
                                                                           : "INFO : " + kPrefix +
                                                                                 "No changes on input, used prev result"})
            << label;
    }
    SetUp();
    runtime->Disconnect("advect.inVDBVELGrid");
    Advect();
    runtime->Connect("velocity.outVDBGrid", "advect.inVDBVELGrid");
    Advect();
    // The surface has moved now, so sharing the input's stamp would present it as the unmoved
    // level set.
    EXPECT_NE(Stamp(), StampOf("sphere.outVDBGrid"));
    EXPECT_EQ(Rebuilds(), 1);
}

TEST_F(AdvectTest, ALevelSetThatIsNotAFloatLevelSetEmptiesTheRecord) {
    // Each case breaks one half of the requirement: this grid has the level-set class but double
    // values, while the fog volume has float values but another class.
    auto doubleLevelSet = openvdb::DoubleGrid::create(0.3);
    doubleLevelSet->setGridClass(openvdb::GRID_LEVEL_SET);
    const std::vector<std::pair<std::string, std::function<void()>>> invalid = {
        {"fog volume", [&] { runtime->Set("sphere.ConvertToFogvolume", true); }},
        {"double level set", [&] { ReplaceGridAt(*runtime, "sphere.outVDBGrid", doubleLevelSet); }},
    };
    for (const auto& [label, makeInvalid] : invalid) {
        SetUp();
        // A valid result has to exist first, otherwise the null grid expected below would prove
        // nothing.
        ASSERT_NE(Advect(), nullptr);
        const int64_t stamp = Stamp();
        makeInvalid();
        runtime->TakeLog();
        EXPECT_EQ(Advect(), nullptr) << label;
        // The grid is gone but the stamp stays, so an unchanged stamp does not imply that the
        // record still holds a grid.
        EXPECT_EQ(Stamp(), stamp) << label;
        EXPECT_EQ(Lines(), std::vector<std::string>{"INFO : " + kPrefix +
                                                    "Input scalar grid is invalid or has non-supported type or type"})
            << label;
        // The refused input is remembered: a second evaluation reports no changes instead of
        // repeating the type message, although the record is empty.
        Advect();
        EXPECT_EQ(Lines(), std::vector<std::string>{"INFO : " + kPrefix + "No changes on input, used prev result"});
    }
}

// Transforms the advection cannot work on: the tool's error, and the earlier result kept.
TEST_F(AdvectTest, TransformsTheAdvectionRefusesKeepTheEarlierResult) {
    // The error texts are OpenVDB's own, including the exception name in front, and are compared
    // in full, so an OpenVDB update that rewords them fails here.
    const struct {
        const char* label;
        std::function<void(openvdb::math::Transform&)> change;
        std::string error;
    } kTransforms[] = {
        {"non-uniform scale", [](openvdb::math::Transform& t) { t.preScale(openvdb::Vec3d(1, 1, 2)); },
         "RuntimeError: The transform must have uniform scale for the LevelSetTracker to function"},
        {"rotation", [](openvdb::math::Transform& t) { t.preRotate(0.3, openvdb::math::Z_AXIS); },
         "ValueError: MapType not supported!"},
    };
    for (const auto& c : kTransforms) {
        SetUp();
        const auto earlier = Advect();
        const int64_t stamp = Stamp();
        // Same radius and voxel size as the fixture's sphere, which leaves the transform as the
        // only reason for a refusal.
        auto changed = MakeSphere(1.f, openvdb::Vec3f(0.f), 0.1f);
        c.change(changed->transform());
        ReplaceGridAt(*runtime, "sphere.outVDBGrid", changed);
        // Unlike an input of the wrong type, which empties the record, an error thrown by the tool
        // leaves the earlier grid and stamp in place.
        EXPECT_EQ(Advect(), earlier) << c.label;
        EXPECT_EQ(Stamp(), stamp) << c.label;
        EXPECT_EQ(Lines(), std::vector<std::string>{"ERROR : " + kPrefix + c.error}) << c.label;
    }
}

// Times that would never end are refused before the tool runs: infinite and NaN times, and times
// whose steps at the velocity grid's fastest value (anywhere in it) pass 2^23.
TEST_F(AdvectTest, TimeStepsThatWouldNeverEndAreRefused) {
    // The counts follow time * speed / (voxel size * CFL). For the 2e7 row that is 2e7 * 1 / (0.1
    // * 0.9/sqrt(3)) = 3.849e8, far above 2^23 = 8388608. The RK3 row gives 288000 / (0.1/sqrt(3))
    // = 4.99e6, which is below the limit, so it runs although the same voxel is refused with RK1.
    const struct {
        const char* label;
        double time;
        float fastestElsewhere;  // a voxel far from the sphere, 0 for none
        int temporalScheme;
        std::string warning;  // empty: the advection runs
    } kCases[] = {
        {"+inf", kInf, 0.f, 1, "AdvectionTimeStep must be a finite time, got inf: nothing moved"},
        {"-inf", -kInf, 0.f, 1, "AdvectionTimeStep must be a finite time, got -inf: nothing moved"},
        {"NaN", std::nan(""), 0.f, 1, "AdvectionTimeStep must be a finite time, got nan: nothing moved"},
        {"2e7 time units", 2e7, 0.f, 1,
         "AdvectionTimeStep=2e+07 needs about 3.849e+08 steps through the velocity grid, more than the advection "
         "can count (8.38861e+06): nothing moved"},
        // 0.04 * 7.2e6 / (0.1 * CFL) steps: 1.66e7 with RK1's CFL of 0.3/sqrt(3), 5.0e6 with RK3's.
        {"a fast voxel far away, RK1", 0.04, 7.2e6f, 0,
         "AdvectionTimeStep=0.04 needs about 1.66277e+07 steps through the velocity grid, more than the advection "
         "can count (8.38861e+06): nothing moved"},
        {"a fast voxel far away, RK3", 0.04, 7.2e6f, 2, ""},
    };
    for (const auto& c : kCases) {
        SetUp();
        const auto earlier = Advect();
        const int64_t stamp = Stamp();
        if (c.fastestElsewhere > 0.f) {
            auto velocity = openvdb::Vec3SGrid::create(openvdb::Vec3s(1, 0, 0));
            // Sharing the sphere's transform puts voxel 500 at x = 50 in the world, far outside
            // the radius of 1.
            velocity->setTransform(Sphere()->transformPtr());
            // The voxel is set inactive, so the row is refused only if the search for the fastest
            // value covers inactive voxels too. Near the sphere the velocity is still the
            // background (1, 0, 0).
            velocity->tree().setValueOff(openvdb::Coord(500, 0, 0), openvdb::Vec3s(0, c.fastestElsewhere, 0));
            ReplaceGridAt(*runtime, "velocity.outVDBGrid", velocity);
        }
        runtime->Set("advect.AdvectionTemporalScheme", c.temporalScheme);
        runtime->Set("advect.AdvectionTimeStep", c.time);
        runtime->TakeLog();
        const auto result = Advect();
        // An empty warning marks the row that has to pass the limit and build a new grid.
        if (c.warning.empty()) {
            EXPECT_NE(result, earlier) << c.label;
            EXPECT_EQ(Rebuilds(), 1) << c.label;
            continue;
        }
        EXPECT_EQ(result, earlier) << c.label;
        EXPECT_EQ(Stamp(), stamp) << c.label;
        EXPECT_EQ(Lines(), std::vector<std::string>{"WARNING : " + kPrefix + c.warning}) << c.label;
        if (!std::isnan(c.time)) {  // NaN never equals the stored value: it is refused again
            // The refused time was stored with the other inputs, so an unchanged second evaluation
            // neither repeats the warning nor tries again. Infinity equals itself and takes this
            // path as well.
            Advect();
            EXPECT_EQ(Lines(), std::vector<std::string>{"INFO : " + kPrefix + "No changes on input, used prev result"})
                << c.label;
        }
    }
}

TEST_F(AdvectTest, AMissingLevelSetIsLogged) {
    runtime->Disconnect("advect.inVDBLSGrid");
    // Null because nothing has been built yet; compare the end of this test, where an earlier
    // result exists.
    EXPECT_EQ(Advect(), nullptr);
    EXPECT_EQ(Lines(), std::vector<std::string>{"INFO : " + kPrefix + "Empty levelset grid on input"});
    runtime->Connect("sphere.outVDBGrid", "advect.inVDBLSGrid");
    const auto result = Advect();
    runtime->TakeLog();
    runtime->Disconnect("advect.inVDBLSGrid");
    runtime->Connect("advect.outVDBGrid", "advect.inVDBLSGrid");  // its own grid
    // A missing input does not empty the record: the grid built before the self-connection is
    // still handed out.
    EXPECT_EQ(Advect(), result);
    // A node's own grid counts as no input, so the error about it is followed by the same line as
    // for a disconnected port.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"ERROR : [VDB]: Trying to get selfgrid on inport!",
                                                 "INFO : " + kPrefix + "Empty levelset grid on input"}));
}

}  // namespace
}  // namespace halvarn::test
