// The grid file node reading one grid by name from a file of many grids, beside OpenVDB opening
// the same file and reading that grid. The node checks the file's header, every descriptor and
// the named grid's block before OpenVDB reads it; the ratios are printed at the end of the run.
#include "node_beside_bare.h"
#include "support/plugin_fixture.h"

#include <openvdb/openvdb.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

namespace {

using namespace halvarn;

/// A small level-set-like grid: a few leaves and a tile.
openvdb::GridBase::Ptr SmallGrid(int n) {
    auto grid = openvdb::FloatGrid::create(0.3f);
    grid->setName("grid" + std::to_string(n));
    grid->setGridClass(openvdb::GRID_LEVEL_SET);
    grid->setTransform(openvdb::math::Transform::createLinearTransform(0.1));
    for (int i = 0; i < 64; ++i) grid->tree().setValueOn(openvdb::Coord(i, 2 * i, n % 100), 0.01f * float(i) - 0.2f);
    grid->tree().addTile(1, openvdb::Coord(256, 0, 0), -0.3f, false);
    return grid;
}

/// Argument: the number of grids in the file; the grid read is the one in the middle.
void OneGridOfManyRead(benchmark::State& state) {
    openvdb::initialize();
    const int grids = static_cast<int>(state.range(0));
    const std::string folder = test::TemporaryFolder("grid-file-bench");
    openvdb::GridPtrVec written;
    for (int n = 0; n < grids; ++n) written.push_back(SmallGrid(n));
    openvdb::io::File out(folder + "/many.vdb");
    out.write(written);
    out.close();
    const std::string name = "grid" + std::to_string(grids / 2);

    auto runtime = test::LoadedRuntime();
    runtime->AddNode("reader", "VDB_GridIO");
    runtime->Set("reader.FilePath", folder);
    runtime->Set("reader.FileName", "many");
    runtime->Set("reader.GridName", name);
    runtime->Set("reader.Mode", 1);
    const auto node = [&] {
        runtime->CallEvaluate("reader", 200);
        runtime->TakeLog();
    };
    openvdb::GridBase::Ptr grid;
    const auto bare = [&] {
        openvdb::io::File file(folder + "/many.vdb");
        file.open(false);
        grid = file.readGrid(name);
        file.close();
    };
    bench::NodeBesideBareCalls(state, node, bare);
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(folder + "/many.vdb")) / 1e6;
    std::filesystem::remove_all(folder);
}

BENCHMARK(OneGridOfManyRead)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0)->ArgName("grids")->Arg(1)->Arg(1000);

}  // namespace

int main(int argc, char** argv) { return halvarn::bench::RunWithRatios(argc, argv); }
