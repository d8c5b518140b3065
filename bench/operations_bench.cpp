// The transform, filter and resampling nodes on a level-set sphere of radius 1 at voxel size 0.01
// and on its fog volume, each beside the bare OpenVDB calls it makes (deep copy included). Node and
// bare calls alternate within each iteration, so both see the same machine load; the figures are
// the medians of the per-iteration ratios node / bare, in wall time and in processor time.
//
//   operations_bench [iterations] [name filter]
#include "node_beside_bare.h"
#include "support/upstream_grid.h"

#include <openvdb/openvdb.h>
#include <openvdb/math/Maps.h>
#include <openvdb/tools/Filter.h>
#include <openvdb/tools/GridTransformer.h>
#include <openvdb/tools/LevelSetFilter.h>
#include <openvdb/tools/LevelSetRebuild.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/LevelSetUtil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace halvarn;
using json = nlohmann::json;
using openvdb::FloatGrid;

using bench::Measure;
using bench::Median;

/// Runs node and bare calls alternately, the one first in odd iterations, the other in even ones,
/// and prints the medians of both times and of their ratios.
void Compare(const std::string& name, int iterations, const std::function<void()>& node,
             const std::function<void()>& bare) {
    // Each vector gets one entry per iteration. Median reads an element without checking for an
    // empty vector, so iterations must be at least 1; main clamps it to that.
    std::vector<double> nodeWall, nodeCpu, bareWall, bareCpu, wallRatios, cpuRatios;
    for (int i = 0; i < iterations; ++i) {
        bench::Times n, b;
        // The count starts at 0, so the node goes first on even i: with nine iterations it leads
        // five times and follows four times.
        if (i % 2 == 0) {
            n = Measure(node);
            b = Measure(bare);
        } else {
            b = Measure(bare);
            n = Measure(node);
        }
        nodeWall.push_back(n.wall);
        nodeCpu.push_back(n.processor);
        bareWall.push_back(b.wall);
        bareCpu.push_back(b.processor);
        // The ratio is taken within one iteration, before any median. That differs from dividing
        // the medians: node times 2, 4, 9 beside bare times 1, 4, 3 give ratios 2, 1, 3 with
        // median 2, whereas the medians 4 and 3 would give 1.33.
        wallRatios.push_back(n.wall / b.wall);
        cpuRatios.push_back(n.processor / b.processor);
    }
    // Median takes its vector by value, so its reordering stays in the copy. For an even count it
    // returns the upper of the two middle values. The order of the columns must match the heading
    // that main prints.
    std::printf("%-28s %9.4f %9.4f %9.4f %9.4f   %6.3f %6.3f\n", name.c_str(), Median(nodeWall), Median(bareWall),
                Median(nodeCpu), Median(bareCpu), Median(wallRatios), Median(cpuRatios));
    // Shows each row as soon as it is measured, even when the output goes to a pipe or a file.
    std::fflush(stdout);
}

/// One node of the given type fed by an upstream record that holds the input grid.
struct NodeUnderTest {
    std::unique_ptr<host::Runtime> runtime = test::LoadedRuntime();

    NodeUnderTest(const std::string& type, openvdb::GridBase::Ptr input) {
        runtime->AddNode("source", "VDB_Platonic");
        runtime->Set("source.Radius", 0.1);
        runtime->AddNode("node", type);
        runtime->Connect("source.outVDBGrid", "node.inVDBGrid");
        // The constructor does not call Rebuild, so the first Rebuild of a node falls inside the
        // first timed iteration.
        test::ReplaceGridAt(*runtime, "source.outVDBGrid", input);
    }
    /// A rebuild: the node sees a new upstream stamp.
    void Rebuild() {
        // The stamp has to rise before the evaluation, or the node would be offered the same input
        // again and the timing would not cover a rebuild.
        test::RecordAt(*runtime, "source.outVDBGrid")->stamp += 1;
        runtime->CallEvaluate("node", 101);
        runtime->TakeLog();
    }
};

// deepCopyGrid returns a base pointer, hence the cast. The filters change a grid in place, so each
// run needs its own copy of the shared input.
FloatGrid::Ptr Copy(const FloatGrid& grid) { return openvdb::gridPtrCast<FloatGrid>(grid.deepCopyGrid()); }

