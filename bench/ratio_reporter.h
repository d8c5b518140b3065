// The console report of a benchmark that runs each node beside its bare calls, followed by a
// table of the ratio counters of every run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace halvarn::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    /// The table's title line and the counters it lists, one column each.
    RatioReporter(std::string title, std::vector<std::string> counters)
        : m_title(std::move(title)), m_counters(std::move(counters)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            Row row{run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args), {}};
            for (const std::string& counter : m_counters) {
                const auto found = run.counters.find(counter);
                if (found == run.counters.end()) break;
                row.values.push_back(found->second.value);
            }
            if (row.values.size() == m_counters.size()) m_rows.push_back(row);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%s\n", m_title.c_str());
        for (const Row& row : m_rows) {
            std::printf("  %-37s", row.name.c_str());
            for (double value : row.values) std::printf(" %.3f   ", value);
            std::printf("\n");
        }
    }

private:
    struct Row {
        std::string name;
        std::vector<double> values;
    };
    std::string m_title;
    std::vector<std::string> m_counters;
    std::vector<Row> m_rows;
};

/// The benchmarks' main: runs them with the console report and the ratio table.
inline int RunWithRatioTable(int argc, char** argv, RatioReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace halvarn::bench
