// What the tests of the operation nodes share: the log lines of one node, a refused grid type, and
// two measures of a result grid.
#pragma once

#include "support/plugin_fixture.h"

#include <openvdb/openvdb.h>

#include <string>
#include <vector>

namespace halvarn::test {

/// The lines (as "SEVERITY : text") of the node with the tag, and the frame's own "[VDB]: " lines.
std::vector<std::string> TaggedLines(const std::vector<LogLine>& log, const std::string& tag);

/// The same without the "Stamped at=" and "Done in=" lines of a rebuild.
std::vector<std::string> WorkLines(const std::vector<LogLine>& log, const std::string& tag);

/// A double grid with one active voxel: the float-only nodes refuse it.
openvdb::DoubleGrid::Ptr OneVoxelDoubleGrid();

/// True when both grids have the same active voxels and tiles with the same values.
bool SameActiveValues(const openvdb::FloatGrid& a, const openvdb::FloatGrid& b);

/// The distance from the world origin at which the level set crosses zero, averaged over the six
/// index axes through index (0, 0, 0), found by linear interpolation between voxels.
double SurfaceRadius(const openvdb::FloatGrid& levelSet);

}  // namespace halvarn::test
