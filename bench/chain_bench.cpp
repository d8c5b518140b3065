// An unchanged re-evaluation of a chain of nodes costs the same whatever the grid's size:
// every node compares stamps and parameters, logs one line and returns. Through the host's
// runtime, so that what the host does around each evaluation is counted too.
#include "support/plugin_fixture.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace halvarn;

/// A sphere node and copy nodes after it, built once; returns the last output.
std::string SphereAndCopies(host::Runtime& runtime, double radius, double voxelSize, int copies) {
    runtime.AddNode("sphere", "VDB_Platonic");
    runtime.Set("sphere.Radius", radius);
    runtime.Set("sphere.voxelSize", voxelSize);
    runtime.Set("sphere.BandWidth", 3.0);
    runtime.Set("sphere.ConvertToFogvolume", false);
    std::string upstream = "sphere.outVDBGrid";
    for (int i = 0; i < copies; ++i) {
        const std::string copy = "copy" + std::to_string(i);
        runtime.AddNode(copy, "VDB_CopyGrid");
        runtime.Connect(upstream, copy + ".inVDBGrid");
        upstream = copy + ".outVDBGrid";
    }
    runtime.Pull({upstream});  // the one build
    runtime.TakeLog();
    return upstream;
}

/// Unchanged passes over the chain; the counter is the cost of one node in one pass.
void UnchangedPasses(benchmark::State& state, host::Runtime& runtime, const std::string& upstream, int nodes) {
    state.counters["voxels"] = static_cast<double>(test::GridAt(runtime, upstream)->activeVoxelCount());
    std::chrono::duration<double, std::micro> passes{0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        runtime.Pull({upstream});
        passes += std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(runtime.TakeLog());
    }
    state.counters["us_per_node"] = passes.count() / (static_cast<double>(state.iterations()) * nodes);
}

/// Five nodes on spheres of growing size (voxel size 0.1): the time stays flat.
void UnchangedChain(benchmark::State& state) {
    auto runtime = test::LoadedRuntime();
    const std::string upstream = SphereAndCopies(*runtime, static_cast<double>(state.range(0)), 0.1, 4);
    UnchangedPasses(state, *runtime, upstream, 5);
}
BENCHMARK(UnchangedChain)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

/// A sphere of radius 1 at voxel size 0.01 (about 754k voxels) through nine and through 29 nodes,
/// every copy holding its own grid: a large heap, and each node should still cost microseconds.
void UnchangedLargeGraph(benchmark::State& state) {
    auto runtime = test::LoadedRuntime();
    const int nodes = static_cast<int>(state.range(0));
    const std::string upstream = SphereAndCopies(*runtime, 1.0, 0.01, nodes - 1);
    UnchangedPasses(state, *runtime, upstream, nodes);
}
BENCHMARK(UnchangedLargeGraph)->Arg(9)->Arg(29)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
