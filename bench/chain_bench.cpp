// An unchanged re-evaluation of a chain of nodes costs the same whatever the grid's size:
// every node compares stamps and parameters, logs one line and returns.
#include "support/plugin_fixture.h"

#include <benchmark/benchmark.h>

namespace {

using namespace halvarn;

void UnchangedChain(benchmark::State& state) {
    auto runtime = test::LoadedRuntime();
    runtime->AddNode("sphere", "VDB_Platonic");
    runtime->Set("sphere.Radius", static_cast<double>(state.range(0)));
    runtime->Set("sphere.ConvertToFogvolume", false);
    std::string upstream = "sphere.outVDBGrid";
    for (int i = 0; i < 4; ++i) {
        const std::string copy = "copy" + std::to_string(i);
        runtime->AddNode(copy, "VDB_CopyGrid");
        runtime->Connect(upstream, copy + ".inVDBGrid");
        upstream = copy + ".outVDBGrid";
    }
    runtime->Pull({upstream});  // the one build
    state.counters["voxels"] = static_cast<double>(test::GridAt(*runtime, upstream)->activeVoxelCount());
    runtime->TakeLog();

    for (auto _ : state) {
        runtime->Pull({upstream});
        benchmark::DoNotOptimize(runtime->TakeLog());
    }
}
BENCHMARK(UnchangedChain)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
