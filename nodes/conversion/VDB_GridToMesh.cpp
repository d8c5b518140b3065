// Grid to mesh node: the iso-surface of a float grid as point positions and a polygon description,
// optionally only one partition of the volume.
#include "node_frame.h"

#include <openvdb/tools/Morphology.h>
#include "volume_to_mesh_instance.h"
#include <openvdb/tree/LeafManager.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"MESHER");

/// Ends each polygon of a description.
constexpr int32_t kPolygonEnd = -2;

struct VDB_GridToMesh_Cache : VDBGridCache {
    int64_t lastInputStamp = kNoStamp;
    float lastIsoValue = 0.f;
    float lastAdaptivity = 0.f;  // the port value, before its clamp
    bool lastInvertPolygons = false;
    int32_t lastPartitionCount = 1;
    int32_t lastActivePartition = 0;
    std::vector<int32_t> polygonDescription;
    openvdb::tools::PointList pointPositions;  // the mesher's own point list, taken over
    size_t pointCount = 0;
};

static_assert(sizeof(MATH::CVector3f) == sizeof(openvdb::Vec3s) && std::is_trivially_copyable_v<MATH::CVector3f>,
              "points are copied as blocks of three floats");
static_assert(sizeof(LONG) == sizeof(int32_t), "description values are copied as blocks of 32-bit integers");

/// True when the band of a level set lies within two voxels of the iso value, judged by the first
/// inactive interior and exterior values found in the leaves (none found counts as zero).
bool BandNearIsoValue(const openvdb::FloatTree& tree, double isoValue, double voxelSize) {
    double interiorWidth = 0.0, exteriorWidth = 0.0;
    bool foundInterior = false, foundExterior = false;
    for (auto leaf = tree.cbeginLeaf(); leaf && !(foundInterior && foundExterior); ++leaf) {
        for (auto value = leaf->cbeginValueOff(); value && !(foundInterior && foundExterior); ++value) {
            const double v = *value;
            if (v < 0.0) {
                interiorWidth = v;
                foundInterior = true;
            } else if (v > 0.0) {
                exteriorWidth = v;
                foundExterior = true;
            }
        }
    }
    const double nearest = std::min(std::abs(interiorWidth - isoValue), std::abs(exteriorWidth - isoValue));
    return !(nearest > 2.0 * voxelSize);
}

/// How many voxels a partition's mask grows by face neighbours: 3 where the surface may lie near
/// the edge of the active voxels, else 1 for a grid under 1000 voxels across, else none.
int PartitionPadding(const openvdb::FloatGrid& grid, double isoValue) {
    if (grid.getGridClass() != openvdb::GRID_LEVEL_SET ||
        BandNearIsoValue(grid.tree(), isoValue, grid.voxelSize()[0]))
        return 3;
    openvdb::Coord extent;
    grid.tree().evalActiveVoxelDim(extent);
    return extent[extent.maxIndex()] < 1000 ? 1 : 0;
}

/// The region of one of `count` partitions: the active voxels of the leaves [k s, (k + 1) s),
/// s = leaf count / count (the last partition also takes the remainder), grown by the padding.
openvdb::BoolGrid::Ptr PartitionMask(const openvdb::FloatGrid& grid, int count, int active, double isoValue) {
    const openvdb::tree::LeafManager<const openvdb::FloatTree> leaves(grid.tree());
    const size_t leafCount = leaves.leafCount();
    const size_t size = leafCount / static_cast<size_t>(count);
    const size_t begin = static_cast<size_t>(active) * size;
    const size_t end = (active == count - 1) ? leafCount : begin + size;

    openvdb::BoolTree::Ptr mask(new openvdb::BoolTree(false));
    for (size_t n = begin; n < end; ++n) {
        const openvdb::FloatTree::LeafNodeType& leaf = leaves.leaf(n);
        mask->touchLeaf(leaf.origin())->topologyUnion(leaf);
    }
    const int padding = PartitionPadding(grid, isoValue);
    if (padding > 0)
        openvdb::tools::dilateActiveValues(*mask, padding, openvdb::tools::NN_FACE, openvdb::tools::IGNORE_TILES);

    openvdb::BoolGrid::Ptr maskGrid = openvdb::BoolGrid::create(mask);
    maskGrid->setTransform(grid.transform().copy());
    return maskGrid;
}

