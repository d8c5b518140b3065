/*
 * Puts a test's own grid straight into the record behind a real node's output, so that nodes
 * connected to that output receive it.
 */
#include "support/grid_source.h"

namespace halvarn::test {

GridSource::GridSource(Runtime& runtime, std::string name) : m_runtime(runtime), m_name(std::move(name)) {
    m_runtime.AddNode(m_name, "VDB_CreateGrid");
    // Evaluated once so that Hold has a record to write into.
    m_runtime.Pull({Output()});
    m_runtime.TakeLog();
}

void GridSource::Hold(openvdb::GridBase::Ptr grid) {
    VDBGridCache* record = RecordAt(m_runtime, Output());
    record->grid = std::move(grid);
    record->stamp += 1000;
}

std::vector<std::string> LinesStartingWith(const std::vector<LogLine>& log, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const LogLine& line : log)
        if (line.text.rfind(prefix, 0) == 0) lines.push_back(host::SeverityName(line.severity) + " : " + line.text);
    return lines;
}

}  // namespace halvarn::test
