// A console report of Google Benchmark runs followed by a table of chosen counters, one row a
// run: the figures a benchmark is read for (node over bare calls, say) side by side at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace halvarn::bench {

class CounterTable : public benchmark::ConsoleReporter {
public:
    struct Column {
        std::string counter;  // "real_time" for the run's time in its unit
        std::string heading;
    };

    CounterTable(std::string title, std::vector<Column> columns)
        : m_title(std::move(title)), m_columns(std::move(columns)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            Row row{run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args), {}};
            for (const Column& column : m_columns) {
                const auto found = run.counters.find(column.counter);
                row.values.push_back(column.counter == "real_time" ? run.GetAdjustedRealTime()
                                     : found == run.counters.end() ? 0.0
                                                                   : found->second.value);
            }
            m_rows.push_back(row);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%s\n  %-28s", m_title.c_str(), "");
        for (const Column& column : m_columns) std::printf(" %13s", column.heading.c_str());
        std::printf("\n");
        for (const Row& row : m_rows) {
            std::printf("  %-28s", row.name.c_str());
            for (const double value : row.values) std::printf(" %13.3f", value);
            std::printf("\n");
        }
    }

private:
    struct Row {
        std::string name;
        std::vector<double> values;
    };
    std::string m_title;
    std::vector<Column> m_columns;
    std::vector<Row> m_rows;
};

/// The body of a benchmark program's main with the table as its reporter.
inline int RunWithCounterTable(int argc, char** argv, CounterTable& table) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
    return 0;
}

}  // namespace halvarn::bench
