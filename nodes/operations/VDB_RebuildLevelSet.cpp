// Level-set rebuild node: a clean narrow-band level set of any float grid's iso-surface.
#include "memory_budget.h"
#include "memory_watchdog.h"
#include "node_frame.h"
#include "rebuilt_level_set_memory.h"

#include <openvdb/tools/LevelSetRebuild.h>

#include <cmath>

using namespace halvarn;

namespace {

// Rebuilds a float grid's surface at a chosen iso value as a new narrow-band grid, and repeats the
// work only when the request changes. Evaluate reads the ports, scales the widths and compares
// them with the node's record; on a difference it updates the record and calls Compute. Compute
// checks the values and the memory estimate, runs the rebuild under a watchdog and stores the grid
// in the same record. Init must have created that record first.
const CString kPrefix = LogPrefix(L"REBUILDLS");

// Holds the request of the last attempt, which need not be the one that produced the stored grid.
struct VDB_RebuildLevelSet_Cache : VDBGridCache {
    int64_t lastInputStamp = kNoStamp;
    float lastIsoValue = 0.f;
    float lastExteriorWidth = 0.f;  // as handed to the rebuild, before the band floor
    float lastInteriorWidth = 0.f;
};

// The caller must have filled the record's request fields and passed a float grid, since the cast
// below is unchecked.
void VDB_RebuildLevelSet_Compute(VDB_RebuildLevelSet_Cache& cache, const VDBGridCache& inputRecord) {
    const std::clock_t start = std::clock();
    const auto& input = static_cast<const openvdb::FloatGrid&>(*inputRecord.grid);
    // An infinite interior fills the inside; an infinite exterior would have no end.
    if (cache.lastExteriorWidth == INFINITY) {
        LogMessage(kPrefix + L"ExteriorWidth must be finite, got inf: nothing rebuilt", siWarningMsg);
        return;
    }
    // No value lies on either side of NaN: the rebuild would give an empty grid.
    if (std::isnan(cache.lastIsoValue)) {
        LogMessage(kPrefix + L"IsoValue is not a number: nothing rebuilt", siWarningMsg);
        return;
    }
    // The raised widths stay local: the record keeps the raw ones, which the next evaluation
    // compares.
    const float exteriorWidth = SoundBandWidth(cache.lastExteriorWidth);
    const float interiorWidth = SoundBandWidth(cache.lastInteriorWidth);
    RunGuarded(kPrefix, siErrorMsg, [&] {
        if (!FitsMemoryBudget(RebuiltLevelSetBytes(input, input.voxelSize()[0], exteriorWidth, interiorWidth),
                              kPrefix))
            return TryAgainLater(cache);
        MemoryWatchdog watchdog;
        // The null transform keeps the input's own voxel layout.
        openvdb::FloatGrid::Ptr result = openvdb::tools::levelSetRebuild(
            input, cache.lastIsoValue, exteriorWidth, interiorWidth, nullptr,
            static_cast<openvdb::util::NullInterrupter*>(&watchdog));
        // Must precede the store, so that a stopped rebuild's grid never replaces the stored one.
        if (watchdog.Refused(kPrefix)) return TryAgainLater(cache);
        cache.grid = result;
        result->setName(input.getName());
        StampGridCache(cache, kPrefix);
        LogElapsed(start, kPrefix);
    });
}

}  // namespace

CStatus VDB_RebuildLevelSet_Register(PluginRegistrar& registrar) {
    // The port numbers must match those used in Evaluate.
    const std::vector<PortRow> ports = {
        GridInputRow(0, L"In VDB Grid", L"inVDBGrid"),
        InputRow(1, L"ExteriorWidth", L"ExteriorWidth", port::Float, CValue(1.5f)),
        InputRow(2, L"InteriorWidth", L"InteriorWidth", port::Float, CValue(1.5f)),
        InputRow(3, L"Width In Voxels", L"WidthInVoxels", port::Bool, CValue(true)),
        InputRow(4, L"IsoValue", L"IsoValue", port::Float, CValue(0.5f)),
        GridOutputRow(101, L"Out VDB Grid", L"outVDBGrid"),
    };
    return DefineNode(registrar, L"VDB_RebuildLevelSet", L"VDB Rebuild LevelSet", ports);
}

XSIPLUGINCALLBACK CStatus VDB_RebuildLevelSet_Init(CRef& contextRef) {
    openvdb::initialize();
    return CreateNodeCache<VDB_RebuildLevelSet_Cache>(contextRef, kPrefix);
}

XSIPLUGINCALLBACK CStatus VDB_RebuildLevelSet_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 101) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_RebuildLevelSet_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;
    PublishGridCache(context, cache);

    const VDBGridCache* input = GetFloatInputGridCache(context, 0, *cache, kPrefix, L"Empty levelset grid on input");
    if (!input) return CStatus::OK;
    float exteriorWidth = ReadFloat(context, 1);
    float interiorWidth = ReadFloat(context, 2);
    const bool widthInVoxels = ReadBool(context, 3);
    const float isoValue = ReadFloat(context, 4);
    // The products are handed to a rebuild that takes voxels.
    if (widthInVoxels) {
        // Only the x edge counts: a width of 1.5 at an edge of 2 becomes 3.
        const float voxelSize = static_cast<float>(input->grid->voxelSize()[0]);
        exteriorWidth *= voxelSize;
        interiorWidth *= voxelSize;
    }

    // The voxel switch counts only through the products, so flipping it at voxel size 1 changes
    // nothing. A NaN never equals itself and forces a new attempt each time.
    if (input->stamp == cache->lastInputStamp && isoValue == cache->lastIsoValue &&
        exteriorWidth == cache->lastExteriorWidth && interiorWidth == cache->lastInteriorWidth) {
        LogMessage(kPrefix + L"No changes on input, used prev result", siInfoMsg);
        return CStatus::OK;
    }
    // Recorded before the work, so a request refused for an infinite exterior width warns once and
    // then counts as unchanged.
    cache->lastInputStamp = input->stamp;
    cache->lastIsoValue = isoValue;
    cache->lastExteriorWidth = exteriorWidth;
    cache->lastInteriorWidth = interiorWidth;
    VDB_RebuildLevelSet_Compute(*cache, *input);
    return CStatus::OK;
}

// Must name the same record type as Init.
XSIPLUGINCALLBACK CStatus VDB_RebuildLevelSet_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_RebuildLevelSet_Cache>(contextRef, kPrefix);
}
