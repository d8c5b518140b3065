// Mesh to level set node: the connected polygon mesh as a narrow-band signed distance field or an
// unsigned distance field, optionally turned into a fog volume.
#include "memory_budget.h"
#include "memory_watchdog.h"
#include "node_frame.h"

#include <openvdb/tools/ChangeBackground.h>
#include <openvdb/tools/LevelSetUtil.h>
#include <openvdb/tools/MeshToVolume.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"MESHTOGRID");
// OpenVDB's exception text follows the tag without a blank.
const CString kExceptionPrefix(L"[VDB][MESHTOGRID]:");

struct VDB_MeshToGrid_Cache : VDBGridCache {
    CDoubleArray lastPointPositions;   // x, y, z per point, as the host gave them
    CLongArray lastTriangleIndices;    // three point indices per triangle
    MATH::CMatrix4f lastTransformation;
    float lastExteriorWidth = 0.f;     // after the BandWidthInVoxels scaling
    float lastInteriorWidth = 0.f;
    float lastVoxelSize = -1.f;
    int32_t rebuildPending = 1;
    CString lastGridName;
    bool lastUnsignedDistanceField = false;
    bool lastConvertToFog = false;
    RefusedWork refused;
};

/// The points in the index space of the transform: each position is taken through the geometry's
/// matrix (row vector times matrix, single precision), divided by w, then mapped world to index.
std::vector<openvdb::Vec3s> IndexSpacePoints(const CDoubleArray& positions, const MATH::CMatrix4f& matrix,
                                             const openvdb::math::Transform& transform) {
    const float* m = matrix.Get();
    const LONG count = positions.GetCount() / 3;
    std::vector<openvdb::Vec3s> points;
    points.reserve(count);
    for (LONG i = 0; i < count; ++i) {
        const float x = static_cast<float>(positions[3 * i]);
        const float y = static_cast<float>(positions[3 * i + 1]);
        const float z = static_cast<float>(positions[3 * i + 2]);
        const float wx = x * m[0] + y * m[4] + z * m[8] + m[12];
        const float wy = x * m[1] + y * m[5] + z * m[9] + m[13];
        const float wz = x * m[2] + y * m[6] + z * m[10] + m[14];
        const float w = x * m[3] + y * m[7] + z * m[11] + m[15];
        const openvdb::Vec3d world(wx / w, wy / w, wz / w);
        points.emplace_back(transform.worldToIndex(world));
    }
    return points;
}

/// One triangle per complete triple of indices, the fourth corner marked unused.
std::vector<openvdb::Vec4I> TrianglePolygons(const CLongArray& indices) {
    const LONG count = indices.GetCount() / 3;
    std::vector<openvdb::Vec4I> polygons;
    polygons.reserve(count);
    for (LONG i = 0; i < count; ++i)
        polygons.emplace_back(indices[3 * i], indices[3 * i + 1], indices[3 * i + 2], openvdb::util::INVALID_IDX);
    return polygons;
}

/// True when every corner names one of the points (negative indices wrap to large unsigned ones).
bool CornersInRange(const std::vector<openvdb::Vec4I>& polygons, size_t pointCount) {
    for (const openvdb::Vec4I& polygon : polygons)
        for (int corner = 0; corner < 3; ++corner)
            if (polygon[corner] >= pointCount) return false;
    return true;
}

/// Bytes the converter holds: a distance and a closest-triangle index for each voxel of the band
/// about the triangles (their area in index space, in voxels); a band wider than the mesh grows
/// like a ball about it.
double MeshBandBytes(const std::vector<openvdb::Vec3s>& points, const std::vector<openvdb::Vec4I>& polygons,
                     float exterior, float interior) {
    double area = 0.0;
    for (const openvdb::Vec4I& polygon : polygons) {
        const openvdb::Vec3d a(points[polygon[0]]), b(points[polygon[1]]), c(points[polygon[2]]);
        area += 0.5 * (b - a).cross(c - a).length();
    }
    constexpr size_t kVoxelBytes = sizeof(float) + sizeof(openvdb::Int32);
    const double ball = 4.0 / 3.0 * M_PI * std::pow(double(exterior), 3);
    return NarrowBandBytes(area, 0.5 * (double(exterior) + interior), kVoxelBytes) +
           LeafVoxelBytes(ball, kVoxelBytes);
}

