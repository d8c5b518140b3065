// The main road end to end, on examples/road.json: a mesh to a level set, combined with a sphere,
// written to a .vdb file and meshed again, then unchanged, then with another Boolean operation.
#include "support/plugin_fixture.h"

#include <openvdb/openvdb.h>
#include <openvdb/io/File.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace halvarn::test {
namespace {

using ordered_json = nlohmann::ordered_json;

/// examples/road.json with the mesh read from examples/ and every output written into the folder.
ordered_json RoadGraphIn(const std::string& folder) { return ExampleGraphIn("road.json", folder); }

/// A log line with the numbers after "=" taken out, so that lines of different runs compare.
std::string WithoutNumbers(const std::string& line) {
    static const std::regex number("=[-+0-9.e]+$");
    return std::regex_replace(line, number, "=#");
}

struct ObjMesh {
    std::vector<openvdb::Vec3d> points;
    std::vector<std::vector<int>> faces;  // 0-based
};

ObjMesh ReadObj(const std::string& path) {
    ObjMesh mesh;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "v") {
            openvdb::Vec3d p;
            words >> p[0] >> p[1] >> p[2];
            mesh.points.push_back(p);
        } else if (kind == "f") {
            std::vector<int> face;
            for (std::string corner; words >> corner;) face.push_back(std::stoi(corner) - 1);
            mesh.faces.push_back(face);
        }
    }
    return mesh;
}

/// Checks that the mesh is a closed, consistently oriented surface without degenerate faces, and
/// returns its Euler characteristic V - E + F.
int ExpectClosedSurface(const ObjMesh& mesh, const std::string& label) {
    std::map<std::pair<int, int>, int> directedEdges;
    for (const auto& face : mesh.faces) {
        EXPECT_TRUE(face.size() == 3 || face.size() == 4) << label;
        for (size_t i = 0; i < face.size(); ++i) {
            const int from = face[i], to = face[(i + 1) % face.size()];
            EXPECT_TRUE(from >= 0 && from < int(mesh.points.size())) << label;
            EXPECT_NE(from, to) << label << ": a face repeats a corner";
            ++directedEdges[{from, to}];
        }
        // Zero area: all corners on one line (a quad as its two triangles).
        const auto& p = mesh.points;
        double area = ((p[face[1]] - p[face[0]]).cross(p[face[2]] - p[face[0]])).length();
        if (face.size() == 4) area += ((p[face[2]] - p[face[0]]).cross(p[face[3]] - p[face[0]])).length();
        EXPECT_GT(area, 1e-12) << label << ": a degenerate face";
    }
    int unmatched = 0;
    for (const auto& [edge, count] : directedEdges) {
        const auto reverse = directedEdges.find({edge.second, edge.first});
        if (count != 1 || reverse == directedEdges.end() || reverse->second != 1) ++unmatched;
    }
    EXPECT_EQ(unmatched, 0) << label << ": edges that are not shared by exactly two faces of one orientation";
    const int edges = static_cast<int>(directedEdges.size() / 2);
    return static_cast<int>(mesh.points.size()) - edges + static_cast<int>(mesh.faces.size());
}

TEST(RoadTest, TheHostProgramRunsTheRoadPassByPass) {
    openvdb::initialize();
    const std::string folder = TemporaryFolder("road");
    std::ofstream(folder + "/road.json") << RoadGraphIn(folder).dump(2);
    const HostRun run = RunHostProgram({"run", folder + "/road.json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    std::vector<std::string> lines;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) lines.push_back(WithoutNumbers(line));
    const std::vector<std::string> rebuiltCSGAndBelow = {
        "INFO : [VDB][CSG]: Stamped at=#",
        "INFO : [VDB][CSG]: Done in=#",
        "INFO : [VDB][GRIDIO]: Writed at=#",
        "INFO : [VDB][GRIDIO]: Done in=#",
        "INFO : [VDB][MESHER]: Stamped by=#",
        "INFO : [VDB][MESHER]: Done in=#",
        "INFO : [VDB][MESHER]: Data is not changed, used old indices",
    };
    std::vector<std::string> expected = {
        // Init
        "INFO : [VDB][MESHTOGRID]: UnsigendDistanceField = when enabled, produces densification of mesh",
        "INFO : where each voxel in band with width specified by the exteriorBandWidth param contain distance to "
        "closes point on mesh. ",
        "INFO : When false, produces signed distance with exterion and interior widthes defined by inputs "
        "respectivelty. Requires closed mesh for correct result. ",
        "INFO :  ConvertToFogvolume = when enabled, converts DistanceField (only correct for the Signed) to filled "
        "volume which interior is 1 and exterior has a falloff with width of exterior width.",
        "INFO : [VDB][PLATONIC]: This node simply creates a signle sphere volume eqither sdf of gof for demonstration "
        "purposes. Note, bandwith is in voxels on this example.",
        // Pass 1: everything builds.
        "INFO : [VDB][MESHTOGRID]: Stamped at=#",
        "INFO : [VDB][MESHTOGRID]: Done in=#",
        "INFO : [VDB][PLATONIC]: Stamped at=#",
        "INFO : [VDB][PLATONIC]: Done in=#",
    };
    expected.insert(expected.end(), rebuiltCSGAndBelow.begin(), rebuiltCSGAndBelow.end());
    const std::vector<std::string> unchangedCreators = {
        "INFO : [VDB][MESHTOGRID]: Data is not changed, used prev result",
        "INFO : [VDB][PLATONIC]: Data is not changed, used prev result",
    };
    // Pass 2: every node keeps its result (the file node has no line for it).
    expected.insert(expected.end(), unchangedCreators.begin(), unchangedCreators.end());
    expected.insert(expected.end(), {"INFO : [VDB][CSG]: No changes on input, used prev result",
                                     "INFO : [VDB][MESHER]: Data is not changed, used old positions",
                                     "INFO : [VDB][MESHER]: Data is not changed, used old indices"});
    // Pass 3: a new Function rebuilds the Boolean node and what lies below it.
    expected.insert(expected.end(), unchangedCreators.begin(), unchangedCreators.end());
    expected.insert(expected.end(), rebuiltCSGAndBelow.begin(), rebuiltCSGAndBelow.end());
    expected.push_back("VERBOSE : Halvarn has been unloaded.");
    EXPECT_EQ(lines, expected) << run.out;

    // Union of the knot with a sphere on its tube: still one handle. The knot minus that sphere:
    // the tube is cut through, a surface without a handle.
    const ObjMesh united = ReadObj(folder + "/road_union.obj");
    const ObjMesh cut = ReadObj(folder + "/road_difference.obj");
    ASSERT_GT(united.faces.size(), 1000u);
    ASSERT_GT(cut.faces.size(), 1000u);
    EXPECT_EQ(ExpectClosedSurface(united, "union"), 0);
    EXPECT_EQ(ExpectClosedSurface(cut, "difference"), 2);
    EXPECT_LT(cut.faces.size(), united.faces.size());

    openvdb::io::File file(folder + "/road_csg0001.vdb");
    file.open(false);
    const auto grids = file.getGrids();
    file.close();
    ASSERT_EQ(grids->size(), 1u);
    const auto written = openvdb::gridPtrCast<openvdb::FloatGrid>(grids->front());
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->getGridClass(), openvdb::GRID_LEVEL_SET);
    EXPECT_EQ(written->getName(), "density");
    // The last write holds the difference: the tube is cut out around the sphere's centre at
    // (0.85, 0, 0), and passes on through (0.35, 0, 0).
    EXPECT_GT(written->tree().getValue(openvdb::Coord(42, 0, 0)), 0.f);
    EXPECT_LT(written->tree().getValue(openvdb::Coord(17, 0, 0)), 0.f);
}

class RoadGraphTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        folder = TemporaryFolder("road-graph");
        ordered_json graph = RoadGraphIn(folder);
        graph.erase("passes");
        runtime->RunGraph(graph);
        runtime->TakeLog();
    }
    openvdb::FloatGrid::Ptr FloatGridAt(const std::string& output) {
        return openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, output));
    }
    std::string folder;
};

