// Class change node: a float grid converted between level set and fog volume. A level set becomes
// a fog by OpenVDB's conversion; a fog becomes a level set through a mesh of its 0.5 iso-surface.
#include "memory_budget.h"
#include "memory_watchdog.h"
#include "node_frame.h"
#include "rebuilt_level_set_memory.h"

#include <openvdb/tools/LevelSetUtil.h>
#include <openvdb/tools/MeshToVolume.h>
#include "volume_to_mesh_instance.h"

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"CHANGEGRIDCLASS");

constexpr double kFogIsoValue = 0.5;
/// The band of the rebuilt level set, in the input's voxels per unit of its voxel size.
constexpr float kBandFactor = 1.000001f;

struct VDB_ChangeGridClass_Cache : VDBGridCache {
    bool lastSDFtoFOG = false;
    int64_t lastInputStamp = kNoStamp;
};

/// The input's surface at 0.5 as points in its index space and polygons, quads first in each pool,
/// then triangles marked by an invalid fourth index.
struct IndexSpaceMesh {
    std::vector<openvdb::Vec3s> points;
    std::vector<openvdb::Vec4I> polygons;
};

IndexSpaceMesh MeshFogSurface(const openvdb::FloatGrid& fog) {
    openvdb::tools::VolumeToMesh mesher(kFogIsoValue, 0.0);
    mesher(fog);
    IndexSpaceMesh mesh;
    mesh.points.reserve(mesher.pointListSize());
    for (size_t n = 0; n < mesher.pointListSize(); ++n)
        mesh.points.emplace_back(fog.transform().worldToIndex(openvdb::Vec3d(mesher.pointList()[n])));
    const openvdb::tools::PolygonPoolList& pools = mesher.polygonPoolList();
    size_t polygonCount = 0;
    for (size_t n = 0; n < mesher.polygonPoolListSize(); ++n)
        polygonCount += pools[n].numQuads() + pools[n].numTriangles();
    mesh.polygons.reserve(polygonCount);
    for (size_t n = 0; n < mesher.polygonPoolListSize(); ++n) {
        const openvdb::tools::PolygonPool& pool = pools[n];
        for (size_t i = 0; i < pool.numQuads(); ++i) mesh.polygons.push_back(pool.quad(i));
        for (size_t i = 0; i < pool.numTriangles(); ++i) {
            const openvdb::Vec3I& t = pool.triangle(i);
            mesh.polygons.emplace_back(t[0], t[1], t[2], openvdb::util::INVALID_IDX);
        }
    }
    return mesh;
}

/// The level set of the fog's 0.5 iso-surface on the fog's transform, or null after the budget's
/// line or the watchdog's. Its half widths are the voxel size taken as voxels, raised to the
/// narrowest sound band.
openvdb::FloatGrid::Ptr FogToLevelSet(const openvdb::FloatGrid& fog) {
    const float width = SoundBandWidth(static_cast<float>(fog.voxelSize()[0]) * kBandFactor);
    if (!FitsMemoryBudget(RebuiltLevelSetBytes(fog, fog.voxelSize()[0], width, width), kPrefix)) return nullptr;
    MemoryWatchdog watchdog;
    const IndexSpaceMesh mesh = MeshFogSurface(fog);
    const openvdb::tools::QuadAndTriangleDataAdapter<openvdb::Vec3s, openvdb::Vec4I> adapter(mesh.points,
                                                                                           mesh.polygons);
    openvdb::FloatGrid::Ptr levelSet = openvdb::tools::meshToVolume<openvdb::FloatGrid>(
        static_cast<openvdb::util::NullInterrupter&>(watchdog), adapter, fog.transform(), width, width, 0);
    if (watchdog.Refused(kPrefix)) return nullptr;
    levelSet->setGridClass(openvdb::GRID_LEVEL_SET);
    return levelSet;
}

openvdb::FloatGrid::Ptr LevelSetToFog(const openvdb::FloatGrid& levelSet) {
    openvdb::FloatGrid::Ptr fog = levelSet.deepCopy();
    openvdb::tools::sdfToFogVolume(*fog, kMaxFloat);
    fog->setGridClass(openvdb::GRID_FOG_VOLUME);
    return fog;
}

void VDB_ChangeGridClass_Compute(VDB_ChangeGridClass_Cache& cache, const VDBGridCache& inputRecord) {
    RunGuarded(kPrefix, siErrorMsg, [&] {
        const std::clock_t start = std::clock();
        const auto& input = static_cast<const openvdb::FloatGrid&>(*inputRecord.grid);
        const openvdb::GridClass requested = cache.lastSDFtoFOG ? openvdb::GRID_FOG_VOLUME : openvdb::GRID_LEVEL_SET;
        // Both the plain copy and the fog conversion work on a deep copy of the input.
        if ((input.getGridClass() == requested || cache.lastSDFtoFOG) &&
            !FitsMemoryBudget(GridCopyBytes(input), kPrefix))
            return TryAgainLater(cache);
        if (input.getGridClass() == requested) {
            cache.grid = input.deepCopyGrid();
            LogMessage(kPrefix + L"Input grid  is already " +
                           (cache.lastSDFtoFOG ? L"FOG_VOLUME" : L"LEVEL_SET") + L" class",
                       siWarningMsg);
            StampGridCache(cache, kPrefix);
            return;
        }
        openvdb::FloatGrid::Ptr result = cache.lastSDFtoFOG ? LevelSetToFog(input) : FogToLevelSet(input);
        if (!result) return TryAgainLater(cache);  // only memory refuses the conversion
        cache.grid = result;
        result->setName(input.getName());
        StampGridCache(cache, kPrefix);
        LogElapsed(start, kPrefix);
    });
}

}  // namespace

CStatus VDB_ChangeGridClass_Register(PluginRegistrar& registrar) {
    const std::vector<PortRow> ports = {
        GridInputRow(0, L"In VDB Grid", L"inVDBGrid"),
        InputRow(1, L"SDF to FOG", L"SDFtoFOG", port::Bool, CValue(true)),
        GridOutputRow(101, L"Out VDB Grid", L"outVDBGrid"),
    };
    return DefineNode(registrar, L"VDB_ChangeGridClass", L"VDB Change Grid Class", ports);
}

XSIPLUGINCALLBACK CStatus VDB_ChangeGridClass_Init(CRef& contextRef) {
    openvdb::initialize();
    return CreateNodeCache<VDB_ChangeGridClass_Cache>(contextRef, kPrefix);
}

XSIPLUGINCALLBACK CStatus VDB_ChangeGridClass_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 101) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_ChangeGridClass_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;
    PublishGridCache(context, cache);

    const VDBGridCache* input = GetFloatInputGridCache(context, 0, *cache, kPrefix, L"Empty grid on input");
    if (!input) return CStatus::OK;
    const bool sdfToFog = ReadBool(context, 1);

    if (input->stamp == cache->lastInputStamp && sdfToFog == cache->lastSDFtoFOG) {
        LogMessage(kPrefix + L"No changes on input, used prev result", siInfoMsg);
        return CStatus::OK;
    }
    cache->lastInputStamp = input->stamp;
    cache->lastSDFtoFOG = sdfToFog;
    VDB_ChangeGridClass_Compute(*cache, *input);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_ChangeGridClass_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_ChangeGridClass_Cache>(contextRef, kPrefix);
}