/// A signed level set, or an unsigned distance field with the background FLT_MAX. An empty
/// result also keeps the background FLT_MAX. The band widths are in voxels, at least the
/// narrowest sound band. Null when the watchdog stopped the converter.
openvdb::FloatGrid::Ptr ConvertMesh(const std::vector<openvdb::Vec3s>& points,
                                    const std::vector<openvdb::Vec4I>& polygons,
                                    const openvdb::math::Transform& transform, bool unsignedField,
                                    float exterior, float interior, MemoryWatchdog& watchdog) {
    const openvdb::tools::QuadAndTriangleDataAdapter<openvdb::Vec3s, openvdb::Vec4I> mesh(points, polygons);
    const int flags = unsignedField ? openvdb::tools::UNSIGNED_DISTANCE_FIELD : 0;
    openvdb::FloatGrid::Ptr grid = openvdb::tools::meshToVolume<openvdb::FloatGrid>(
        static_cast<openvdb::util::NullInterrupter&>(watchdog), mesh, transform, exterior, interior, flags);
    if (watchdog.fired()) return nullptr;
    if (unsignedField || grid->tree().activeVoxelCount() == 0)
        openvdb::tools::changeBackground(grid->tree(), std::numeric_limits<float>::max());
    return grid;
}

void VDB_MeshToGrid_Compute(VDB_MeshToGrid_Cache& cache) {
    const std::clock_t start = std::clock();
    cache.refused = RefusedWork();
    openvdb::math::Transform::Ptr transform =
        openvdb::math::Transform::createLinearTransform(static_cast<double>(cache.lastVoxelSize));
    const std::vector<openvdb::Vec3s> points =
        IndexSpacePoints(cache.lastPointPositions, cache.lastTransformation, *transform);
    const std::vector<openvdb::Vec4I> polygons = TrianglePolygons(cache.lastTriangleIndices);
    // The converter would read past the point list.
    if (!CornersInRange(polygons, points.size())) {
        const CString pointCount = ToText(static_cast<int64_t>(points.size()));
        LogMessage(kPrefix + L"Triangle point index out of range of the " + pointCount + L" points, mesh not converted",
                   siErrorMsg);
        return;
    }

    const float exterior = SoundBandWidth(cache.lastExteriorWidth);
    const float interior = cache.lastUnsignedDistanceField ? exterior : SoundBandWidth(cache.lastInteriorWidth);
    if (!cache.refused.Fits(MeshBandBytes(points, polygons, exterior, interior), kPrefix)) return;

    RunGuarded(kExceptionPrefix, siErrorMsg, [&] {
        MemoryWatchdog watchdog;
        openvdb::FloatGrid::Ptr grid =
            ConvertMesh(points, polygons, *transform, cache.lastUnsignedDistanceField, exterior, interior, watchdog);
        if (watchdog.Refused(kPrefix)) return;
        grid->setTransform(transform);  // shared, not the converter's copy
        if (cache.lastConvertToFog) {
            openvdb::tools::sdfToFogVolume(*grid, kMaxFloat);
            grid->setGridClass(openvdb::GRID_FOG_VOLUME);
        } else {
            grid->setGridClass(openvdb::GRID_LEVEL_SET);
        }
        cache.grid = grid;
        if (!cache.lastGridName.IsEmpty()) grid->setName(cache.lastGridName.GetAsciiString());
        StampGridCache(cache, kPrefix);
        LogElapsed(start, kPrefix);
    });
}

/// A mesh, or a group made of meshes only.
bool IsMeshGeometry(const CICEGeometry& geometry) {
    const ULONG type = geometry.GetGeometryType();
    if (type == siICEShapeMesh) return true;
    if (type != siICEShapeGroup) return false;
    for (ULONG i = 0; i < geometry.GetSubGeometryCount(); ++i)
        if (geometry.GetSubGeometry(i).GetGeometryType() != siICEShapeMesh) return false;
    return true;
}

}  // namespace

