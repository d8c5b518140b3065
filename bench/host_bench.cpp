// What the host itself costs per pull: per-point data read through a port and written to an
// output, a 2D output, and a pull of a node whose many ports are set once.
#include "support/host_fixture.h"
#include "support/plugin_fixture.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>

namespace {

using namespace halvarn;

/// A binary PLY of count points on a line.
std::string PointFile(int64_t count) {
    const std::string path = test::TemporaryFolder("host-bench") + "/cloud.ply";
    std::ofstream out(path, std::ios::binary);
    out << "ply\nformat binary_little_endian 1.0\nelement vertex " << count
        << "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
    for (int64_t i = 0; i < count; ++i) {
        const float point[3] = {static_cast<float>(i), 0.f, 0.f};
        out.write(reinterpret_cast<const char*>(point), sizeof(point));
    }
    return path;
}

void PerPointPull(benchmark::State& state) {
    auto runtime = test::FixtureRuntime();
    runtime->AddNode("r", "Fx_Reader");
    runtime->Set("r.Points", {{"file", PointFile(state.range(0))}, {"attribute", "position"}});
    for (auto _ : state) {
        runtime->Pull({"r.Moved"});
        benchmark::DoNotOptimize(runtime->Output("r.Moved").bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 12);
}
BENCHMARK(PerPointPull)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void ArrayOutputPull(benchmark::State& state) {
    auto runtime = test::FixtureRuntime();
    runtime->AddNode("r", "Fx_Reader");
    nlohmann::json values = nlohmann::json::array();
    for (int64_t i = 0; i < state.range(0); ++i) values.push_back(i);
    runtime->Set("r.Counts", nlohmann::json::array({values}));
    for (auto _ : state) {
        runtime->Pull({"r.Lists"});
        benchmark::DoNotOptimize(runtime->Output("r.Lists").subArrays[0].bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 4);
}
BENCHMARK(ArrayOutputPull)->Arg(100000)->Unit(benchmark::kMicrosecond);

/// A node with twelve set inputs, pulled for one integer: the host's cost per port.
void SmallPull(benchmark::State& state) {
    auto runtime = test::FixtureRuntime();
    runtime->AddNode("r", "Fx_Reader");
    runtime->Set("r.Float", 1.5);
    runtime->Set("r.Text", "text");
    runtime->Set("r.Any", 2);
    runtime->Set("r.Points", {{1, 2, 3}, {4, 5, 6}});
    for (auto _ : state) {
        runtime->Pull({"r.Lists"});
        benchmark::DoNotOptimize(runtime->Output("r.Lists").bytes.data());
    }
}
BENCHMARK(SmallPull)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
