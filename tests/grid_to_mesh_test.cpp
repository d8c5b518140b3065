// The grid to mesh node: points and polygon description of one cached mesh, the same mesh as
// OpenVDB's mesher gives, inverted polygons, partitions, non-level-set and non-float inputs,
// change detection, and a mesh too large for the memory budget.
#include "support/plugin_fixture.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/LevelSetUtil.h>
#include <openvdb/tools/VolumeToMesh.h>

#include <cmath>
#include <cstring>
#include <set>
#include <tuple>

namespace halvarn::test {
namespace {

using json = nlohmann::json;

// A mesh as the node's two outputs give it. The description is one flat list of point indices in
// which -2 ends a polygon, so its length is the number of corners plus the number of polygons.
struct Mesh {
    std::vector<openvdb::Vec3s> points;
    std::vector<int32_t> description;
    // Exact and order-sensitive: the same surface with its points numbered differently is unequal.
    // Partitions are therefore compared through PolygonCentres.
    bool operator==(const Mesh& other) const { return points == other.points && description == other.description; }
};

/// The polygons of a description, each as its point indices.
std::vector<std::vector<int32_t>> Polygons(const std::vector<int32_t>& description) {
    // One polygon is open from the start and each -2 opens the next, so the last one is left over.
    // {0, 1, 2, -2, 2, 1, 3, 0, -2} splits into a triangle, a quad and an empty rest, which is
    // dropped; an empty description gives no polygons.
    std::vector<std::vector<int32_t>> polygons(1);
    for (const int32_t value : description) {
        if (value == -2)
            polygons.emplace_back();
        else
            polygons.back().push_back(value);
    }
    polygons.pop_back();  // after the last end mark
    return polygons;
}

/// Each polygon's centre, rounded to a thousandth.
std::set<std::tuple<long, long, long>> PolygonCentres(const Mesh& mesh) {
    // Centres do not depend on point numbering, so polygons of separately built meshes can be
    // compared. Centres that round to the same thousandth merge into one entry.
    std::set<std::tuple<long, long, long>> centres;
    for (const auto& polygon : Polygons(mesh.description)) {
        openvdb::Vec3d centre(0.0);
        for (const int32_t index : polygon) centre += mesh.points[index];
        // Averages and scales in one step: x values 0, 0.1 and 0.2 sum to 0.3, and 0.3 x 1000 / 3
        // is 100 thousandths.
        centre *= 1000.0 / polygon.size();
        centres.emplace(std::lround(centre[0]), std::lround(centre[1]), std::lround(centre[2]));
    }
    return centres;
}

/// The mesh of OpenVDB's own mesher, described as the node describes it: pool after pool, first
/// the triangles, then the quads, each polygon followed by -2.
Mesh BareMesh(const openvdb::FloatGrid& grid, double isoValue, double adaptivity) {
    openvdb::tools::VolumeToMesh mesher(isoValue, adaptivity);
    mesher(grid);
    Mesh mesh;
    // The points are copied because the mesher owns its list and goes out of scope on return.
    mesh.points.assign(mesher.pointList().get(), mesher.pointList().get() + mesher.pointListSize());
    for (size_t n = 0; n < mesher.polygonPoolListSize(); ++n) {
        // Pool order and the order within a pool both matter, since the result is compared element
        // by element with the node's output.
        const openvdb::tools::PolygonPool& pool = mesher.polygonPoolList()[n];
        for (size_t i = 0; i < pool.numTriangles(); ++i) {
            for (int k = 0; k < 3; ++k) mesh.description.push_back(int32_t(pool.triangle(i)[k]));
            mesh.description.push_back(-2);
        }
        for (size_t i = 0; i < pool.numQuads(); ++i) {
            for (int k = 0; k < 4; ++k) mesh.description.push_back(int32_t(pool.quad(i)[k]));
            mesh.description.push_back(-2);
        }
    }
    return mesh;
}

/// A level-set sphere of radius 1 at voxel size 0.1 with an active interior tile of 128 voxels a
/// side beside it, whose faces the mesher meshes too.
openvdb::FloatGrid::Ptr SphereWithInteriorTile() {
    auto grid = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.f, openvdb::Vec3f(0.f), 0.1f);
    // Minus the background marks the tile as inside the surface. Its origin, 1024 = 8 x 128, lies
    // on the tile raster and far from the sphere around index 0.
    grid->tree().addTile(2, openvdb::Coord(1024, 0, 0), -grid->background(), true);
    return grid;
}

class GridToMeshTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("sphere", "VDB_Platonic");
        runtime->Set("sphere.Radius", 1.0);
        // Keeps the sphere a level set, whose surface lies at the iso value 0 set below.
        runtime->Set("sphere.ConvertToFogvolume", false);
        runtime->AddNode("mesher", "VDB_GridToMesh");
        runtime->Set("mesher.IsoVal", 0.0);
        runtime->Connect("sphere.outVDBGrid", "mesher.VDBGrid");
        // Drops the lines logged during set-up, so the tests see only those of their own pulls.
        runtime->TakeLog();
    }
    /// Pulls both outputs, points first.
    Mesh Pull() {
        // The order is fixed because the expected logs rest on it: the points pull does the
        // rebuild, and the description pull then finds the mesh unchanged.
        runtime->Pull({"mesher.PointPosition", "mesher.PolygonalDesc"});
        return Current();
    }
    // Reads what the last pull left without pulling again. The size checks are EXPECT because
    // ASSERT needs a function returning void; the explicit return after them keeps [0] in range.
    Mesh Current() {
        Mesh mesh;
        const auto& points = runtime->Output("mesher.PointPosition");
        const auto& description = runtime->Output("mesher.PolygonalDesc");
        EXPECT_EQ(points.subArrays.size(), 1u);
        EXPECT_EQ(description.subArrays.size(), 1u);
        if (points.subArrays.size() != 1 || description.subArrays.size() != 1) return mesh;
        const auto& pointBytes = points.subArrays[0].bytes;
        const auto& descriptionBytes = description.subArrays[0].bytes;
        // The outputs are raw bytes, so the element counts follow from the element sizes: 12 bytes
        // for a point, 4 for an index.
        mesh.points.resize(pointBytes.size() / sizeof(openvdb::Vec3s));
        mesh.description.resize(descriptionBytes.size() / sizeof(int32_t));
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!pointBytes.empty()) std::memcpy(mesh.points.data(), pointBytes.data(), pointBytes.size());
        if (!descriptionBytes.empty())
            std::memcpy(mesh.description.data(), descriptionBytes.data(), descriptionBytes.size());
        return mesh;
    }
    // Puts a grid of the test's own into the sphere node's record. The pull comes first so that
    // the record is up to date; otherwise the next pull could rebuild the sphere over the replaced
    // grid.
    void ReplaceGridAt(openvdb::GridBase::Ptr grid) {
        runtime->Pull({"sphere.outVDBGrid"});
        VDBGridCache* record = RecordAt(*runtime, "sphere.outVDBGrid");
        record->grid = grid;
        // The mesher notices new input by its stamp, so a swapped grid with the old stamp would go
        // unseen.
        record->stamp += 1000;
        runtime->TakeLog();
    }
    std::vector<std::string> MesherLines() {
        std::vector<std::string> lines;
        // Keeps the mesher's lines only, but empties the whole log, so a second call without a
        // pull in between returns nothing.
        for (const std::string& line : Lines(runtime->TakeLog()))
            if (line.find("[VDB][MESHER]") != std::string::npos) lines.push_back(line);
        return lines;
    }
};

