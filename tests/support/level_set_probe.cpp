/*
 * Measures level sets against shapes whose answer is known, and detects changes to a grid.
 * CrossingOnX samples along a single ray, while WrongSigns compares voxel signs with the exact
 * distance to a sphere. GridSnapshot keeps a deep copy, so edits made later to the original cannot
 * reach it and Matches can find them. The remaining helpers pull a node's output and filter the
 * log.
 */
#include "level_set_probe.h"

#include <openvdb/tools/Interpolation.h>
#include <openvdb/tools/LevelSetSphere.h>

#include <cmath>
#include <limits>

namespace halvarn::test {

openvdb::FloatGrid::Ptr MakeSphere(float radius, const openvdb::Vec3f& center, float voxelSize, float halfWidth) {
    auto sphere = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(radius, center, voxelSize, halfWidth);
    sphere->setGridClass(openvdb::GRID_LEVEL_SET);
    return sphere;
}

double CrossingOnX(const openvdb::FloatGrid& levelSet, double maxX) {
    const openvdb::tools::GridSampler<openvdb::FloatGrid, openvdb::tools::BoxSampler> sampler(levelSet);
    const double step = levelSet.voxelSize()[0] / 10.0;
    double previous = sampler.wsSample(openvdb::Vec3d(0.0));
    for (double x = step; x <= maxX; x += step) {
        const double value = sampler.wsSample(openvdb::Vec3d(x, 0.0, 0.0));
        // Linear interpolation between the last two samples: with step 0.1, previous -0.03 and
        // value 0.01 at x = 1.0, the result is 1.0 - 0.1 * 0.01 / 0.04 = 0.975. The condition
        // keeps the divisor above zero.
        if (previous <= 0.0 && value > 0.0) return x - step * value / (value - previous);
        previous = value;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

int WrongSigns(const openvdb::FloatGrid& levelSet, const openvdb::Vec3d& center, double radius, double margin) {
    const openvdb::math::Transform& transform = levelSet.transform();
    const double voxel = levelSet.voxelSize()[0];
    const openvdb::Vec3d reach(radius + 4.0 * voxel);
    const openvdb::Coord low = openvdb::Coord::floor(transform.worldToIndex(center - reach));
    const openvdb::Coord high = openvdb::Coord::ceil(transform.worldToIndex(center + reach));
    const auto accessor = levelSet.getConstAccessor();
    int wrong = 0;
    for (auto ijk = low; ijk.x() <= high.x(); ++ijk.x())
        for (ijk.y() = low.y(); ijk.y() <= high.y(); ++ijk.y())
            for (ijk.z() = low.z(); ijk.z() <= high.z(); ++ijk.z()) {
                const double distance = (transform.indexToWorld(ijk) - center).length() - radius;
                // Voxels close to the surface may change sign through small errors of position.
                // With margin 1 and a voxel size of 0.1, those within 0.1 of the sphere are
                // skipped.
                if (std::abs(distance) <= margin * voxel) continue;
                // Zero counts as outside on both sides of the comparison. Inactive voxels give
                // their tile or background value, so the sign of the interior is checked too.
                if ((distance < 0.0) != (accessor.getValue(ijk) < 0.f)) ++wrong;
            }
    return wrong;
}

std::vector<std::string> NodeLines(const std::vector<LogLine>& log, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const LogLine& line : log)
        if (line.text.rfind(prefix, 0) == 0 || line.text.rfind("[VDB]: ", 0) == 0)
            lines.push_back(host::SeverityName(line.severity) + " : " + line.text);
    return lines;
}

openvdb::FloatGrid::Ptr GridNodeTest::FloatGridOf(const std::string& gridOutput) {
    runtime->Pull({gridOutput});
    // The cast gives null for a grid of another type as well as for no grid.
    return openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, gridOutput));
}

GridSnapshot::GridSnapshot(const openvdb::FloatGrid& grid) : copy(grid.deepCopy()) {}

bool GridSnapshot::Matches(const openvdb::FloatGrid& grid) const {
    if (grid.getName() != copy->getName() || grid.getGridClass() != copy->getGridClass() ||
        grid.transform() != copy->transform() || grid.activeVoxelCount() != copy->activeVoxelCount() ||
        grid.background() != copy->background())
        return false;
    const auto accessor = grid.getConstAccessor();
    for (auto value = copy->cbeginValueAll(); value; ++value)
        if (accessor.getValue(value.getCoord()) != *value || accessor.isValueOn(value.getCoord()) != value.isValueOn())
            return false;
    return true;
}

}  // namespace halvarn::test