// The result's active voxels come from the operands' narrow bands, with the operation's value
// where both bands meet (union min, intersection max, difference max with the negated subtrahend);
// outside both bands the result is inside exactly where the operation puts it.
TEST_F(RoadGraphTest, TheBooleanResultLiesWhereTheOperationPutsIt) {
    const struct {
        int function;
        const char* name;
        float (*value)(float a, float b);
    } operations[] = {
        {0, "union", [](float a, float b) { return std::min(a, b); }},
        {1, "A minus B", [](float a, float b) { return std::max(a, -b); }},
        {2, "B minus A", [](float a, float b) { return std::max(b, -a); }},
        {3, "intersection", [](float a, float b) { return std::max(a, b); }},
    };
    runtime->Pull({"csg.outVDBGrid"});
    const auto a = FloatGridAt("toGrid.outVDBGrid");
    const auto b = FloatGridAt("sphere.outVDBGrid");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->transform(), b->transform());
    openvdb::CoordBBox region = a->evalActiveVoxelBoundingBox();
    region.expand(b->evalActiveVoxelBoundingBox());

    for (const auto& op : operations) {
        runtime->Set("csg.Function", op.function);
        runtime->Pull({"csg.outVDBGrid"});
        const auto result = FloatGridAt("csg.outVDBGrid");
        ASSERT_NE(result, nullptr) << op.name;
        EXPECT_GT(result->activeVoxelCount(), 0u) << op.name;
        for (auto it = result->cbeginValueOn(); it; ++it) {
            float av, bv;
            const bool inA = a->tree().probeValue(it.getCoord(), av), inB = b->tree().probeValue(it.getCoord(), bv);
            ASSERT_TRUE(inA || inB) << op.name << " at " << it.getCoord();
            if (inA && inB)
                ASSERT_EQ(*it, op.value(av, bv)) << op.name << " at " << it.getCoord();
            else
                ASSERT_EQ(std::abs(*it), std::abs(inA ? av : bv)) << op.name << " at " << it.getCoord();
        }
        int checked = 0;
        for (auto ijk = region.begin(); ijk; ++ijk) {
            if (a->tree().isValueOn(*ijk) || b->tree().isValueOn(*ijk)) continue;
            const float av = a->tree().getValue(*ijk), bv = b->tree().getValue(*ijk);
            ASSERT_EQ(result->tree().getValue(*ijk) < 0.f, op.value(av, bv) < 0.f) << op.name << " at " << *ijk;
            ++checked;
        }
        EXPECT_GT(checked, 10000) << op.name;
    }
}

TEST_F(RoadGraphTest, TheFileNodeWritesTheBooleanResult) {
    runtime->Pull({"writer.outVDBGrid", "mesher.PointPosition"});
    const auto result = FloatGridAt("csg.outVDBGrid");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->getName(), "csgResultGrid");  // the write renames the grid only for its time

    openvdb::io::File file(folder + "/road_csg0001.vdb");
    file.open(false);
    const auto written = openvdb::gridPtrCast<openvdb::FloatGrid>(file.readGrid("density"));
    file.close();
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->activeVoxelCount(), result->activeVoxelCount());
    EXPECT_TRUE(written->tree().hasSameTopology(result->tree()));
}

}  // namespace
}  // namespace halvarn::test
