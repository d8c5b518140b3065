// Grid to mesh node: the iso-surface of a float grid as point positions and a polygon description,
// optionally only one partition of the volume.
#include "memory_budget.h"
#include "node_frame.h"

#include <openvdb/tools/Morphology.h>
#include "volume_to_mesh_instance.h"
#include <openvdb/tree/LeafManager.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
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
    RefusedWork refused;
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

// What a mesh takes, for each edge of the grid that crosses the iso value (one quad, and at most
// 4/3 of a point: a cell that the surface cuts has at least three such edges, an edge lies in
// four cells): the mesher's points (12 bytes) and quads (17), the record's description (20) and
// the host's two output arrays (12 per point, 20 per quad); for each leaf the surface passes, the
// mesher's sign, point-index and mask leaves beside it.
constexpr double kBytesPerCrossingEdge = 2.0 * 12.0 * 4.0 / 3.0 + 17.0 + 2.0 * 20.0;
constexpr double kBytesPerSurfaceLeaf = 4096.0;

/// Edges crossing the iso value and the leaves they lie in.
struct SurfaceCount {
    double edges = 0.0;
    double leaves = 0.0;
    void add(const SurfaceCount& other) {
        edges += other.edges;
        leaves += other.leaves;
    }
};

using FloatLeaf = openvdb::FloatTree::LeafNodeType;
using ConstFloatAccessor = openvdb::tree::ValueAccessor<const openvdb::FloatTree>;

/// One bit per voxel of a leaf, set where the value lies below the iso value, in the leaf's own
/// order: word x holds bit y * 8 + z. Edges that cross the iso value join voxels whose bits differ,
/// so they are counted a word at a time.
using LeafBits = std::array<uint64_t, FloatLeaf::DIM>;
static_assert(FloatLeaf::DIM == 8, "a leaf's layer along x fills one 64-bit word");

constexpr uint64_t kFirstY = 0xFFull;                 // the voxels y = 0 of a word
constexpr uint64_t kFirstZ = 0x0101010101010101ull;   // the voxels z = 0 of a word

/// Eight flags of 0 or 1 packed into the bits of a byte, the first flag in the lowest bit: each
/// byte of the little-endian word moved to its own bit of the top byte by one multiplication.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "flags are packed from a little-endian word");
uint64_t PackFlags(const uint8_t* flags) {
    uint64_t word;
    std::memcpy(&word, flags, sizeof(word));
    return (word * 0x0102040810204080ull) >> 56;
}

LeafBits InsideBits(const FloatLeaf& leaf, float isoValue) {
    const float* values = leaf.buffer().data();
    LeafBits bits{};
    for (size_t x = 0; x < bits.size(); ++x) {
        uint8_t inside[64];
        for (int n = 0; n < 64; ++n) inside[n] = values[x * 64 + n] < isoValue;
        for (int k = 0; k < 8; ++k) bits[x] |= PackFlags(inside + 8 * k) << (8 * k);
    }
    return bits;
}

/// The bits of a leaf's first layer along the axis (all others clear), read from its values.
LeafBits FirstLayerInsideBits(const FloatLeaf& leaf, int axis, float isoValue) {
    const float* values = leaf.buffer().data();
    LeafBits bits{};
    uint8_t inside[64];
    if (axis == 0) {
        for (int n = 0; n < 64; ++n) inside[n] = values[n] < isoValue;
        for (int k = 0; k < 8; ++k) bits[0] |= PackFlags(inside + 8 * k) << (8 * k);
        return bits;
    }
    for (size_t x = 0; x < bits.size(); ++x) {
        const float* word = values + 64 * x;
        for (int k = 0; k < 8; ++k) inside[k] = word[axis == 1 ? k : 8 * k] < isoValue;
        if (axis == 1) {
            bits[x] = PackFlags(inside);  // y = 0: the word's first eight voxels
        } else {
            for (int k = 0; k < 8; ++k) bits[x] |= uint64_t(inside[k]) << (8 * k);  // z = 0: every eighth
        }
    }
    return bits;
}

/// The positions of the first layer along the axis; all set or all clear.
LeafBits FirstLayer(int axis, bool set) {
    LeafBits bits{};
    if (!set) return bits;
    for (size_t x = 0; x < bits.size(); ++x) bits[x] = axis == 0 ? (x == 0 ? ~0ull : 0) : axis == 1 ? kFirstY : kFirstZ;
    return bits;
}