// The log shows only the low 32 bits of the stamp, read as a signed number: a stamp of 2^32 + 5
// appears as 5.
std::string StampText(int64_t stamp) {
    return XSI::CString(XSI::CValue(static_cast<int32_t>(static_cast<uint32_t>(stamp)))).GetAsciiString();
}

TEST_F(GridToMeshTest, OneRebuildServesBothOutputs) {
    const Mesh mesh = Pull();
    const auto log = MesherLines();
    const int64_t upstreamStamp = RecordAt(*runtime, "sphere.outVDBGrid")->stamp;
    // Two pulls, three lines: the points pull logs the stamp and the duration, and the description
    // pull logs only that the old indices were used.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "INFO : [VDB][MESHER]: Stamped by=" + StampText(upstreamStamp));
    // The duration varies from run to run, so only the text before it is compared.
    EXPECT_EQ(log[1].rfind("INFO : [VDB][MESHER]: Done in=", 0), 0u);
    EXPECT_EQ(log[2], "INFO : [VDB][MESHER]: Data is not changed, used old indices");

    ASSERT_GT(mesh.points.size(), 100u);
    // Points are in world space, so their distance from the origin is the sphere's radius.
    for (const auto& point : mesh.points) ASSERT_NEAR(point.length(), 1.0, 0.01);
    const auto polygons = Polygons(mesh.description);
    ASSERT_FALSE(polygons.empty());
    EXPECT_EQ(mesh.description.back(), -2);
    for (const auto& polygon : polygons) {
        ASSERT_TRUE(polygon.size() == 3 || polygon.size() == 4);
        // Indices count from 0 into this mesh's own points, and the end mark -2 never reaches this
        // check because Polygons has taken it out.
        for (const int32_t index : polygon) ASSERT_TRUE(index >= 0 && index < int32_t(mesh.points.size()));
    }
    // The record keeps no grid and no stamp of its own.
    runtime->Pull({"mesher.PointPosition"});
    EXPECT_EQ(MesherLines(), std::vector<std::string>{"INFO : [VDB][MESHER]: Data is not changed, used old positions"});
    EXPECT_EQ(Current(), mesh);
}

