// Level-set Boolean node: union, A minus B, B minus A or intersection of two float level sets.
#include "memory_budget.h"
#include "node_frame.h"

#include <openvdb/tools/Composite.h>
#include <openvdb/tools/LevelSetRebuild.h>

#include <algorithm>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"CSG");

enum CSGFunction : int32_t { Union = 0, AMinusB = 1, BMinusA = 2, Intersection = 3 };

struct VDB_CSG_Cache : VDBGridCache {
    int64_t lastInputStamp = kNoStamp;
    int64_t lastInputStampB = kNoStamp;
    int32_t lastFunction = -1;
};

bool IsFloatLevelSet(const openvdb::GridBase& grid) {
    return grid.getGridClass() == openvdb::GRID_LEVEL_SET && grid.isType<openvdb::FloatGrid>();
}

openvdb::FloatGrid::Ptr DeepCopy(const openvdb::GridBase& grid) {
    return openvdb::gridPtrCast<openvdb::FloatGrid>(grid.deepCopyGrid());
}

/// B in A's index space: a deep copy when both share a transform, else B rebuilt onto A's
/// transform with half widths of 3 voxels, so that the voxels of both operands meet in the world.
openvdb::FloatGrid::Ptr OperandB(const openvdb::GridBase& a, const openvdb::GridBase& b) {
    if (a.transform() == b.transform()) return DeepCopy(b);
    const openvdb::math::Transform::Ptr target = a.transform().copy();
    return openvdb::tools::levelSetRebuild(static_cast<const openvdb::FloatGrid&>(b), 0.f, 3.f, 3.f, target.get());
}

void VDB_CSG_Compute(VDB_CSG_Cache& cache, const VDBGridCache& inputA, const VDBGridCache& inputB) {
    RunGuarded(kPrefix, siErrorMsg, [&] {
        const std::clock_t start = std::clock();
        // The copy of A, and B copied or rebuilt at A's voxel size.
        const openvdb::GridBase& gridA = *inputA.grid;
        const double bytesB = gridA.transform() == inputB.grid->transform()
                                  ? GridCopyBytes(*inputB.grid)
                                  : LevelSetRebuildBytes(*inputB.grid, gridA.voxelSize()[0], 3.0);
        if (!FitsMemoryBudget(GridCopyBytes(gridA) + bytesB, kPrefix)) return;
        openvdb::FloatGrid::Ptr a = DeepCopy(*inputA.grid);
        openvdb::FloatGrid::Ptr b = OperandB(*inputA.grid, *inputB.grid);
        openvdb::FloatGrid::Ptr result = a;
        switch (cache.lastFunction) {
        case Union: openvdb::tools::csgUnion(*a, *b, true); break;
        case AMinusB: openvdb::tools::csgDifference(*a, *b, true); break;
        case BMinusA:
            openvdb::tools::csgDifference(*b, *a, true);
            result = b;
            break;
        case Intersection: openvdb::tools::csgIntersection(*a, *b, true); break;
        }
        cache.grid = result;
        result->setGridClass(openvdb::GRID_LEVEL_SET);
        result->setName("csgResultGrid");
        StampGridCache(cache, kPrefix);
        LogElapsed(start, kPrefix);
    });
}

}  // namespace

CStatus VDB_CSG_Register(PluginRegistrar& registrar) {
    const std::vector<PortRow> ports = {
        GridInputRow(0, L"VDBGrid A", L"inVDBA"),
        GridInputRow(1, L"VDBGrid B", L"inVDBB"),
        InputRow(2, L"Function", L"Function", port::Integer, CValue(int32_t(0))),
        GridOutputRow(101, L"Out VDB Grid", L"outVDBGrid"),
    };
    return DefineNode(registrar, L"VDB_CSG", L"VDB CSG", ports);
}

XSIPLUGINCALLBACK CStatus VDB_CSG_Init(CRef& contextRef) {
    openvdb::initialize();
    return CreateNodeCache<VDB_CSG_Cache>(contextRef, kPrefix);
}

XSIPLUGINCALLBACK CStatus VDB_CSG_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 101) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_CSG_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;
    PublishGridCache(context, cache);

    const VDBGridCache* inputA = GetInputGridCache(context, 0, *cache);
    if (!inputA) {
        LogMessage(kPrefix + L"Empty grid on a-input", siInfoMsg);
        return CStatus::OK;
    }
    const VDBGridCache* inputB = GetInputGridCache(context, 1, *cache);
    if (!inputB) {
        LogMessage(kPrefix + L"Empty grid on b-input", siInfoMsg);
        return CStatus::OK;
    }
    if (!IsFloatLevelSet(*inputA->grid) || !IsFloatLevelSet(*inputB->grid)) {
        LogMessage(kPrefix + L"Only float level sets are supported for now!", siWarningMsg);
        return CStatus::OK;
    }
    const int32_t function = std::clamp<int32_t>(ReadInteger(context, 2), Union, Intersection);

    if (inputA->stamp == cache->lastInputStamp && inputB->stamp == cache->lastInputStampB &&
        function == cache->lastFunction) {
        LogMessage(kPrefix + L"No changes on input, used prev result", siInfoMsg);
        return CStatus::OK;
    }
    cache->lastInputStamp = inputA->stamp;
    cache->lastInputStampB = inputB->stamp;
    cache->lastFunction = function;
    VDB_CSG_Compute(*cache, *inputA, *inputB);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_CSG_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_CSG_Cache>(contextRef, kPrefix);
}
