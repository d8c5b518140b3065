/*
 * Fetches the two input grids of a node, brings B into A's index space and checks beforehand
 * whether its position and size allow that. Equal transforms mean a plain copy, different ones a
 * rebuild, so the range check, the byte estimate and OperandB must keep the same test. B has to be
 * a float grid before OperandB is called, since the rebuild casts it without a check.
 */
#include "level_set_operands.h"

#include "memory_budget.h"
#include "rebuilt_level_set_memory.h"

#include <openvdb/tools/LevelSetRebuild.h>

namespace halvarn {

namespace {
/// Half width, in voxels, of B rebuilt onto A's transform.
constexpr float kOperandHalfWidth = 3.f;
}  // namespace

bool GetLevelSetOperands(const ICENodeContext& context, const VDBGridCache& own, const CString& prefix,
                         LevelSetOperands& operands) {
    operands.a = GetInputGridCache(context, 0, own);
    if (!operands.a) {
        LogMessage(prefix + L"Empty grid on a-input", siInfoMsg);
        return false;
    }
    operands.b = GetInputGridCache(context, 1, own);
    if (!operands.b) {
        LogMessage(prefix + L"Empty grid on b-input", siInfoMsg);
        return false;
    }
    return true;
}

bool IsFloatLevelSet(const openvdb::GridBase& grid) {
    return grid.getGridClass() == openvdb::GRID_LEVEL_SET && grid.isType<openvdb::FloatGrid>();
}

// The cast gives a null pointer for a grid that is not a FloatGrid.
openvdb::FloatGrid::Ptr DeepCopy(const openvdb::GridBase& grid) {
    return openvdb::gridPtrCast<openvdb::FloatGrid>(grid.deepCopyGrid());
}

openvdb::FloatGrid::Ptr OperandB(const openvdb::GridBase& a, const openvdb::GridBase& b,
                                 openvdb::util::NullInterrupter* interrupter) {
    if (a.transform() == b.transform()) return DeepCopy(b);
    // The rebuild takes a raw pointer, so this shared pointer has to live until the call returns.
    const openvdb::math::Transform::Ptr target = a.transform().copy();
    return openvdb::tools::levelSetRebuild(static_cast<const openvdb::FloatGrid&>(b), 0.f, kOperandHalfWidth,
                                           kOperandHalfWidth, target.get(), interrupter);
}

bool OperandBFitsIndexRange(const openvdb::GridBase& a, const openvdb::GridBase& b, const CString& prefix) {
    if (a.transform() == b.transform()) return true;
    // The margin is 3 + 1 = 4 voxels, one more than the half width of the rebuilt band.
    if (FitsIndexRange(ActiveBoxIn(b, a.transform()), kOperandHalfWidth + 1.0, kSinglePrecisionIndexLimit))
        return true;
    LogMessage(prefix + L"Grid B lies outside the index range of grid A's transform, nothing combined",
               siWarningMsg);
    return false;
}

double OperandBBytes(const openvdb::GridBase& a, const openvdb::GridBase& b) {
    return a.transform() == b.transform()
               ? GridCopyBytes(b)
               : RebuiltLevelSetBytes(b, a.transform(), kOperandHalfWidth, kOperandHalfWidth);
}

bool OperandsFitMemoryBudget(const openvdb::GridBase& a, const openvdb::GridBase& b, const CString& prefix) {
    // Both operands are counted together, because two that fit the budget singly can still exceed
    // it as a pair.
    return FitsMemoryBudget(GridCopyBytes(a) + OperandBBytes(a, b), prefix);
}

}  // namespace halvarn