/// Writes one pool's polygons, each as its point indices followed by the end mark: first its
/// triangles, then its quads. Returns the end of what it wrote.
int32_t* WritePool(const openvdb::tools::PolygonPool& pool, int32_t* out) {
    for (size_t i = 0; i < pool.numTriangles(); ++i) {
        const openvdb::Index32* corners = pool.triangle(i).asPointer();
        out = std::copy(corners, corners + 3, out);
        *out++ = kPolygonEnd;
    }
    for (size_t i = 0; i < pool.numQuads(); ++i) {
        const openvdb::Index32* corners = pool.quad(i).asPointer();
        out = std::copy(corners, corners + 4, out);
        *out++ = kPolygonEnd;
    }
    return out;
}

/// The mesher's polygons, pool after pool, as a description (its storage reused).
void WritePolygonDescription(const openvdb::tools::VolumeToMesh& mesher, std::vector<int32_t>& description) {
    size_t length = 0;
    for (size_t n = 0; n < mesher.polygonPoolListSize(); ++n) {
        const openvdb::tools::PolygonPool& pool = mesher.polygonPoolList()[n];
        length += 4 * pool.numTriangles() + 5 * pool.numQuads();
    }
    description.resize(length);
    int32_t* out = description.data();
    for (size_t n = 0; n < mesher.polygonPoolListSize(); ++n) out = WritePool(mesher.polygonPoolList()[n], out);
}

/// The polygons in reverse order, each one's indices reversed, each still followed by the end mark.
void InvertPolygons(std::vector<int32_t>& description) {
    if (description.empty()) return;
    description.pop_back();
    std::reverse(description.begin(), description.end());
    description.push_back(kPolygonEnd);
}

void VDB_GridToMesh_Compute(VDB_GridToMesh_Cache& cache, const VDBGridCache& input) {
    const std::clock_t start = std::clock();
    const double isoValue = cache.lastIsoValue;
    openvdb::tools::VolumeToMesh mesher(isoValue, ClampFloat(cache.lastAdaptivity, 0.f, kMaxFloat));

    if (input.grid->getGridClass() != openvdb::GRID_LEVEL_SET)
        LogMessage(kPrefix + L"Grid is not level set, possible incorrect result, use positive isoValue if so",
                   siInfoMsg);
    if (!input.grid->isType<openvdb::FloatGrid>()) {
        LogMessage(kPrefix + L"Non-float grid on input, bypassed", siWarningMsg);
        cache.polygonDescription.clear();
        cache.pointPositions.reset();
        cache.pointCount = 0;
        return;
    }
    const openvdb::FloatGrid::ConstPtr grid = openvdb::gridConstPtrCast<openvdb::FloatGrid>(input.grid);

    RunGuarded(kPrefix, siErrorMsg, [&] {
        if (cache.lastPartitionCount > 1)
            mesher.setSurfaceMask(PartitionMask(*grid, cache.lastPartitionCount, cache.lastActivePartition, isoValue));
        mesher(*grid);

        cache.pointPositions = std::move(mesher.pointList());
        cache.pointCount = mesher.pointListSize();
        WritePolygonDescription(mesher, cache.polygonDescription);
        if (cache.lastInvertPolygons) InvertPolygons(cache.polygonDescription);

        LogMessage(kPrefix + L"Stamped by=" + StampText(cache.lastInputStamp), siInfoMsg);
        LogElapsed(start, kPrefix);
    });
}

void VDB_GridToMesh_WritePoints(const VDB_GridToMesh_Cache& cache, CDataArray2DVector3f& output) {
    const auto points = output.Resize(0, static_cast<ULONG>(cache.pointCount));
    if (points.Data() && cache.pointCount > 0) {
        const size_t bytes = cache.pointCount * sizeof(openvdb::Vec3s);
        std::memcpy(static_cast<void*>(points.Data()), cache.pointPositions.get(), bytes);
    }
}

void VDB_GridToMesh_WritePolygons(const VDB_GridToMesh_Cache& cache, CDataArray2DLong& output) {
    const auto values = output.Resize(0, static_cast<ULONG>(cache.polygonDescription.size()));
    if (values.Data() && !cache.polygonDescription.empty()) {
        const size_t bytes = cache.polygonDescription.size() * sizeof(int32_t);
        std::memcpy(values.Data(), cache.polygonDescription.data(), bytes);
    }
}