/// A leaf's first layer along the axis, and its last layer moved onto the first.
LeafBits FirstLayerOf(const LeafBits& bits, int axis) {
    LeafBits layer{};
    for (size_t x = 0; x < bits.size(); ++x) layer[x] = bits[x] & FirstLayer(axis, true)[x];
    return layer;
}
LeafBits LastLayerOf(const LeafBits& bits, int axis) {
    LeafBits layer{};
    if (axis == 0) layer[0] = bits.back();
    for (size_t x = 0; axis != 0 && x < bits.size(); ++x)
        layer[x] = axis == 1 ? bits[x] >> 56 : (bits[x] >> 7) & kFirstZ;
    return layer;
}

double CountDiffering(const LeafBits& a, const LeafBits& b) {
    double count = 0.0;
    for (size_t x = 0; x < a.size(); ++x) count += openvdb::util::CountOn(a[x] ^ b[x]);
    return count;
}

/// Moves the coordinate along the axis; false when that would leave the 32-bit index range (a face
/// there counts as crossed throughout).
bool StepAlong(openvdb::Coord& ijk, int axis, int step) {
    const int64_t moved = int64_t(ijk[axis]) + step;
    if (moved < std::numeric_limits<int32_t>::min() || moved > std::numeric_limits<int32_t>::max()) return false;
    ijk[axis] = int32_t(moved);
    return true;
}

/// Crossing edges between a leaf's face on one axis and the voxels beyond it: those of the
/// neighbouring leaf, or the one value of the tile or background there. The edges to a lower
/// neighbouring leaf are that leaf's upper edges.
double CountFaceCrossings(const FloatLeaf& leaf, const LeafBits& bits, ConstFloatAccessor& accessor, int axis,
                          bool upper, float isoValue) {
    openvdb::Coord beyond = leaf.origin();
    if (!StepAlong(beyond, axis, upper ? int(FloatLeaf::DIM) : -1)) return double(FloatLeaf::DIM * FloatLeaf::DIM);
    const FloatLeaf* neighbour = accessor.probeConstLeaf(beyond);
    if (neighbour && !upper) return 0.0;
    const LeafBits beyondBits = neighbour ? FirstLayerInsideBits(*neighbour, axis, isoValue)
                                          : FirstLayer(axis, accessor.getValue(beyond) < isoValue);
    return CountDiffering(upper ? LastLayerOf(bits, axis) : FirstLayerOf(bits, axis), beyondBits);
}

/// Crossing edges of one leaf: between its own voxels, and across its faces where OpenVDB's
/// mesher looks (each edge counted once).
SurfaceCount CountLeafCrossings(const FloatLeaf& leaf, ConstFloatAccessor& accessor, float isoValue) {
    const LeafBits bits = InsideBits(leaf, isoValue);
    double edges = 0.0;
    for (size_t x = 0; x < bits.size(); ++x) {
        if (x + 1 < bits.size()) edges += openvdb::util::CountOn(bits[x] ^ bits[x + 1]);
        edges += openvdb::util::CountOn((bits[x] ^ (bits[x] >> 8)) & ~(kFirstY << 56));
        edges += openvdb::util::CountOn((bits[x] ^ (bits[x] >> 1)) & ~(kFirstZ << 7));
    }
    for (int axis = 0; axis < 3; ++axis) {
        for (const bool upper : {false, true})
            edges += CountFaceCrossings(leaf, bits, accessor, axis, upper, isoValue);
    }
    return SurfaceCount{edges, edges > 0.0 ? 1.0 : 0.0};
}

/// Crossing edges along the faces of an active tile, where OpenVDB's mesher looks for them: a
/// face whose neighbour lies in smaller nodes, or on the other side of the iso value.
SurfaceCount CountTileCrossings(const openvdb::CoordBBox& tile, ConstFloatAccessor& accessor, float isoValue) {
    const bool inside = accessor.getValue(tile.min()) < isoValue;
    const int depth = accessor.getValueDepth(tile.min());
    const double side = double(tile.dim()[0]) + 2.0;  // a face and its rims
    const double faceLeaves = std::pow(std::ceil(side / double(FloatLeaf::DIM)) + 1.0, 2);
    SurfaceCount count;
    for (int axis = 0; axis < 3; ++axis) {
        for (const bool upper : {false, true}) {
            openvdb::Coord neighbour = upper ? tile.max() : tile.min();
            const bool differs = !StepAlong(neighbour, axis, upper ? 1 : -1) ||
                                 depth < accessor.getValueDepth(neighbour) ||
                                 inside != (accessor.getValue(neighbour) < isoValue);
            if (differs) count.add(SurfaceCount{side * side, faceLeaves});
        }
    }
    return count;
}