TEST_F(GridToMeshTest, InvertPolygonsReversesTheDescription) {
    const Mesh plain = Pull();
    runtime->Set("mesher.InvertPolygons", true);
    const Mesh inverted = Pull();
    EXPECT_EQ(inverted.points, plain.points);
    // The closing mark is left out before reversing and put back afterwards. [0, 1, 2, -2, 3, 4,
    // 5, -2] becomes [5, 4, 3, -2, 2, 1, 0, -2]: the corners and the order of the polygons both
    // turn round. Reversing with the mark in place would put -2 at the front.
    std::vector<int32_t> expected(plain.description.begin(), plain.description.end() - 1);
    std::reverse(expected.begin(), expected.end());
    expected.push_back(-2);
    EXPECT_EQ(inverted.description, expected);
}

TEST_F(GridToMeshTest, NoSurfaceAtTheIsoValueGivesAnEmptyMesh) {
    // Both settings are tried because inversion treats the closing mark specially, and an empty
    // description has none.
    for (const bool invert : {false, true}) {
        runtime->Set("mesher.IsoVal", 5.0);
        runtime->Set("mesher.InvertPolygons", invert);
        const Mesh mesh = Pull();
        EXPECT_TRUE(mesh.points.empty()) << invert;
        EXPECT_TRUE(mesh.description.empty()) << invert;
    }
}

TEST_F(GridToMeshTest, FogVolumeIsMeshedAtTheIsoValueWithANotice) {
    runtime->Set("sphere.ConvertToFogvolume", true);
    runtime->Set("mesher.IsoVal", 0.5);
    const Mesh mesh = Pull();
    const auto log = MesherLines();
    ASSERT_FALSE(log.empty());
    // The notice comes before the rebuild lines and does not stop the meshing.
    EXPECT_EQ(log[0],
              "INFO : [VDB][MESHER]: Grid is not level set, possible incorrect result, use positive isoValue if so");
    ASSERT_GT(mesh.points.size(), 100u);
    // The sphere's fog falls from 1 inside to 0 over its band: the 0.5 surface lies within it.
    for (const auto& point : mesh.points) ASSERT_NEAR(point.length(), 1.0, 0.16);
}

