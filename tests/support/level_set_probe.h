// Checks of level-set shapes for the tests of the nodes that move, rebuild and convert level sets:
// where a surface crosses the x axis, and which voxels lie on the wrong side of a sphere.
#pragma once

#include "plugin_fixture.h"

#include <openvdb/openvdb.h>

#include <string>
#include <vector>

namespace halvarn::test {

/// A level-set sphere of class level set, made directly (not through a node).
openvdb::FloatGrid::Ptr MakeSphere(float radius, const openvdb::Vec3f& center, float voxelSize, float halfWidth = 3.f);

/// World x where the surface crosses the positive x axis from inside out, sampling trilinearly in
/// steps of a tenth of a voxel from x = 0; NaN when it never does.
double CrossingOnX(const openvdb::FloatGrid& levelSet, double maxX = 4.0);

/// Voxels within the sphere's box grown by 4 voxels, more than `margin` voxels from its surface,
/// whose value (active or not) has the wrong sign for that sphere.
int WrongSigns(const openvdb::FloatGrid& levelSet, const openvdb::Vec3d& center, double radius, double margin);

/// The log's lines of one node ("SEVERITY : text" of lines that start with the prefix) and the
/// frame's self-reference line.
std::vector<std::string> NodeLines(const std::vector<LogLine>& log, const std::string& prefix);

/// A test of one node with a grid output: its evaluation, its record's stamp and its log lines.
class GridNodeTest : public PluginTest {
protected:
    GridNodeTest(std::string output, std::string prefix) : output(std::move(output)), prefix(std::move(prefix)) {}
    /// Pulls the node's output; its record's grid as a float grid (null when none).
    openvdb::FloatGrid::Ptr Evaluate() { return FloatGridOf(output); }
    /// Pulls any grid output.
    openvdb::FloatGrid::Ptr FloatGridOf(const std::string& gridOutput);
    int64_t Stamp() const { return RecordAt(*runtime, output)->stamp; }
    /// The node's lines logged since the last look.
    std::vector<std::string> Lines() { return NodeLines(runtime->TakeLog(), prefix); }
    /// How many "Stamped at=" lines the node logged since the last look.
    int Rebuilds() { return CountStartingWith(runtime->TakeLog(), prefix + "Stamped at="); }
    const std::string output, prefix;
};

/// Every value of the grid, active or not, as it was when this was made.
struct GridSnapshot {
    explicit GridSnapshot(const openvdb::FloatGrid& grid);
    /// True when the grid has the same name, class, transform and values.
    bool Matches(const openvdb::FloatGrid& grid) const;
    openvdb::FloatGrid::Ptr copy;
};

}  // namespace halvarn::test
