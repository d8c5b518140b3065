// Timing a node beside the bare OpenVDB calls it is made of, in one process: both run in every
// iteration, alternately first, so that both see the same machine load. The figures that count on
// a shared machine are the medians of the iterations' node / bare ratios, of wall and of processor
// time; the reporter prints them after the console table.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace halvarn::bench {

struct Times {
    double wall = 0.0, processor = 0.0;  // seconds; processor time of every thread of the process
};

struct MedianWalls {
    double node = 0.0, bare = 0.0;  // seconds
};

inline double ProcessorSeconds() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

/// Wall and processor seconds of one call.
template <class Function>
Times Measure(Function&& function) {
    const double processorStart = ProcessorSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    function();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return Times{wall, ProcessorSeconds() - processorStart};
}

inline double Median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

/// The benchmark's time is the node's wall time. Counters: the bare calls' mean wall time, both
/// sides' mean processor time, the
/// medians of the node / bare ratios of wall and processor time, and the ratio of the fastest node
/// iteration to the fastest bare one. Returns the median wall times.
template <class Node, class Bare>
MedianWalls NodeBesideBareCalls(benchmark::State& state, Node&& node, Bare&& bare) {
    double bareSeconds = 0.0, nodeProcessorSeconds = 0.0, bareProcessorSeconds = 0.0;
    double fastestNode = std::numeric_limits<double>::max(), fastestBare = fastestNode;
    std::vector<double> wallRatios, processorRatios, nodeWalls, bareWalls;
    bool nodeFirst = true;
    for (auto _ : state) {
        Times nodeTime, bareTime;
        if (nodeFirst) {
            nodeTime = Measure(node);
            bareTime = Measure(bare);
        } else {
            bareTime = Measure(bare);
            nodeTime = Measure(node);
        }
        nodeFirst = !nodeFirst;
        bareSeconds += bareTime.wall;
        nodeProcessorSeconds += nodeTime.processor;
        bareProcessorSeconds += bareTime.processor;
        fastestNode = std::min(fastestNode, nodeTime.wall);
        fastestBare = std::min(fastestBare, bareTime.wall);
        nodeWalls.push_back(nodeTime.wall);
        bareWalls.push_back(bareTime.wall);
        wallRatios.push_back(nodeTime.wall / bareTime.wall);
        processorRatios.push_back(nodeTime.processor / bareTime.processor);
        state.SetIterationTime(nodeTime.wall);
    }
    const auto averageMilliseconds = [](double seconds) {
        return benchmark::Counter(1e3 * seconds, benchmark::Counter::kAvgIterations);
    };
    state.counters["bare_ms"] = averageMilliseconds(bareSeconds);
    state.counters["node_cpu_ms"] = averageMilliseconds(nodeProcessorSeconds);
    state.counters["bare_cpu_ms"] = averageMilliseconds(bareProcessorSeconds);
    state.counters["median_ratio"] = Median(wallRatios);
    state.counters["cpu_median_ratio"] = Median(processorRatios);
    state.counters["fastest_ratio"] = fastestNode / fastestBare;
    return MedianWalls{Median(nodeWalls), Median(bareWalls)};
}

/// The console report, then each node's time over its bare calls' time.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const auto wall = run.counters.find("median_ratio"), processor = run.counters.find("cpu_median_ratio"),
                       fastest = run.counters.find("fastest_ratio");
            if (wall == run.counters.end() || processor == run.counters.end() || fastest == run.counters.end())
                continue;
            ratios.push_back({run.run_name.function_name + "/" + run.run_name.args, wall->second.value,
                              processor->second.value, fastest->second.value});
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nnode / bare calls (goal: at most 1.05)   median wall   median cpu   fastest wall\n");
        for (const Ratio& ratio : ratios)
            std::printf("  %-37s %.3f         %.3f        %.3f\n", ratio.name.c_str(), ratio.wall, ratio.processor,
                        ratio.fastest);
    }

private:
    struct Ratio {
        std::string name;
        double wall, processor, fastest;
    };
    std::vector<Ratio> ratios;
};

/// main of a benchmark program that ends with the ratios.
inline int RunWithRatios(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace halvarn::bench