TEST_F(GridToMeshTest, NonFloatGridsEmptyBothOutputs) {
    const Mesh earlier = Pull();
    // The earlier mesh must have points, or the empty outputs below would not show that the node
    // clears them.
    ASSERT_FALSE(earlier.points.empty());
    auto doubleLevelSet = openvdb::DoubleGrid::create(0.3);
    // create leaves the class unknown. Setting it here is why the first case expects no level-set
    // notice while the vector grid does get one.
    doubleLevelSet->setGridClass(openvdb::GRID_LEVEL_SET);
    auto vectorGrid = openvdb::Vec3SGrid::create();
    const struct {
        openvdb::GridBase::Ptr grid;
        std::vector<std::string> lines;
    } cases[] = {
        {doubleLevelSet, {"WARNING : [VDB][MESHER]: Non-float grid on input, bypassed",
                          "INFO : [VDB][MESHER]: Data is not changed, used old indices"}},
        {vectorGrid, {"INFO : [VDB][MESHER]: Grid is not level set, possible incorrect result, use positive "
                      "isoValue if so",
                      "WARNING : [VDB][MESHER]: Non-float grid on input, bypassed",
                      "INFO : [VDB][MESHER]: Data is not changed, used old indices"}},
    };
    for (const auto& c : cases) {
        vectorGrid->tree().setValue(openvdb::Coord(0), openvdb::Vec3s(1.f));
        ReplaceGridAt(c.grid);
        const Mesh mesh = Pull();
        EXPECT_TRUE(mesh.points.empty()) << c.grid->type();
        EXPECT_TRUE(mesh.description.empty()) << c.grid->type();
        // The bypass is logged once. The description pull reports unchanged data, so the empty
        // result is cached like a mesh.
        EXPECT_EQ(MesherLines(), c.lines);
    }
}

TEST_F(GridToMeshTest, PartitionsTogetherCoverTheWholeSurface) {
    runtime->Set("sphere.voxelSize", 0.05);
    const Mesh whole = Pull();
    // Compared as centres, since a partition's mesh numbers its own points from 0.
    const auto wholeCentres = PolygonCentres(whole);
    for (const int count : {2, 4, 7}) {
        runtime->Set("mesher.PartitionsNb", count);
        std::set<std::tuple<long, long, long>> covered;
        for (int active = 0; active < count; ++active) {
            runtime->Set("mesher.ActivePartitionID", active);
            const auto centres = PolygonCentres(Pull());
            EXPECT_GT(centres.size(), 0u) << count << " " << active;
            // A partition must be neither empty nor the whole surface; otherwise the union below
            // could match although nothing was divided.
            EXPECT_LT(centres.size(), wholeCentres.size()) << count << " " << active;
            covered.insert(centres.begin(), centres.end());
        }
        EXPECT_EQ(covered, wholeCentres) << count;
    }
}

TEST_F(GridToMeshTest, PartitionSettingsAreClampedIntoRange) {
    const Mesh whole = Pull();
    runtime->Set("mesher.PartitionsNb", 4);
    runtime->Set("mesher.ActivePartitionID", 3);
    const Mesh last = Pull();
    runtime->Set("mesher.ActivePartitionID", 0);
    const Mesh first = Pull();
    // If the two partitions were equal, the table below could not tell which one an out-of-range
    // id falls back to.
    ASSERT_FALSE(last == first);
    runtime->TakeLog();

    // (count, id as given) -> the mesh it must equal; each is the same setting as the one
    // before it, so the node must not rebuild.
    const struct {
        // A count below 1 acts as 1, and the id is limited to 0 up to count - 1. So (4, 7) is
        // partition 3, (4, -1) is partition 0, and (-2, 5) is the whole mesh.
        int count, id;
        const Mesh* expected;
    } cases[] = {
        {4, 7, &last}, {4, 3, &last}, {4, -1, &first}, {4, 0, &first},
        {0, 0, &whole}, {1, 0, &whole}, {-2, 5, &whole},
    };
    // The partition pulled last above is the first one, so the opening case, which expects the
    // last one, has to rebuild.
    const Mesh* previous = &first;
    for (const auto& c : cases) {
        runtime->Set("mesher.PartitionsNb", c.count);
        runtime->Set("mesher.ActivePartitionID", c.id);
        EXPECT_EQ(Pull(), *c.expected) << c.count << " " << c.id;
        const auto log = MesherLines();
        const bool rebuilt = !log.empty() && log[0].rfind("INFO : [VDB][MESHER]: Stamped by=", 0) == 0;
        // The pointer stands for the effective setting: (4, 7) followed by (4, 3) keeps the same
        // pointer and must not log a new stamp.
        EXPECT_EQ(rebuilt, c.expected != previous) << c.count << " " << c.id;
        previous = c.expected;
    }
}

