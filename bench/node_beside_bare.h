// A node timed beside the bare OpenVDB calls it makes, iteration by iteration, and the report of
// the median node / bare ratio of every such benchmark at the end of the run.
#pragma once

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace halvarn::bench {

/// Wall and processor seconds (of every thread of the process) of one call.
struct Timing {
    double wall, processor;
};

template <class Function>
Timing Time(Function&& function) {
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t startClock = std::clock();
    function();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            double(std::clock() - startClock) / CLOCKS_PER_SEC};
}

/// The median of the values (reordered).
inline double Median(std::vector<double>& values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

/// Times the node's rebuild and the bare calls alternately in each iteration, each first in every
/// other one, so that both see the same machine load and neither gains from the other's warm-up.
/// The benchmark's time is the node's; the counters give the bare calls' mean time, the medians of
/// the iterations' node / bare ratios of wall and of processor time, and the ratio of the fastest
/// node iteration to the fastest bare one (other work on the machine slows single iterations;
/// these figures leave that out).
template <class Node, class Bare>
inline void NodeBesideBareCalls(benchmark::State& state, Node&& node, Bare&& bare) {
    // Argument 0: OpenVDB's loops on every core; n: on at most n threads.
    std::optional<tbb::global_control> threads;
    if (state.range(0) > 0)
        threads.emplace(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(state.range(0)));
    double bareSeconds = 0.0;
    double fastestNode = std::numeric_limits<double>::max(), fastestBare = fastestNode;
    std::vector<double> ratios, processorRatios;
    bool nodeFirst = true;
    for (auto _ : state) {
        Timing nodeTime, bareTime;
        if (nodeFirst) {
            nodeTime = Time(node);
            bareTime = Time(bare);
        } else {
            bareTime = Time(bare);
            nodeTime = Time(node);
        }
        nodeFirst = !nodeFirst;
        bareSeconds += bareTime.wall;
        fastestNode = std::min(fastestNode, nodeTime.wall);
        fastestBare = std::min(fastestBare, bareTime.wall);
        ratios.push_back(nodeTime.wall / bareTime.wall);
        processorRatios.push_back(nodeTime.processor / bareTime.processor);
        state.SetIterationTime(nodeTime.wall);
    }
    state.counters["bare_ms"] = benchmark::Counter(1e3 * bareSeconds, benchmark::Counter::kAvgIterations);
    state.counters["median_ratio"] = Median(ratios);
    state.counters["median_cpu_ratio"] = Median(processorRatios);
    state.counters["fastest_ratio"] = fastestNode / fastestBare;
}

/// The console report, then each node's time over its bare calls' time.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto median = run.counters.find("median_ratio"), fastest = run.counters.find("fastest_ratio");
            const auto processor = run.counters.find("median_cpu_ratio");
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && median != run.counters.end() &&
                fastest != run.counters.end() && processor != run.counters.end())
                ratios.push_back({run.run_name.function_name + "/" + run.run_name.args, median->second.value,
                                  processor->second.value, fastest->second.value});
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nnode / bare calls (goal: at most 1.05)   median   processor   fastest\n");
        for (const Ratio& ratio : ratios)
            std::printf("  %-37s %.3f    %.3f       %.3f\n", ratio.name.c_str(), ratio.median, ratio.processor,
                        ratio.fastest);
    }

private:
    struct Ratio {
        std::string name;
        double median, processor, fastest;
    };
    std::vector<Ratio> ratios;
};

/// The body of main() for a benchmark program whose runs end with the ratio report.
inline int RunWithRatioReport(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace halvarn::bench

