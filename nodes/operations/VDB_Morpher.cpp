// Morphing node: a float level set A moved towards a target level set B over one blend time.
#include "level_set_motion.h"
#include "level_set_operands.h"
#include "memory_budget.h"
#include "node_frame.h"
#include "rebuilt_level_set_memory.h"

#include <openvdb/tools/LevelSetMorph.h>

#include <algorithm>
#include <cmath>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"Morpher");
const wchar_t* const kTimeName = L"BlendTime";

struct VDB_Morpher_Cache : VDBGridCache {
    int64_t lastInputStamp = kNoStamp;
    int64_t lastInputStampB = kNoStamp;
    LevelSetMotion lastMotion;
};

/// Bytes A's band holds at the end of the morph. Every step's renormalisation widens the band by a
/// voxel, and a step moves the surface by at most the Courant number of voxels at the largest
/// speed, |A - B|, which the two backgrounds bound. The band grows along A's surface, at long
/// times into a ball about it, and never beyond A's active box grown by the steps.
double MorphedLevelSetBytes(const openvdb::FloatGrid& a, double targetBackground, const LevelSetMotion& motion) {
    const openvdb::Vec3d extent = ActiveBoxExtent(a);
    if (extent[0] == 0.0) return 0.0;
    const double voxelSize = a.voxelSize()[0];
    const double largestSpeed = std::abs(double(a.background())) + std::abs(targetBackground);
    const double voxelsPerStep = CourantNumber(TemporalScheme(motion.advectionTemporalScheme));
    const double steps =
        motion.time > 0.f ? std::ceil(double(motion.time) * largestSpeed / (voxelsPerStep * voxelSize)) : 0.0;

    const double halfWidth = std::max(1.0, std::abs(double(a.background())) / voxelSize);
    const double surfaceVoxels = double(a.activeVoxelCount()) / (2.0 * halfWidth);
    const double ballVoxels = 4.0 / 3.0 * M_PI * steps * steps * steps;
    const double bandVoxels = 2.0 * (surfaceVoxels * 2.0 * (halfWidth + steps) + ballVoxels);
    const openvdb::Vec3d grownBox = extent + openvdb::Vec3d(2.0 * steps);
    const double boxVoxels = grownBox[0] * grownBox[1] * grownBox[2];
    // The level set and the morph's buffers for time integration and speed.
    return LeafVoxelBytes(std::min(bandVoxels, boxVoxels), 4 * sizeof(float));
}

void VDB_Morpher_Compute(VDB_Morpher_Cache& cache, const VDBGridCache& inputA, const VDBGridCache& inputB) {
    RunGuarded(kPrefix, siErrorMsg, [&] {
        const std::clock_t start = std::clock();
        const openvdb::GridBase &gridA = *inputA.grid, &gridB = *inputB.grid;
        const LevelSetMotion& motion = cache.lastMotion;
        if (!HasFiniteTime(motion, kTimeName, kPrefix)) return;
        if (!OperandsFitMemoryBudget(gridA, gridB, kPrefix)) return;
        // B rebuilt onto A's transform has a band of 3 of A's voxels.
        const double backgroundB = gridA.transform() == gridB.transform()
                                       ? double(static_cast<const openvdb::FloatGrid&>(gridB).background())
                                       : 3.0 * gridA.voxelSize()[0];
        if (!FitsMemoryBudget(
                MorphedLevelSetBytes(static_cast<const openvdb::FloatGrid&>(gridA), backgroundB, motion), kPrefix))
            return;

        RequireUniformVoxels(gridA);
        openvdb::FloatGrid::Ptr a = DeepCopy(gridA);
        const openvdb::FloatGrid::Ptr b = OperandB(gridA, gridB);
        openvdb::tools::LevelSetMorphing<openvdb::FloatGrid> morph(*a, *b);
        ConfigureMotionTool(morph, motion);
        morph.advect(0.f, motion.time);

        cache.grid = a;
        a->setGridClass(openvdb::GRID_LEVEL_SET);
        a->setName("morpherResult");
        StampGridCache(cache, kPrefix);
        LogElapsed(start, kPrefix);
    });
}

}  // namespace

CStatus VDB_Morpher_Register(PluginRegistrar& registrar) {
    std::vector<PortRow> ports = {
        GridInputRow(0, L"VDBGrid A", L"inVDBA"),
        GridInputRow(1, L"VDBGrid B", L"inVDBB"),
    };
    AppendLevelSetMotionPorts(ports, kTimeName);
    ports.push_back(GridOutputRow(101, L"Out VDB Grid", L"outVDBGrid"));
    return DefineNode(registrar, L"VDB_Morpher", L"VDB Morpher", ports);
}

XSIPLUGINCALLBACK CStatus VDB_Morpher_Init(CRef& contextRef) {
    openvdb::initialize();
    return CreateNodeCache<VDB_Morpher_Cache>(contextRef, kPrefix);
}

XSIPLUGINCALLBACK CStatus VDB_Morpher_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 101) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_Morpher_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;
    PublishGridCache(context, cache);

    LevelSetOperands operands;
    if (!GetLevelSetOperands(context, *cache, kPrefix, operands)) return CStatus::OK;
    if (!IsFloatLevelSet(*operands.a->grid) || !IsFloatLevelSet(*operands.b->grid)) {
        LogMessage(kPrefix + L"Only float level sets are allowed!", siWarningMsg);
        return CStatus::OK;
    }
    const LevelSetMotion motion = ReadLevelSetMotion(context);

    if (operands.a->stamp == cache->lastInputStamp && operands.b->stamp == cache->lastInputStampB &&
        motion == cache->lastMotion) {
        LogMessage(kPrefix + L"No changes on input, used prev result", siInfoMsg);
        return CStatus::OK;
    }
    cache->lastInputStamp = operands.a->stamp;
    cache->lastInputStampB = operands.b->stamp;
    cache->lastMotion = motion;
    VDB_Morpher_Compute(*cache, *operands.a, *operands.b);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_Morpher_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_Morpher_Cache>(contextRef, kPrefix);
}