TEST_F(GridToMeshTest, NegativeAdaptivityMeshesAtZeroButStillCountsAsAChange) {
    const Mesh exact = Pull();
    runtime->TakeLog();
    runtime->Set("mesher.Adaptivity", -0.5);
    EXPECT_EQ(Pull(), exact);
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][MESHER]: Stamped by="), 1);
    // Both values mesh as 0, yet the step from -0.5 to -0.25 rebuilds, because the adaptivity is
    // compared as given. The partition settings differ here: they are compared after clamping.
    runtime->Set("mesher.Adaptivity", -0.25);
    EXPECT_EQ(Pull(), exact);
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][MESHER]: Stamped by="), 1);

    runtime->Set("mesher.Adaptivity", 0.5);
    const Mesh adapted = Pull();
    // Adaptivity merges polygons where the surface is flat enough, so fewer remain.
    EXPECT_LT(Polygons(adapted.description).size(), Polygons(exact.description).size());
}

TEST_F(GridToMeshTest, DisconnectedInputGivesEmptyOutputsAndKeepsTheCache) {
    const Mesh mesh = Pull();
    runtime->TakeLog();
    runtime->Disconnect("mesher.VDBGrid");
    const Mesh empty = Pull();
    EXPECT_TRUE(empty.points.empty());
    EXPECT_TRUE(empty.description.empty());
    // One notice per output, as neither pull finds an input.
    EXPECT_EQ(MesherLines(), (std::vector<std::string>{"INFO : [VDB][MESHER]: Empty grid on input",
                                                       "INFO : [VDB][MESHER]: Empty grid on input"}));

    runtime->Connect("sphere.outVDBGrid", "mesher.VDBGrid");
    // The sphere was not rebuilt while disconnected, so its stamp still matches the one the mesh
    // was made from and the cached mesh returns without a rebuild.
    EXPECT_EQ(Pull(), mesh);
    EXPECT_EQ(MesherLines(), (std::vector<std::string>{"INFO : [VDB][MESHER]: Data is not changed, used old positions",
                                                       "INFO : [VDB][MESHER]: Data is not changed, used old indices"}));
}

TEST_F(GridToMeshTest, AnUpstreamRebuildRemeshes) {
    Pull();
    runtime->TakeLog();
    // No setting of the mesher changes; the new stamp from the sphere alone must trigger the
    // rebuild.
    runtime->Set("sphere.Radius", 2.0);
    const Mesh large = Pull();
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][MESHER]: Stamped by="), 1);
    ASSERT_FALSE(large.points.empty());
    for (const auto& point : large.points) ASSERT_NEAR(point.length(), 2.0, 0.01);
}

TEST_F(GridToMeshTest, NanIsoValueIsRefusedWithAWarningAndTheCacheIsKept) {
    const Mesh earlier = Pull();
    runtime->TakeLog();
    // JSON has no number for NaN, so the value is passed as text together with its type.
    runtime->Set("mesher.IsoVal", json{{"type", "float"}, {"value", "nan"}});
    EXPECT_EQ(Pull(), earlier);
    // A NaN never equals the stored value: each pull tries again.
    const std::string warning = "WARNING : [VDB][MESHER]: IsoValue is not a number, no mesh built";
    // Two lines because Pull asks for two outputs.
    EXPECT_EQ(MesherLines(), (std::vector<std::string>{warning, warning}));
}

TEST_F(GridToMeshTest, NanVoxelsAreAnOpenVDBErrorAndTheCacheIsKept) {
    const Mesh earlier = Pull();
    // A deep copy, so that the NaN goes into a separate grid and not into the one the sphere node
    // holds.
    auto poisoned = openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "sphere.outVDBGrid")->deepCopyGrid());
    poisoned->tree().setValue(openvdb::Coord(10, 0, 0), std::nanf(""));
    ReplaceGridAt(poisoned);
    EXPECT_EQ(Pull(), earlier);
    const auto log = MesherLines();
    ASSERT_FALSE(log.empty());
    // The exception text is OpenVDB's own, passed on behind the node's tag, so only its start is
    // compared.
    EXPECT_EQ(log[0].rfind("ERROR : [VDB][MESHER]: ValueError: VolumeToMesh encountered NaNs or infs", 0), 0u)
        << log[0];
}

