// Advection node: a float level set moved through a velocity grid over one time step, then
// renormalised.
#include "level_set_motion.h"
#include "level_set_operands.h"
#include "memory_budget.h"
#include "memory_watchdog.h"
#include "node_frame.h"

#include <openvdb/tools/Interpolation.h>
#include <openvdb/tools/LevelSetAdvect.h>
#include <openvdb/tools/VelocityFields.h>

#include <cmath>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"ADVECTLS");
const wchar_t* const kTimeName = L"AdvectionTimeStep";

/// OpenVDB's advection counts its time in single precision: near 2^24 steps a step no longer
/// advances it and the loop never ends. Half that leaves room for the rounding of each step.
constexpr double kMaxAdvectionSteps = 8388608.0;  // 2^23

using VelocityField = openvdb::tools::DiscreteField<openvdb::Vec3SGrid, openvdb::tools::BoxSampler>;
using Advection = openvdb::tools::LevelSetAdvection<openvdb::FloatGrid, VelocityField>;

struct VDB_AdvectLevelSet_Cache : VDBGridCache {
    int64_t lastInputStamp = kNoStamp;
    int64_t lastVelocityStamp = kNoStamp;  // 0 when there was no velocity record
    LevelSetMotion lastMotion;
};

/// The largest velocity length anywhere in the grid: active and inactive voxels, tiles and the
/// background. A trilinear sample is never longer. NaN values are passed over.
double LargestSpeed(const openvdb::Vec3SGrid& velocity) {
    double largest = openvdb::Vec3d(velocity.background()).length();
    for (auto value = velocity.tree().cbeginValueAll(); value; ++value) {
        const double speed = openvdb::Vec3d(*value).length();
        if (speed > largest) largest = speed;
    }
    return largest;
}

/// False after a warning when the advection would take too many steps to end: each step moves the
/// surface by at most the Courant number of voxels at the fastest velocity.
bool EndsInCountableSteps(const openvdb::FloatGrid& levelSet, const openvdb::Vec3SGrid& velocity,
                          const LevelSetMotion& motion) {
    const double voxelsPerStep = CourantNumber(TemporalScheme(motion.advectionTemporalScheme));
    const double steps =
        std::abs(double(motion.time)) * LargestSpeed(velocity) / (voxelsPerStep * levelSet.voxelSize()[0]);
    if (!(steps >= kMaxAdvectionSteps)) return true;
    LogMessage(kPrefix + kTimeName + L"=" + ToText(motion.time) + L" needs about " + ToText(steps) +
                   L" steps through the velocity grid, more than the advection can count (" +
                   ToText(kMaxAdvectionSteps) + L"): nothing moved",
               siWarningMsg);
    return false;
}

void VDB_AdvectLevelSet_Compute(VDB_AdvectLevelSet_Cache& cache, const VDBGridCache& levelSetInput,
                                const VDBGridCache* velocityInput) {
    RunGuarded(kPrefix, siErrorMsg, [&] {
        const std::clock_t start = std::clock();
        const openvdb::GridBase& input = *levelSetInput.grid;
        if (!IsFloatLevelSet(input)) {
            LogMessage(kPrefix + L"Input scalar grid is invalid or has non-supported type or type", siInfoMsg);
            cache.grid.reset();
            return;
        }
        if (!velocityInput || !velocityInput->grid->isType<openvdb::Vec3SGrid>()) {
            LogMessage(kPrefix + L"Input velocity grid is invalid or has non-supported type", siWarningMsg);
            if (!FitsMemoryBudget(GridCopyBytes(input), kPrefix)) return;
            cache.grid = DeepCopy(input);
            cache.stamp = levelSetInput.stamp;  // an unchanged copy: downstream need not rebuild
            return;
        }
        const auto& velocity = static_cast<const openvdb::Vec3SGrid&>(*velocityInput->grid);
        const LevelSetMotion& motion = cache.lastMotion;
        if (!HasFiniteTime(motion, kTimeName, kPrefix)) return;
        if (!EndsInCountableSteps(static_cast<const openvdb::FloatGrid&>(input), velocity, motion)) return;
        RequireUniformVoxels(input);
        const double copyBytes = GridCopyBytes(input);
        if (!FitsMemoryBudget(copyBytes + MotionBufferBytes(copyBytes, motion), kPrefix)) return;

        MemoryWatchdog watchdog;  // the band grows as the surface does: watched while it moves
        openvdb::FloatGrid::Ptr levelSet = DeepCopy(input);
        const VelocityField field(velocity);
        Advection advection(*levelSet, field, &watchdog);
        ConfigureMotionTool(advection, motion);
        advection.advect(0.f, motion.time);
        if (watchdog.Refused(kPrefix)) return;

        cache.grid = levelSet;
        levelSet->setName(input.getName());
        StampGridCache(cache, kPrefix);
        LogElapsed(start, kPrefix);
    });
}

}  // namespace

CStatus VDB_AdvectLevelSet_Register(PluginRegistrar& registrar) {
    std::vector<PortRow> ports = {
        GridInputRow(0, L"In VDB LevelSet Grid", L"inVDBLSGrid"),
        GridInputRow(1, L"In VDB Velocity Grid", L"inVDBVELGrid"),
    };
    AppendLevelSetMotionPorts(ports, kTimeName);
    ports.push_back(GridOutputRow(101, L"Out VDB Grid", L"outVDBGrid"));
    return DefineNode(registrar, L"VDB_AdvectLevelSet", L"VDB Advect Level Set", ports);
}

XSIPLUGINCALLBACK CStatus VDB_AdvectLevelSet_Init(CRef& contextRef) {
    openvdb::initialize();
    return CreateNodeCache<VDB_AdvectLevelSet_Cache>(contextRef, kPrefix);
}

XSIPLUGINCALLBACK CStatus VDB_AdvectLevelSet_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 101) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_AdvectLevelSet_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;
    PublishGridCache(context, cache);

    const VDBGridCache* levelSetInput = GetInputGridCache(context, 0, *cache);
    if (!levelSetInput) {
        LogMessage(kPrefix + L"Empty levelset grid on input", siInfoMsg);
        return CStatus::OK;
    }
    const VDBGridCache* velocityInput = GetInputGridCache(context, 1, *cache);
    const LevelSetMotion motion = ReadLevelSetMotion(context);

    // Without a velocity record the node always rebuilds.
    if (velocityInput && levelSetInput->stamp == cache->lastInputStamp &&
        velocityInput->stamp == cache->lastVelocityStamp && motion == cache->lastMotion) {
        LogMessage(kPrefix + L"No changes on input, used prev result", siInfoMsg);
        return CStatus::OK;
    }
    cache->lastInputStamp = levelSetInput->stamp;
    cache->lastVelocityStamp = velocityInput ? velocityInput->stamp : 0;
    cache->lastMotion = motion;
    VDB_AdvectLevelSet_Compute(*cache, *levelSetInput, velocityInput);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_AdvectLevelSet_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_AdvectLevelSet_Cache>(contextRef, kPrefix);
}
