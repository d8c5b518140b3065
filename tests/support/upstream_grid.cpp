/*
 * Filters a node's log lines and measures result grids, so that several test files can judge a
 * node by its messages and its geometry. WorkLines narrows what TaggedLines keeps, and both work
 * on the text that Lines makes of a log already taken. The grid helpers keep no state and leave
 * the grids they read unchanged.
 */
#include "upstream_grid.h"

namespace halvarn::test {

std::vector<std::string> TaggedLines(const std::vector<LogLine>& log, const std::string& tag) {
    const std::string nodePrefix = "[VDB][" + tag + "]";
    std::vector<std::string> lines;
    for (const std::string& line : Lines(log))
        if (line.find(nodePrefix) != std::string::npos || line.find("[VDB]: ") != std::string::npos)
            lines.push_back(line);
    return lines;
}

std::vector<std::string> WorkLines(const std::vector<LogLine>& log, const std::string& tag) {
    std::vector<std::string> lines;
    for (const std::string& line : TaggedLines(log, tag))
        if (line.find("Stamped at=") == std::string::npos && line.find("Done in=") == std::string::npos)
            lines.push_back(line);
    return lines;
}

openvdb::DoubleGrid::Ptr OneVoxelDoubleGrid() {
    auto grid = openvdb::DoubleGrid::create(0.0);
    grid->tree().setValue(openvdb::Coord(0), 1.0);
    return grid;
}

bool SameActiveValues(const openvdb::FloatGrid& a, const openvdb::FloatGrid& b) {
    // Equal counts let one pass over a suffice: b can then have no active value that a lacks.
    // Inactive values and backgrounds are not compared.
    if (a.activeVoxelCount() != b.activeVoxelCount() || a.tree().activeTileCount() != b.tree().activeTileCount())
        return false;
    for (auto it = a.cbeginValueOn(); it; ++it)
        if (!b.tree().isValueOn(it.getCoord()) || b.tree().getValue(it.getCoord()) != *it) return false;
    return true;
}

double SurfaceRadius(const openvdb::FloatGrid& levelSet) {
    const auto accessor = levelSet.getConstAccessor();
    double sum = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        for (const int direction : {-1, 1}) {
            openvdb::Coord ijk(0);
            float inside = accessor.getValue(ijk);
            for (int step = 1; step < 100000; ++step) {
                ijk[axis] = direction * step;
                const float outside = accessor.getValue(ijk);
                if (inside < 0.f && outside >= 0.f) {
                    openvdb::Vec3d crossing(0.0);
                    // Values -0.25 at step 3 and 0.75 at step 4 give 3 + -0.25 / -1 = 3.25.
                    crossing[axis] = direction * (step - 1 + inside / (inside - outside));
                    sum += levelSet.transform().indexToWorld(crossing).length();
                    break;
                }
                inside = outside;
            }
        }
    }
    // The divisor is fixed, so the surface must be crossed in all six directions.
    return sum / 6.0;
}

}  // namespace halvarn::test