void Transform(const FloatGrid::Ptr& levelSet, int iterations) {
    NodeUnderTest node("VDB_Transform", levelSet);
    node.runtime->Set("node.Translation", json::array({1.0, 0.0, 0.0}));
    node.runtime->Set("node.Scale", json::array({2.0, 2.0, 2.0}));
    node.runtime->Set("node.Pivot", json::array({0.5, 0.0, 0.0}));
    openvdb::GridBase::Ptr result;
    const auto bare = [&] {
        openvdb::GridBase::Ptr copy = levelSet->deepCopyGrid();
        // Points are row vectors here, so the step multiplied in last acts first: move by 1,
        // subtract the pivot, scale by 2, add the pivot back. For x = 0 that is 1, 0.5, 1, 1.5, or
        // 2x + 1.5 overall; the translation is scaled too.
        openvdb::Mat4d m = openvdb::Mat4d::identity();
        m.preTranslate(openvdb::Vec3d(0.5, 0, 0));
        m.preScale(openvdb::Vec3d(2.0));
        m.preTranslate(openvdb::Vec3d(-0.5, 0, 0));
        m.preTranslate(openvdb::Vec3d(1, 0, 0));
        const openvdb::math::AffineMap move(m);
        // The first map acts before the second: index to world, then the move. Index 100 on the x
        // axis goes to world 1.0 and on to 3.5.
        openvdb::math::AffineMap::Ptr composed(
            new openvdb::math::AffineMap(*copy->transform().baseMap()->getAffineMap(), move));
        // Only the transform changes, no voxel is resampled. simplify swaps the general affine map
        // for a plain scale and translation where the matrix allows it.
        copy->setTransform(openvdb::math::Transform::Ptr(new openvdb::math::Transform(openvdb::math::simplify(composed))));
        copy->setName(levelSet->getName());
        // Keeps the output alive after the call; the previous iteration's grid is released here,
        // within the timed part.
        result = copy;
    };
    Compare("transform", iterations, [&] { node.Rebuild(); }, bare);
}

void LevelSetFilters(const FloatGrid::Ptr& levelSet, int iterations, const std::string& only) {
    using LevelSetFilter = openvdb::tools::LevelSetFilter<FloatGrid>;
    // Each number is the node's Op value and also part of the printed name; beside it stands the
    // bare call to compare. Ops 1 and 8 share the bare call mean(1).
    const std::vector<std::pair<int, std::function<void(LevelSetFilter&)>>> functions = {
        {1, [](LevelSetFilter& f) { f.mean(1); }},
        {2, [](LevelSetFilter& f) { f.gaussian(1); }},
        {3, [](LevelSetFilter& f) { f.median(1); }},
        {4,
         [](LevelSetFilter& f) {
             // Must precede normalize, which reads the scheme when it computes gradients.
             f.setSpatialScheme(openvdb::math::FIRST_BIAS);
             f.normalize();
         }},
        {5, [](LevelSetFilter& f) { f.meanCurvature(); }},
        {6, [](LevelSetFilter& f) { f.laplacian(); }},
        {7, [](LevelSetFilter& f) { f.offset(-0.01f); }},  // two half-voxel steps
        {8, [](LevelSetFilter& f) { f.mean(1); }},
        {11, [](LevelSetFilter& f) { f.track(); }},
    };
    NodeUnderTest node("VDB_MorphologicalFilter", levelSet);
    for (const auto& [function, filter] : functions) {
        const std::string name = "level set filter " + std::to_string(function);
        // A substring test: an empty filter matches every name, and "set filter 1" selects both 1
        // and 11.
        if (name.find(only) == std::string::npos) continue;
        node.runtime->Set("node.Op", function);
        // One node serves all functions and keeps its settings, so the radius is set every time;
        // otherwise function 8 would inherit the 0.01 of function 7.
        node.runtime->Set("node.Radius", function == 7 ? 0.01 : 1.0);  // width 1, or an offset of a voxel
        FloatGrid::Ptr result;
        // The init-capture copies the filter, because C++17 lambdas cannot capture a structured
        // binding by reference.
        const auto bare = [&, filter = filter] {
            FloatGrid::Ptr copy = Copy(*levelSet);
            LevelSetFilter levelSetFilter(*copy);
            filter(levelSetFilter);
            copy->setName(levelSet->getName());
            result = copy;
        };
        Compare(name, iterations, [&] { node.Rebuild(); }, bare);
    }
}