CStatus VDB_MeshToGrid_Register(PluginRegistrar& registrar) {
    const std::vector<PortRow> ports = {
        InputRow(0, L"Geometry", L"geometry", port::Geometry),
        InputRow(1, L"Voxel Size", L"voxelSize", port::Float, CValue(0.1)),
        InputRow(4, L"Exterior Width", L"extWidth", port::Float, CValue(2.0)),
        InputRow(5, L"Interior Width", L"intWidth", port::Float, CValue(2.0)),
        InputRow(2, L"BandWidthInVoxels", L"BandWidthInVoxels", port::Bool, CValue(true)),
        InputRow(6, L"Grid Name", L"gridName", port::String, CValue(L"")),
        InputRow(3, L"UnsignedDistanceField", L"UnsignedDistanceField", port::Bool, CValue(false)),
        InputRow(7, L"ConvertToFogvolume", L"ConvertToFogvolume", port::Bool, CValue(true)),
        GridOutputRow(200, L"VDB Grid", L"outVDBGrid"),
    };
    return DefineNode(registrar, L"VDB_MeshToGrid", L"VDB Mesh To Grid", ports);
}

XSIPLUGINCALLBACK CStatus VDB_MeshToGrid_Init(CRef& contextRef) {
    const CStatus status = CreateNodeCache<VDB_MeshToGrid_Cache>(contextRef, kPrefix);
    if (status != CStatus::OK) return status;
    LogMessage(kPrefix + L"UnsigendDistanceField = when enabled, produces densification of mesh", siInfoMsg);
    LogMessage(L"where each voxel in band with width specified by the exteriorBandWidth param contain distance "
               L"to closes point on mesh. ",
               siInfoMsg);
    LogMessage(L"When false, produces signed distance with exterion and interior widthes defined by inputs "
               L"respectivelty. Requires closed mesh for correct result. ",
               siInfoMsg);
    LogMessage(L" ConvertToFogvolume = when enabled, converts DistanceField (only correct for the Signed) to "
               L"filled volume which interior is 1 and exterior has a falloff with width of exterior width.",
               siInfoMsg);
    return status;
}

XSIPLUGINCALLBACK CStatus VDB_MeshToGrid_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 200) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_MeshToGrid_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;
    PublishGridCache(context, cache);

    const CICEGeometry geometry(context, 0);
    if (!IsMeshGeometry(geometry)) return CStatus::OK;

    const float voxelSize = ClampVoxelSize(ReadFloat(context, 1));
    float exteriorWidth = ReadFloat(context, 4);
    float interiorWidth = ReadFloat(context, 5);
    const CString gridName = ReadString(context, 6);
    const bool unsignedField = ReadBool(context, 3);
    const bool convertToFog = ReadBool(context, 7);
    if (ReadBool(context, 2)) {
        exteriorWidth *= voxelSize;
        interiorWidth *= voxelSize;
    }
    CDoubleArray points;
    CLongArray triangles;
    MATH::CMatrix4f transformation;
    geometry.GetPointPositions(points);
    geometry.GetTrianglePointIndices(triangles);
    geometry.GetTransformation(transformation);

    if (points == cache->lastPointPositions && triangles == cache->lastTriangleIndices &&
        transformation == cache->lastTransformation && exteriorWidth == cache->lastExteriorWidth &&
        interiorWidth == cache->lastInteriorWidth && voxelSize == cache->lastVoxelSize &&
        cache->rebuildPending == 0 && gridName == cache->lastGridName &&
        unsignedField == cache->lastUnsignedDistanceField && convertToFog == cache->lastConvertToFog &&
        !cache->refused.HasRoomNow()) {
        LogMessage(kPrefix + L"Data is not changed, used prev result", siInfoMsg);
        return CStatus::OK;
    }
    cache->lastPointPositions = std::move(points);
    cache->lastTriangleIndices = std::move(triangles);
    cache->lastTransformation = transformation;
    cache->lastExteriorWidth = exteriorWidth;
    cache->lastInteriorWidth = interiorWidth;
    cache->lastVoxelSize = voxelSize;
    cache->rebuildPending = 0;
    cache->lastGridName = gridName;
    cache->lastUnsignedDistanceField = unsignedField;
    cache->lastConvertToFog = convertToFog;
    VDB_MeshToGrid_Compute(*cache);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_MeshToGrid_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_MeshToGrid_Cache>(contextRef, kPrefix);
}