double SurfaceBytes(const SurfaceCount& count) {
    return count.edges * kBytesPerCrossingEdge + count.leaves * kBytesPerSurfaceLeaf;
}

/// The most a leaf can give: every edge of its voxels crossed, and the cells along its lower faces
/// spread over seven more leaves.
const double kMostBytesPerLeaf =
    SurfaceBytes(SurfaceCount{3.0 * FloatLeaf::SIZE + 3.0 * FloatLeaf::DIM * FloatLeaf::DIM, 8.0});

/// The crossings of the leaves, of those only that the surface mask reaches when there is one.
SurfaceCount CountLeavesCrossings(const openvdb::FloatTree& tree, float isoValue, const openvdb::BoolGrid* mask) {
    const openvdb::tree::LeafManager<const openvdb::FloatTree> leaves(tree);
    return tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, leaves.leafCount()), SurfaceCount(),
        [&](const tbb::blocked_range<size_t>& range, SurfaceCount count) {
            ConstFloatAccessor accessor(tree);
            for (size_t n = range.begin(); n < range.end(); ++n) {
                const FloatLeaf& leaf = leaves.leaf(n);
                if (mask && !mask->tree().probeConstLeaf(leaf.origin())) continue;
                count.add(CountLeafCrossings(leaf, accessor, isoValue));
            }
            return count;
        },
        [](SurfaceCount a, const SurfaceCount& b) {
            a.add(b);
            return a;
        });
}

SurfaceCount CountTilesCrossings(const openvdb::FloatTree& tree, float isoValue) {
    SurfaceCount count;
    ConstFloatAccessor accessor(tree);
    openvdb::FloatTree::ValueOnCIter tile = tree.cbeginValueOn();
    tile.setMaxDepth(openvdb::FloatTree::ValueOnCIter::LEAF_DEPTH - 1);
    for (openvdb::CoordBBox box; tile; ++tile) {
        tile.getBoundingBox(box);
        count.add(CountTileCrossings(box, accessor, isoValue));
    }
    return count;
}

/// Whether the mesher, the record and the host's outputs have room for the grid's surface at the
/// iso value (within the partition's mask, when there is one), judged before the mesher (which
/// takes no interrupter) runs; else logs the refusal and keeps the estimate in the record. The
/// leaves' crossings are counted only when the most that many leaves could give does not fit.
bool MeshFitsMemoryBudget(VDB_GridToMesh_Cache& cache, const openvdb::FloatGrid& grid, float isoValue,
                          const openvdb::BoolGrid* mask) {
    const double tileBytes = SurfaceBytes(CountTilesCrossings(grid.tree(), isoValue));
    const double mostLeafBytes = double(grid.tree().leafCount()) * kMostBytesPerLeaf;
    if (tileBytes + mostLeafBytes <= double(MemoryBudget())) return true;
    const double leafBytes = SurfaceBytes(CountLeavesCrossings(grid.tree(), isoValue, mask));
    return cache.refused.Fits(tileBytes + leafBytes, kPrefix);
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
    cache.refused = RefusedWork();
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
    // No value lies on either side of a NaN: the mesh would be empty whatever the grid holds.
    if (std::isnan(isoValue)) {
        LogMessage(kPrefix + L"IsoValue is not a number, no mesh built", siWarningMsg);
        return;
    }
    const openvdb::FloatGrid::ConstPtr grid = openvdb::gridConstPtrCast<openvdb::FloatGrid>(input.grid);

    RunGuarded(kPrefix, siErrorMsg, [&] {
        openvdb::BoolGrid::Ptr mask;
        if (cache.lastPartitionCount > 1)
            mask = PartitionMask(*grid, cache.lastPartitionCount, cache.lastActivePartition, isoValue);
        if (!MeshFitsMemoryBudget(cache, *grid, float(isoValue), mask.get())) return;
        if (mask) mesher.setSurfaceMask(mask);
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
        partitionCount == cache->lastPartitionCount && activePartition == cache->lastActivePartition &&
        !cache->refused.HasRoomNow()) {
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