TEST_F(GridToMeshTest, MeshEqualsOpenVDBsMesherBitForBit) {
    auto fog = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.f, openvdb::Vec3f(0.25f), 0.05f);
    openvdb::tools::sdfToFogVolume(*fog);
    fog->setGridClass(openvdb::GRID_FOG_VOLUME);
    // The cases vary the iso value, the adaptivity, the grid class and the presence of an active
    // tile, which the mesher has to handle apart from leaf voxels.
    const struct {
        openvdb::FloatGrid::Ptr grid;
        double isoValue, adaptivity;
    } cases[] = {
        {openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.f, openvdb::Vec3f(0.f), 0.05f), 0.0, 0.0},
        {openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.5f, openvdb::Vec3f(0.1f), 0.05f), 0.0625, 0.25},
        {fog, 0.5, 0.0},
        {SphereWithInteriorTile(), 0.0, 0.0},
    };
    for (const auto& c : cases) {
        ReplaceGridAt(c.grid);
        runtime->Set("mesher.IsoVal", c.isoValue);
        runtime->Set("mesher.Adaptivity", c.adaptivity);
        const Mesh mesh = Pull();
        // Two empty meshes would compare equal, so the mesh must have points before the comparison
        // means anything.
        ASSERT_FALSE(mesh.points.empty()) << c.isoValue << " " << c.adaptivity;
        EXPECT_TRUE(mesh == BareMesh(*c.grid, c.isoValue, c.adaptivity)) << c.isoValue << " " << c.adaptivity;
    }
}

TEST_F(GridToMeshTest, APartitionIsJudgedByItsOwnSurface) {
    runtime->Set("sphere.voxelSize", 0.02);
    // Builds the whole mesh before the budget applies, so the refusal below comes from the next
    // rebuild.
    Pull();
    runtime->TakeLog();
    // A budget below the whole sphere's mesh, not below an eighth of it.
    const ScopedMemoryBudget budget("3000000");
    // A changed iso value forces a rebuild. Without it the cached mesh would be served and the
    // budget never consulted.
    runtime->Set("mesher.IsoVal", 0.01);
    Pull();
    ASSERT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][MESHER]: Not enough memory"), 1);
    runtime->Set("mesher.PartitionsNb", 8);
    // Under the same budget one of eight partitions fits, so the size is judged by the active
    // partition's share and not by the whole surface.
    EXPECT_FALSE(Pull().points.empty());
    const auto log = runtime->TakeLog();
    EXPECT_EQ(CountStartingWith(log, "[VDB][MESHER]: Not enough memory"), 0);
    EXPECT_EQ(CountStartingWith(log, "[VDB][MESHER]: Stamped by="), 1);
}

TEST_F(GridToMeshTest, AMeshBeyondTheMemoryBudgetIsRefusedAndBuiltOnceThereIsRoom) {
    const Mesh earlier = Pull();
    // Kept in a variable because the last comparison meshes the same grid again.
    const auto tiled = SphereWithInteriorTile();
    ReplaceGridAt(tiled);
    {
        // The tile's six faces alone give about 100,000 quads.
        ScopedMemoryBudget budget("4000000");
        // A refusal leaves the earlier mesh on both outputs.
        EXPECT_EQ(Pull(), earlier);
        // Collects whole LogLine objects instead of using MesherLines, because IsBudgetRefusal
        // takes a log line and not its text.
        std::vector<LogLine> log;
        for (const LogLine& line : runtime->TakeLog())
            if (line.text.find("[VDB][MESHER]") != std::string::npos) log.push_back(line);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_TRUE(IsBudgetRefusal(log[0], "[VDB][MESHER]: ", "4000000")) << log[0].text;
        EXPECT_EQ(Lines(log)[1], "INFO : [VDB][MESHER]: Data is not changed, used old indices");
    }
    // Nothing changed but the room: the same input is meshed now.
    ScopedMemoryBudget budget("1000000000");
    // The refused grid must not count as meshed: its stamp is the same as before, and still this
    // pull has to build.
    const Mesh mesh = Pull();
    EXPECT_TRUE(mesh == BareMesh(*tiled, 0.0, 0.0));
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][MESHER]: Stamped by="), 1);
    Pull();
    // After the successful build the input does count as meshed, so a further pull uses the cache.
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][MESHER]: Stamped by="), 0);
}

}  // namespace
}  // namespace halvarn::test