/// The evaluated port's output from the cache.
void WriteOutput(const VDB_GridToMesh_Cache& cache, ICENodeContext& context, ULONG portID) {
    if (portID == 200) {
        CDataArray2DVector3f output(context);
        VDB_GridToMesh_WritePoints(cache, output);
    } else {
        CDataArray2DLong output(context);
        VDB_GridToMesh_WritePolygons(cache, output);
    }
}

/// The evaluated port's output with sub-array 0 of size 0.
void WriteEmptyOutput(ICENodeContext& context, ULONG portID) {
    if (portID == 200)
        CDataArray2DVector3f(context).Resize(0, 0);
    else
        CDataArray2DLong(context).Resize(0, 0);
}

}  // namespace

CStatus VDB_GridToMesh_Register(PluginRegistrar& registrar) {
    const std::vector<PortRow> ports = {
        GridInputRow(0, L"VDBGrid", L"VDBGrid"),
        InputRow(3, L"IsoValue", L"IsoVal", port::Float, CValue(0.5)),
        InputRow(4, L"Adaptivity", L"Adaptivity", port::Float, CValue(0.0)),
        InputRow(6, L"InvertPolygons", L"InvertPolygons", port::Bool, CValue(false)),
        InputRow(1, L"PartitionsCount", L"PartitionsNb", port::Integer, CValue(int32_t(1))),
        InputRow(2, L"ActivePartitionID", L"ActivePartitionID", port::Integer, CValue(int32_t(0))),
        PortRow{PortRow::Output, 200, L"PointPosition", L"PointPosition", port::Vector3, port::Array},
        PortRow{PortRow::Output, 201, L"PolygonalDescription", L"PolygonalDesc", port::Integer, port::Array},
    };
    return DefineNode(registrar, L"VDB_GridToMesh", L"VDB Grid To Mesh", ports);
}

XSIPLUGINCALLBACK CStatus VDB_GridToMesh_Init(CRef& contextRef) {
    return CreateNodeCache<VDB_GridToMesh_Cache>(contextRef, kPrefix);
}

XSIPLUGINCALLBACK CStatus VDB_GridToMesh_Evaluate(ICENodeContext& context) {
    const ULONG portID = context.GetEvaluatedOutputPortID();
    if (portID != 200 && portID != 201) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_GridToMesh_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;

    const VDBGridCache* input = GetInputGridCache(context, 0, *cache);
    if (!input) {
        LogMessage(kPrefix + L"Empty grid on input", siInfoMsg);
        WriteEmptyOutput(context, portID);
        return CStatus::OK;
    }
    const float isoValue = ReadFloat(context, 3);
    const float adaptivity = ReadFloat(context, 4);
    const bool invertPolygons = ReadBool(context, 6);
    const int32_t activePartitionID = ReadInteger(context, 2);
    const int32_t partitionCount = std::max<int32_t>(ReadInteger(context, 1), 1);
    const int32_t activePartition = std::clamp<int32_t>(activePartitionID, 0, partitionCount - 1);

    if (input->stamp == cache->lastInputStamp && isoValue == cache->lastIsoValue &&
        adaptivity == cache->lastAdaptivity && invertPolygons == cache->lastInvertPolygons &&
        partitionCount == cache->lastPartitionCount && activePartition == cache->lastActivePartition) {
        LogMessage(kPrefix + (portID == 200 ? L"Data is not changed, used old positions"
                                            : L"Data is not changed, used old indices"),
                   siInfoMsg);
        WriteOutput(*cache, context, portID);
        return CStatus::OK;
    }
    cache->lastInputStamp = input->stamp;
    cache->lastIsoValue = isoValue;
    cache->lastAdaptivity = adaptivity;
    cache->lastInvertPolygons = invertPolygons;
    cache->lastPartitionCount = partitionCount;
    cache->lastActivePartition = activePartition;
    VDB_GridToMesh_Compute(*cache, *input);
    WriteOutput(*cache, context, portID);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_GridToMesh_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_GridToMesh_Cache>(contextRef, kPrefix);
}
