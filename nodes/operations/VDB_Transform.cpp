// Transform node: moves, scales and re-centres a float grid in world space by giving a copy a new
// transform; voxel values and topology stay as they are.
#include "memory_budget.h"
#include "node_frame.h"

#include <openvdb/openvdb.h>
#include <openvdb/math/Maps.h>
#include <openvdb/math/Transform.h>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"TRANSFORM");

struct VDB_Transform_Cache : VDBGridCache {
    int64_t lastInputStamp = kNoStamp;
    MATH::CVector3f lastTranslation;
    MATH::CVector3f lastScale;
    MATH::CVector3f lastPivot;
};

openvdb::Vec3d ToVec3d(const MATH::CVector3f& v) {
    return openvdb::Vec3d(v.GetX(), v.GetY(), v.GetZ());
}

/// T(t) · T(-p) · S(s) · T(p) in OpenVDB's row-vector convention: a world position x goes to
/// s ∘ (x + t - p) + p, so the translation is scaled about the pivot with everything else.
openvdb::Mat4d MoveMatrix(const openvdb::Vec3d& translation, const openvdb::Vec3d& scale,
                          const openvdb::Vec3d& pivot) {
    openvdb::Mat4d matrix = openvdb::Mat4d::identity();
    matrix.preTranslate(pivot);
    matrix.preScale(scale);
    matrix.preTranslate(-pivot);
    matrix.preTranslate(translation);
    return matrix;
}

/// Applies the move to the grid's world positions. Building the move's affine map first lets
/// OpenVDB refuse a non-affine or nearly singular move (a zero scale, a NaN) on its own; the
/// transform's post-multiplication then composes old map and move, refusing a nearly singular
/// result, simplifying a linear map and keeping a frustum a frustum (its affine equivalent would
/// drop the taper).
void MoveGrid(openvdb::GridBase& grid, const VDB_Transform_Cache& cache) {
    const openvdb::math::AffineMap move(
        MoveMatrix(ToVec3d(cache.lastTranslation), ToVec3d(cache.lastScale), ToVec3d(cache.lastPivot)));
    grid.transform().postMult(move.getMat4());
}

void VDB_Transform_Compute(VDB_Transform_Cache& cache, const VDBGridCache& input) {
    const std::clock_t start = std::clock();
    openvdb::GridBase::Ptr copy;
    if (!FitsMemoryBudget(GridCopyBytes(*input.grid), kPrefix)) return TryAgainLater(cache);
    if (!RunGuarded(kPrefix, siWarningMsg, [&] { copy = input.grid->deepCopyGrid(); })) return;
    cache.grid = copy;
    // After a refused move the copy goes on with its own transform.
    RunGuarded(kPrefix, siWarningMsg, [&] { MoveGrid(*copy, cache); });
    copy->setName(input.grid->getName());
    StampGridCache(cache, kPrefix);
    LogElapsed(start, kPrefix);
}

}  // namespace

CStatus VDB_Transform_Register(PluginRegistrar& registrar) {
    const std::vector<PortRow> ports = {
        GridInputRow(0, L"In VDB Grid", L"inVDBGrid"),
        InputRow(1, L"Translation", L"Translation", port::Vector3),
        InputRow(2, L"Scale", L"Scale", port::Vector3, CValue(MATH::CVector3f(1.f, 1.f, 1.f))),
        InputRow(3, L"Pivot", L"Pivot", port::Vector3, CValue(MATH::CVector3f(0.f, 0.f, 0.f))),
        GridOutputRow(101, L"Out VDB Grid", L"outVDBGrid"),
    };
    return DefineNode(registrar, L"VDB_Transform", L"VDB Transform", ports);
}

XSIPLUGINCALLBACK CStatus VDB_Transform_Init(CRef& contextRef) {
    openvdb::initialize();
    return CreateNodeCache<VDB_Transform_Cache>(contextRef, kPrefix);
}

XSIPLUGINCALLBACK CStatus VDB_Transform_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 101) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_Transform_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;
    PublishGridCache(context, cache);

    const VDBGridCache* input = GetFloatInputGridCache(context, 0, *cache, kPrefix, L"Empty levelset grid on input");
    if (!input) return CStatus::OK;
    const MATH::CVector3f translation = ReadVector3(context, 1);
    const MATH::CVector3f scale = ReadVector3(context, 2);
    const MATH::CVector3f pivot = ReadVector3(context, 3);

    if (input->stamp == cache->lastInputStamp && translation == cache->lastTranslation &&
        scale == cache->lastScale && pivot == cache->lastPivot) {
        LogMessage(kPrefix + L"No changes on input, used prev result", siInfoMsg);
        return CStatus::OK;
    }
    cache->lastInputStamp = input->stamp;
    cache->lastTranslation = translation;
    cache->lastScale = scale;
    cache->lastPivot = pivot;
    VDB_Transform_Compute(*cache, *input);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_Transform_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_Transform_Cache>(contextRef, kPrefix);
}
