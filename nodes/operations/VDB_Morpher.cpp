// Morphing node: a float level set A moved towards a target level set B over one blend time.
#include "level_set_motion.h"
#include "level_set_operands.h"
#include "memory_budget.h"
#include "memory_watchdog.h"
#include "node_frame.h"
#include "rebuilt_level_set_memory.h"

#include <openvdb/tools/Interpolation.h>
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

/// The background of B in A's index space: B's own, or that of the rebuilt band of 3 voxels.
double OperandBBackground(const openvdb::FloatGrid& a, const openvdb::FloatGrid& b) {
    return a.transform() == b.transform() ? std::abs(double(b.background())) : 3.0 * a.voxelSize()[0];
}

/// The largest speed |A - B| over A's active values before the first step, B sampled in the
/// world as the morph samples it, within B's band in A's index space.
double StartingSpeed(const openvdb::FloatGrid& a, const openvdb::FloatGrid& b) {
    const double band = OperandBBackground(a, b);
    const openvdb::FloatGrid::ConstAccessor accessor = b.getConstAccessor();  // the sampler keeps a reference
    const openvdb::tools::GridSampler<openvdb::FloatGrid::ConstAccessor, openvdb::tools::BoxSampler> target(
        accessor, b.transform());
    double largest = 0.0;
    for (auto value = a.cbeginValueOn(); value; ++value) {
        const double sample = std::clamp(double(target.wsSample(a.indexToWorld(value.getCoord()))), -band, band);
        largest = std::max(largest, std::abs(double(*value) - sample));  // NaN values are passed over
    }
    return largest;
}

/// Steps the morph takes at most while no speed passes `largestSpeed`: each moves the surface by
/// at most the Courant number of voxels.
double MorphSteps(const openvdb::FloatGrid& a, const LevelSetMotion& motion, double largestSpeed) {
    if (!(motion.time > 0.f)) return 0.0;
    const double voxelsPerStep = CourantNumber(TemporalScheme(motion.advectionTemporalScheme));
    return std::ceil(double(motion.time) * largestSpeed / (voxelsPerStep * a.voxelSize()[0]));
}

/// Voxel slots of A's leaves after `steps` steps. Every step's renormalisation dilates the band by
/// a voxel across its faces and trims only the values that reached the background, so a band
/// whose outer values stay just inside it grows by a voxel a step: within A's band (or its active
/// box, leaf-padded, when that is smaller) grown by an octahedron of the steps' radius.
double GrownBandSlots(const openvdb::FloatGrid& a, double steps) {
    const openvdb::Vec3d extent = ActiveBoxExtent(a);
    if (extent[0] == 0.0) return 0.0;
    const openvdb::Vec3d box = extent + openvdb::Vec3d(2.0 * openvdb::FloatTree::LeafNodeType::DIM);
    const double n = steps;
    const double leafSlots = double(a.tree().leafCount()) * openvdb::FloatTree::LeafNodeType::SIZE;
    const double halfWidth = std::max(1.0, std::abs(double(a.background())) / a.voxelSize()[0]);
    // The band thickens on both sides by the steps; the box grows on its faces.
    const double boxFaces = box[0] * box[1] * box[2] + 2.0 * n * (box[0] * box[1] + box[1] * box[2] + box[2] * box[0]);
    const double faces = std::min(leafSlots * (1.0 + n / halfWidth), boxFaces);
    const double edges = 2.0 * n * n * (box[0] + box[1] + box[2]);
    const double corners = 4.0 / 3.0 * n * n * n;
    return faces + edges + corners;
}

/// Bytes the morph holds at its peak: B in A's index space, the copy of A with its internal nodes,
/// and A's band after the last step's dilation in as many buffers as the time integration (with
/// the speed) or the renormalisation keeps, whichever keeps more.
double MorphBytes(const openvdb::FloatGrid& a, const openvdb::FloatGrid& b, const LevelSetMotion& motion,
                  double largestSpeed) {
    const double bandSlots = GrownBandSlots(a, MorphSteps(a, motion, largestSpeed) + 1.0);
    return OperandBBytes(a, b) + GridCopyBytes(a) +
           LeafVoxelBytes(bandSlots, sizeof(float)) * (1.0 + MotionBuffers(motion, true));
}

/// True when the morph fits the memory budget at the largest speed two bands allow; failing
/// that, at the speed the operands start with, which the morph lowers as A meets B (the watchdog
/// answers for the rare speed that grows). Else false after the budget's error line.
bool MorphFitsMemoryBudget(const openvdb::FloatGrid& a, const openvdb::FloatGrid& b, const LevelSetMotion& motion) {
    const double bandsSpeed = std::abs(double(a.background())) + OperandBBackground(a, b);
    if (MorphBytes(a, b, motion, bandsSpeed) <= double(MemoryBudget())) return true;  // silent: a first try
    return FitsMemoryBudget(MorphBytes(a, b, motion, StartingSpeed(a, b)), kPrefix);
}

void VDB_Morpher_Compute(VDB_Morpher_Cache& cache, const VDBGridCache& inputA, const VDBGridCache& inputB) {
    RunGuarded(kPrefix, siErrorMsg, [&] {
        const std::clock_t start = std::clock();
        const openvdb::GridBase &gridA = *inputA.grid, &gridB = *inputB.grid;
        const LevelSetMotion& motion = cache.lastMotion;
        if (!HasFiniteTime(motion, kTimeName, kPrefix)) return;
        if (!OperandBFitsIndexRange(gridA, gridB, kPrefix)) return;
        if (!MorphFitsMemoryBudget(static_cast<const openvdb::FloatGrid&>(gridA),
                                   static_cast<const openvdb::FloatGrid&>(gridB), motion))
            return;

        RequireUniformVoxels(gridA);
        MemoryWatchdog watchdog;
        openvdb::FloatGrid::Ptr a = DeepCopy(gridA);
        const openvdb::FloatGrid::Ptr b = OperandB(gridA, gridB, &watchdog);
        if (watchdog.Refused(kPrefix)) return;
        openvdb::tools::LevelSetMorphing<openvdb::FloatGrid> morph(*a, *b, &watchdog);
        ConfigureMotionTool(morph, motion);
        morph.advect(0.f, motion.time);
        if (watchdog.Refused(kPrefix)) return;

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