void VolumeFilters(const FloatGrid::Ptr& fog, int iterations, const std::string& only) {
    using VolumeFilter = openvdb::tools::Filter<FloatGrid>;
    const std::vector<std::pair<int, std::function<void(VolumeFilter&)>>> functions = {
        {0,
         [](VolumeFilter& f) {
             // Without this, offset would reach only leaf voxels and leave the active tiles in the
             // fog's interior unchanged.
             f.setProcessTiles(true);
             f.offset(1.f);
         }},
        {1, [](VolumeFilter& f) { f.mean(1, 3); }},
        {2, [](VolumeFilter& f) { f.gaussian(1, 3); }},
        {3, [](VolumeFilter& f) { f.median(1, 3); }},
    };
    NodeUnderTest node("VDB_MorphologicalFilter", fog);
    node.runtime->Set("node.Radius", 1.0);
    // Matches the second argument, 3, of the bare mean, gaussian and median calls.
    node.runtime->Set("node.NbInterations", 3);
    for (const auto& [function, filter] : functions) {
        const std::string name = "fog filter " + std::to_string(function);
        if (name.find(only) == std::string::npos) continue;
        node.runtime->Set("node.Op", function);
        FloatGrid::Ptr result;
        const auto bare = [&, filter = filter] {
            FloatGrid::Ptr copy = Copy(*fog);
            VolumeFilter volumeFilter(*copy);
            filter(volumeFilter);
            copy->setName(fog->getName());
            result = copy;
        };
        Compare(name, iterations, [&] { node.Rebuild(); }, bare);
    }
}

void Resample(const FloatGrid::Ptr& levelSet, const FloatGrid::Ptr& fog, int iterations, const std::string& only) {
    constexpr double kVoxelSize = 0.005;
    for (const auto& input : {levelSet, fog}) {
        // Compares addresses, not contents; it works because the fog is a separate copy.
        const bool isLevelSet = input == levelSet;
        const std::string name = std::string("resample ") + (isLevelSet ? "level set" : "fog") + " to 0.005";
        if (name.find(only) == std::string::npos) continue;
        NodeUnderTest node("VDB_ResampleGrid", input);
        node.runtime->Set("node.VoxelSize", kVoxelSize);
        openvdb::GridBase::Ptr result;
        const auto bare = [&] {
            // The trip through float rounds the voxel size to single precision, about
            // 0.00499999989.
            const auto transform = openvdb::math::Transform::createLinearTransform(double(float(kVoxelSize)));
            openvdb::GridBase::Ptr output;
            if (isLevelSet) {
                // Extracts the zero surface and builds a new distance field, with a band of two
                // voxels, 0.01 in world units, on each side.
                output = openvdb::tools::levelSetRebuild(*input, 0.f, 2.f, 2.f, transform.get());
                output->setGridClass(openvdb::GRID_LEVEL_SET);
            } else {
                FloatGrid::Ptr resampled = openvdb::gridPtrCast<FloatGrid>(openvdb::GridBase::createGrid(input->type()));
                // Has to be set before resampling, which derives the mapping between the grids
                // from their two transforms.
                resampled->setTransform(transform);
                openvdb::tools::resampleToMatch<openvdb::tools::BoxSampler>(*input, *resampled);
                resampled->setGridClass(openvdb::GRID_FOG_VOLUME);
                output = resampled;
            }
            output->setName(input->getName());
            result = output;
        };
        Compare(name, iterations, [&] { node.Rebuild(); }, bare);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number yields 0 from atoi and so runs one iteration.
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::string only = argc > 2 ? argv[2] : "";
    // Registers the grid types, which createGrid needs to find one by its type name.
    openvdb::initialize();
    const FloatGrid::Ptr levelSet = openvdb::tools::createLevelSetSphere<FloatGrid>(1.f, openvdb::Vec3f(0.f), 0.01f);
    levelSet->setName("sphere");
    // Copied after the naming, so the fog carries the same name; the copy is needed because the
    // conversion below works in place.
    const FloatGrid::Ptr fog = Copy(*levelSet);
    // The inner band is three voxels, 0.03 deep: values ramp from 0 at the surface to 1 at that
    // depth, so a depth of 0.015 gives 0.5.
    openvdb::tools::sdfToFogVolume(*fog);
    fog->setGridClass(openvdb::GRID_FOG_VOLUME);
    std::printf("sphere of radius 1 at voxel size 0.01: %llu level-set voxels, %llu fog voxels, %d iterations\n\n",
                static_cast<unsigned long long>(levelSet->activeVoxelCount()),
                static_cast<unsigned long long>(fog->activeVoxelCount()), iterations);
    std::printf("%-28s %9s %9s %9s %9s   %6s %6s\n", "median seconds / ratio", "node wall", "bare wall", "node cpu",
                "bare cpu", "wall", "cpu");
    // Transform has a single case and takes no filter, so its name is tested here; the other
    // groups test theirs themselves.
    if (std::string("transform").find(only) != std::string::npos) Transform(levelSet, iterations);
    LevelSetFilters(levelSet, iterations, only);
    VolumeFilters(fog, iterations, only);
    Resample(levelSet, fog, iterations, only);
    std::printf("\ngoal: node / bare at most 1.05 in wall and in processor time\n");
    return 0;
}
