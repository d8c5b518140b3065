#include "grid/vdb_grid_block.h"

#include "grid_types.h"

#include <openvdb/Metadata.h>
#include <openvdb/io/Compression.h>
#include <openvdb/io/DelayedLoadMetadata.h>
#include <openvdb/io/io.h>
#include <openvdb/math/Maps.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <type_traits>
#include <vector>

namespace halvarn {

namespace {

using openvdb::Coord;
using openvdb::Index;

/// Longest type name kept for lookup: registered metadata and map type names are far shorter.
constexpr uint32_t kMaxTypeName = 64;
/// Least bytes of one metadata item: the lengths of its name, its type name and its value.
constexpr uint64_t kLeastMetadataBytes = 3 * sizeof(uint32_t);
/// Least bytes of one leaf in a block: its value mask in the topology.
constexpr uint64_t kLeastLeafBytes = 64;
constexpr uint64_t kBloscHeaderBytes = 16;

std::string Text(uint64_t number) { return std::to_string(number); }

std::string CoordText(const Coord& xyz) {
    return "(" + std::to_string(xyz.x()) + ", " + std::to_string(xyz.y()) + ", " + std::to_string(xyz.z()) + ")";
}

/// A Blosc chunk's header must describe the chunk itself: OpenVDB hands Blosc the chunk without
/// its length, so a header claiming more would be read beyond it. The chunk unpacks to rawBytes,
/// or, for the small arrays that OpenVDB pads before packing, to at most paddedBytes.
void WalkBloscChunk(VdbFileBytes& bytes, uint64_t chunkBytes, uint64_t rawBytes, uint64_t paddedBytes = 0) {
    if (chunkBytes < kBloscHeaderBytes)
        bytes.ThrowDamaged("a compressed block of " + Text(chunkBytes) + " bytes is shorter than its header");
    unsigned char header[kBloscHeaderBytes];
    bytes.ReadBytes(header, kBloscHeaderBytes, "a compressed block");
    const auto word = [&](int at) {
        return uint32_t(header[at]) | uint32_t(header[at + 1]) << 8 | uint32_t(header[at + 2]) << 16 |
               uint32_t(header[at + 3]) << 24;
    };
    const bool unpacksRight = word(4) == rawBytes || (rawBytes < paddedBytes && word(4) <= paddedBytes);
    if (!unpacksRight || word(12) != chunkBytes)
        bytes.ThrowDamaged("a compressed block of " + Text(chunkBytes) + " bytes claims to hold " + Text(word(12)) +
                           " bytes that unpack to " + Text(word(4)) + ", not " + Text(rawBytes));
    bytes.Skip(chunkBytes - kBloscHeaderBytes, "a compressed block");
}

/// One array of the delayed-load record: Blosc-compressed when its byte count is not 0, else raw.
void WalkDelayedLoadArray(VdbFileBytes& bytes, uint32_t chunkBytes, uint64_t rawBytes) {
    if (chunkBytes == 0) {
        bytes.Skip(rawBytes, "the delayed-load record");
        return;
    }
    constexpr uint64_t kPaddedBytes = 128;  // OpenVDB pads shorter arrays to this before packing them
    bytes.Need(chunkBytes, "the delayed-load record");
    WalkBloscChunk(bytes, chunkBytes, rawBytes, kPaddedBytes);
}

/// The per-leaf record OpenVDB writes for delayed loading: a leaf count, the leaves' mask bytes
/// and their compressed sizes; what follows them inside the value's length is skipped.
void WalkDelayedLoadValue(VdbFileBytes& bytes, uint32_t valueBytes, uint64_t leafBound) {
    if (valueBytes == 0) return;
    const uint64_t start = bytes.Position();
    const uint32_t count = bytes.Read<uint32_t>("the delayed-load leaf count");
    if (count > leafBound)
        bytes.ThrowDamaged("the delayed-load record counts " + Text(count) + " leaves, more than the block can hold");
    WalkDelayedLoadArray(bytes, bytes.Read<uint32_t>("the delayed-load mask size"), count);
    const uint32_t sizesBytes = bytes.Read<uint32_t>("the delayed-load size table's size");
    if (sizesBytes != UINT32_MAX) WalkDelayedLoadArray(bytes, sizesBytes, uint64_t(count) * sizeof(int64_t));
    const uint64_t used = bytes.Position() - start;
    if (used > valueBytes)
        bytes.ThrowDamaged("the delayed-load record is longer than its " + Text(valueBytes) + " bytes");
    bytes.Skip(valueBytes - used, "the delayed-load record");
}

void WalkMetadataValue(VdbFileBytes& bytes, const std::string& name, const std::string& typeName,
                       uint32_t valueBytes, uint64_t leafBound) {
    bytes.Need(valueBytes, ("the value of metadata \"" + name + "\"").c_str());
    if (typeName.empty() || !openvdb::Metadata::isRegisteredType(typeName) ||
        typeName == openvdb::StringMetadata::staticTypeName()) {
        bytes.Skip(valueBytes, "metadata");  // kept as raw bytes, or a text of that length
        return;
    }
    if (typeName == openvdb::io::DelayedLoadMetadata::staticTypeName()) {
        WalkDelayedLoadValue(bytes, valueBytes, leafBound);
        return;
    }
    // Every other registered type reads its own size, whatever length the file gives.
    const openvdb::Index32 expected = openvdb::Metadata::createMetadata(typeName)->size();
    if (valueBytes != expected)
        bytes.ThrowDamaged("metadata \"" + name + "\" of type " + typeName + " holds " + Text(valueBytes) +
                           " bytes, not " + Text(expected));
    if (typeName == openvdb::BoolMetadata::staticTypeName())
        bytes.ReadBool(("metadata \"" + name + "\"").c_str());
    else
        bytes.Skip(valueBytes, "metadata");
}

// ---- transform

/// Bytes of the maps whose size is fixed; 0 for any other type.
uint64_t FixedMapBytes(const std::string& type) {
    namespace m = openvdb::math;
    if (type == m::AffineMap::mapType() || type == m::UnitaryMap::mapType()) return 16 * sizeof(double);
    if (type == m::ScaleMap::mapType() || type == m::UniformScaleMap::mapType()) return 5 * 3 * sizeof(double);
    if (type == m::ScaleTranslateMap::mapType() || type == m::UniformScaleTranslateMap::mapType())
        return 6 * 3 * sizeof(double);
    if (type == m::TranslationMap::mapType()) return 3 * sizeof(double);
    return 0;
}

/// How many of a map's leading numbers its constructor takes: the scale maps store values derived
/// from them after them (a voxel size, inverses, 1/scale^2), which overflow for valid extreme scales.
uint64_t GivenMapNumbers(const std::string& type, uint64_t count) {
    namespace m = openvdb::math;
    if (type == m::ScaleMap::mapType() || type == m::UniformScaleMap::mapType()) return 3;
    if (type == m::ScaleTranslateMap::mapType() || type == m::UniformScaleTranslateMap::mapType()) return 6;
    return count;
}

/// The numbers that OpenVDB's constructor of a scale map derives from the given ones, as the map
/// writes them; empty when the constructor refuses them.
std::vector<double> DerivedMapNumbers(const std::string& type, const std::vector<double>& given) {
    namespace m = openvdb::math;
    const openvdb::Vec3d first(given[0], given[1], given[2]);
    m::MapBase::Ptr map;
    try {
        if (type == m::ScaleMap::mapType()) map = std::make_shared<m::ScaleMap>(first);
        else if (type == m::UniformScaleMap::mapType()) map = std::make_shared<m::UniformScaleMap>(given[0]);
        else if (type == m::ScaleTranslateMap::mapType())
            map = std::make_shared<m::ScaleTranslateMap>(openvdb::Vec3d(given[3], given[4], given[5]), first);
        else map = std::make_shared<m::UniformScaleTranslateMap>(given[3], first);
    } catch (const openvdb::Exception&) {
        return {};
    }
    std::ostringstream out;
    map->write(out);
    const std::string written = out.str();
    std::vector<double> numbers(written.size() / sizeof(double));
    std::memcpy(numbers.data(), written.data(), numbers.size() * sizeof(double));
    return numbers;
}

/// Appends the map's numbers to encoded. The given ones must be finite; a derived one may be
/// infinite only where OpenVDB's constructor, given the same numbers, derives that infinity too.
void ReadMapNumbers(VdbFileBytes& bytes, const std::string& type, uint64_t count, std::string& encoded) {
    std::vector<double> numbers(count);
    bool derivedInfinity = false;
    for (uint64_t i = 0; i < count; ++i) {
        numbers[i] = bytes.Read<double>("the transform");
        if (std::isnan(numbers[i]) || (!std::isfinite(numbers[i]) && i < GivenMapNumbers(type, count)))
            bytes.ThrowDamaged("the transform holds a value that is not finite");
        derivedInfinity |= !std::isfinite(numbers[i]);
    }
    if (derivedInfinity) {
        const std::vector<double> derived = DerivedMapNumbers(type, numbers);
        for (uint64_t i = 0; i < count; ++i)
            if (!std::isfinite(numbers[i]) && (derived.size() != count || derived[i] != numbers[i]))
                bytes.ThrowDamaged("the transform holds a value that is not finite");
    }
    encoded.append(reinterpret_cast<const char*>(numbers.data()), count * sizeof(double));
}

std::string ReadMapType(VdbFileBytes& bytes, std::string& encoded) {
    const std::string type = bytes.ReadString("the transform's type name", kMaxTypeName);
    if (!openvdb::math::MapRegistry::isRegistered(type))
        bytes.ThrowDamaged("the transform's type \"" + type + "\" is not known");
    const uint32_t length = static_cast<uint32_t>(type.size());
    encoded.append(reinterpret_cast<const char*>(&length), sizeof(length));
    encoded += type;
    return type;
}

/// A known map type and the numbers OpenVDB's map types build (see ReadMapNumbers), then the map
/// OpenVDB reads from them must map a voxel to a positive size and be invertible.
void WalkTransform(VdbFileBytes& bytes, uint32_t fileVersion) {
    std::string encoded;
    const std::string type = ReadMapType(bytes, encoded);
    if (type == openvdb::math::NonlinearFrustumMap::mapType()) {
        if (fileVersion < openvdb::OPENVDB_FILE_VERSION_FLOAT_FRUSTUM_BBOX) {
            char box[6 * sizeof(int32_t)];  // a box of integer coordinates
            bytes.ReadBytes(box, sizeof(box), "the transform");
            encoded.append(box, sizeof(box));
            ReadMapNumbers(bytes, type, 2, encoded);  // taper, depth
        } else {
            ReadMapNumbers(bytes, type, 6 + 2, encoded);  // bounding box, taper, depth
        }
        const std::string second = ReadMapType(bytes, encoded);
        if (FixedMapBytes(second) == 0)
            bytes.ThrowDamaged("the transform's second map has type \"" + second + "\"");
        ReadMapNumbers(bytes, second, FixedMapBytes(second) / sizeof(double), encoded);
    } else {
        ReadMapNumbers(bytes, type, FixedMapBytes(type) / sizeof(double), encoded);
    }

    openvdb::math::MapBase::Ptr map;
    try {
        std::istringstream in(encoded.substr(sizeof(uint32_t) + type.size()));
        openvdb::io::setVersion(in, openvdb::VersionId(openvdb::OPENVDB_LIBRARY_MAJOR_VERSION, openvdb::OPENVDB_LIBRARY_MINOR_VERSION),
                                fileVersion);
        map = openvdb::math::MapRegistry::createMap(type);
        map->read(in);
    } catch (const openvdb::Exception& e) {
        bytes.ThrowDamaged(std::string("the transform cannot be built (") + e.what() + ")");
    }
    // Huge valid scales overflow the voxel size or the determinant to infinity: only a size that is
    // not positive and a map that maps space to a plane are refused.
    const openvdb::Vec3d voxelSize = map->voxelSize();
    for (int axis = 0; axis < 3; ++axis)
        if (!(voxelSize[axis] > 0.0)) bytes.ThrowDamaged("the transform's voxel size is not a positive number");
    if (map->determinant() == 0.0) bytes.ThrowDamaged("the transform cannot be inverted");
}

// ---- tree

/// Where a leaf lies, as the topology gives it, and how many of its values are active.
struct LeafRecord {
    Coord origin;
    Index activeCount;
};

template <class MaskT>
void ReadMask(VdbFileBytes& bytes, MaskT& mask, const char* what) {
    bytes.ReadBytes(&mask.template getWord<openvdb::Index64>(0), MaskT::memUsage(), what);
}

/// Walks the topology and the value buffers of one tree type, as its nodes read them: the root's
/// tiles and children, each internal node's masks and values, each leaf's mask, then each leaf's
/// buffer, in the same order. The string tree follows the text encoding of string_grid.h.
template <class TreeT>
class TreeWalk {
public:
    TreeWalk(VdbFileBytes& bytes, uint32_t compression, bool savedAsHalf, uint32_t fileVersion)
        : mBytes(bytes), mCompression(compression), mFromHalf(savedAsHalf),
          mOldLayout(fileVersion < openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION) {}

    /// False when the tree is a string tree of another encoding: the string reader refuses it
    /// with its own message.
    /// About what the tree takes in memory once built: its nodes, the leaves' value arrays, and
    /// the texts of a string tree.
    double TreeBytes() const { return mTreeBytes; }

    bool Run(const GridBlock& block) {
        if (kStrings && mOldLayout)
            mBytes.ThrowDamaged("a string grid cannot lie in a file of a format version before " +
                                Text(openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION));
        WalkTopology();
        if (mForeignStrings) return false;
        if (block.positioned && mBytes.Position() != block.blockPos)
            mBytes.ThrowDamaged("the topology ends at byte " + Text(mBytes.Position()) + ", not at byte " +
                                Text(block.blockPos) + " where the values begin");
        for (const LeafRecord& leaf : mLeaves) WalkLeafBuffer(leaf);
        return true;
    }

private:
    using RootT = typename TreeT::RootNodeType;
    using LeafT = typename TreeT::LeafNodeType;
    using ValueT = typename TreeT::ValueType;
    static constexpr bool kStrings = std::is_same_v<ValueT, std::string>;
    static constexpr bool kBools = std::is_same_v<ValueT, bool>;
    static constexpr bool kMaskLeaves = std::is_same_v<typename TreeT::BuildType, openvdb::ValueMask>;
    static constexpr bool kBoolLeaves = std::is_same_v<typename TreeT::BuildType, bool>;
    static constexpr uint64_t kLeastValueBytes = kStrings ? sizeof(uint32_t) : sizeof(ValueT);

    /// Child mask, value mask and, in the newer layout, the value layout byte.
    template <class NodeT>
    uint64_t LeastNodeBytes() const {
        if constexpr (NodeT::LEVEL == 0) return kLeastLeafBytes;
        else return 2 * (NodeT::NUM_VALUES / 8) + (mOldLayout ? 0 : 1);
    }

    /// One value as the root writes it: raw bytes, or a text.
    void WalkValue(const char* what) {
        if constexpr (kStrings) SkipText(what);
        else if constexpr (kBools) mBytes.ReadBool(what);
        else mBytes.Skip(sizeof(ValueT), what);
    }

    /// A text: its length, then its bytes, which a string holds on the heap.
    void SkipText(const char* what) {
        const uint32_t length = mBytes.Read<uint32_t>("a text's length");
        mBytes.Skip(length, what);
        mTreeBytes += length;
    }

    Coord ReadOrigin(const char* what) {
        int32_t xyz[3];
        mBytes.ReadBytes(xyz, sizeof(xyz), what);
        return Coord(xyz[0], xyz[1], xyz[2]);
    }

    void CheckAligned(const Coord& origin, int32_t dim, const char* what) {
        if ((origin.x() & (dim - 1)) || (origin.y() & (dim - 1)) || (origin.z() & (dim - 1)))
            mBytes.ThrowDamaged(std::string(what) + " at " + CoordText(origin) + " is not on a node boundary");
    }

    void WalkTopology() {
        using ChildT = typename RootT::ChildNodeType;
        mBytes.Skip(sizeof(int32_t), "the tree's buffer count");
        if constexpr (kStrings) {
            char marker[string_io::kMarkerSize];
            mBytes.ReadBytes(marker, sizeof(marker), "the string grid's marker");
            if (std::memcmp(marker, string_io::kMarker, sizeof(marker)) != 0) {
                mForeignStrings = true;
                return;
            }
        }
        WalkValue("the background value");
        const uint32_t numTiles = mBytes.Read<uint32_t>("the root tile count");
        const uint32_t numChildren = mBytes.Read<uint32_t>("the root child count");
        constexpr uint64_t kTileBytes = 3 * sizeof(int32_t) + kLeastValueBytes + 1;
        if (numTiles > mBytes.Left() / kTileBytes)
            mBytes.ThrowDamaged("the root tile count " + Text(numTiles) + " does not fit in the grid's block");
        const uint64_t kChildBytes = 3 * sizeof(int32_t) + LeastNodeBytes<ChildT>();
        if (numChildren > (mBytes.Left() - numTiles * kTileBytes) / kChildBytes)
            mBytes.ThrowDamaged("the root child count " + Text(numChildren) + " does not fit in the grid's block");

        constexpr double kRootEntryBytes = 64 + sizeof(ValueT);  // a table entry, with the map's own
        mTreeBytes += kRootEntryBytes * (double(numTiles) + double(numChildren));
        for (uint32_t n = 0; n < numTiles; ++n) {
            CheckAligned(ReadOrigin("a root tile's origin"), ChildT::DIM, "a root tile");
            WalkValue("a root tile's value");
            mBytes.ReadBool("a root tile's active flag");
        }
        // The root writes its children in the order of its table, which is also the order in
        // which it reads their buffers: any other order puts buffers in the wrong leaves.
        Coord previous;
        for (uint32_t n = 0; n < numChildren; ++n) {
            const Coord origin = ReadOrigin("a root child's origin");
            CheckAligned(origin, ChildT::DIM, "a root child");
            if (n > 0 && !(previous < origin))
                mBytes.ThrowDamaged("the root child at " + CoordText(origin) + " is out of order");
            previous = origin;
            WalkNode<ChildT>(origin);
        }
    }

    template <class NodeT>
    void WalkNode(const Coord& origin) {
        if constexpr (NodeT::LEVEL == 0) {
            typename LeafT::NodeMaskType mask;
            ReadMask(mBytes, mask, "a leaf's value mask");
            mLeaves.push_back({origin, kMaskLeaves ? 0 : mask.countOn()});
            mTreeBytes += sizeof(LeafT);
            if constexpr (!kMaskLeaves && !kBoolLeaves) mTreeBytes += double(LeafT::SIZE) * sizeof(ValueT);
        } else {
            using ChildT = typename NodeT::ChildNodeType;
            mTreeBytes += sizeof(NodeT);
            typename NodeT::NodeMaskType childMask, valueMask;
            ReadMask(mBytes, childMask, "an internal node's child mask");
            ReadMask(mBytes, valueMask, "an internal node's value mask");
            if (mOldLayout) WalkData(childMask.countOff());  // the tile values alone, in one buffer
            else WalkNodeValues(NodeT::NUM_VALUES, valueMask);
            if (childMask.countOn() > mBytes.Left() / LeastNodeBytes<ChildT>())
                mBytes.ThrowDamaged("an internal node at " + CoordText(origin) + " has " + Text(childMask.countOn()) +
                                    " children, more than the grid's block can hold");
            for (auto it = childMask.beginOn(); it; ++it) {
                const Index n = it.pos(), last = (1u << NodeT::LOG2DIM) - 1;
                const Coord local(n >> (2 * NodeT::LOG2DIM), (n >> NodeT::LOG2DIM) & last, n & last);
                WalkNode<ChildT>(origin + (local << ChildT::TOTAL));
            }
        }
    }

    void WalkLeafBuffer(const LeafRecord& leaf) {
        typename LeafT::NodeMaskType mask;
        if constexpr (kMaskLeaves) {
            mBytes.Skip(LeafT::NodeMaskType::memUsage(), "a leaf's values");
            CheckLeafOrigin(leaf);
        } else if constexpr (kBoolLeaves) {
            ReadMask(mBytes, mask, "a leaf's value mask");
            CheckLeafOrigin(leaf);
            mBytes.Skip(LeafT::NodeMaskType::memUsage(), "a leaf's values");
        } else {
            // OpenVDB counts the values with the topology's mask or with this copy of it: both must agree.
            ReadMask(mBytes, mask, "a leaf's value mask");
            if (mask.countOn() != leaf.activeCount)
                mBytes.ThrowDamaged("the two value masks of the leaf at " + CoordText(leaf.origin) + " disagree");
            if (!mOldLayout) {
                WalkNodeValues(LeafT::SIZE, mask);
                return;
            }
            // The older layout: the origin, a buffer count, then every value of each buffer.
            CheckLeafOrigin(leaf);
            const int8_t buffers = mBytes.Read<int8_t>("a leaf's buffer count");
            for (int8_t n = 0; n < std::max<int8_t>(buffers, 1); ++n) WalkData(LeafT::SIZE);
        }
    }

    void CheckLeafOrigin(const LeafRecord& leaf) {
        const Coord origin = ReadOrigin("a leaf's origin");
        if (origin != leaf.origin)
            mBytes.ThrowDamaged("the leaf at " + CoordText(leaf.origin) + " says it lies at " + CoordText(origin));
    }

    /// The values of a node, as io::readCompressedValues (or the string encoding) reads them.
    template <class MaskT>
    void WalkNodeValues(Index count, const MaskT& valueMask) {
        if constexpr (kStrings) {
            const uint8_t layout = mBytes.Read<uint8_t>("a string node's value layout");
            uint64_t texts = count;
            if (layout == string_io::kActiveValues) texts = 1 + valueMask.countOn();
            else if (layout != string_io::kAllValues)
                mBytes.ThrowDamaged("a string node's value layout byte holds " + Text(layout));
            if (texts > mBytes.Left() / sizeof(uint32_t))
                mBytes.ThrowDamaged("the " + Text(texts) + " texts of a node do not fit in the grid's block");
            for (uint64_t i = 0; i < texts; ++i) SkipText("a text");
        } else {
            namespace io = openvdb::io;
            const int8_t layout = mBytes.Read<int8_t>("a node's value layout");
            if (layout < io::NO_MASK_OR_INACTIVE_VALS || layout > io::NO_MASK_AND_ALL_VALS)
                mBytes.ThrowDamaged("a node's value layout byte holds " + Text(uint8_t(layout)));
            if (layout == io::NO_MASK_AND_ONE_INACTIVE_VAL || layout == io::MASK_AND_ONE_INACTIVE_VAL ||
                layout == io::MASK_AND_TWO_INACTIVE_VALS)
                WalkValue("a node's inactive value");
            if (layout == io::MASK_AND_TWO_INACTIVE_VALS) WalkValue("a node's inactive value");
            if (layout == io::MASK_AND_NO_INACTIVE_VALS || layout == io::MASK_AND_ONE_INACTIVE_VAL ||
                layout == io::MASK_AND_TWO_INACTIVE_VALS)
                mBytes.Skip(MaskT::memUsage(), "a node's selection mask");
            Index stored = count;
            if ((mCompression & io::COMPRESS_ACTIVE_MASK) && layout != io::NO_MASK_AND_ALL_VALS)
                stored = valueMask.countOn();
            WalkData(stored);
        }
    }

    /// The stored values of a node, as io::readData (or its half-float reader) reads them.
    void WalkData(Index count) {
        namespace io = openvdb::io;
        uint64_t valueBytes = sizeof(ValueT);
        if constexpr (io::RealToHalf<ValueT>::isReal) {
            if (mFromHalf) {
                if (count < 1) return;  // the half-float reader reads nothing then
                valueBytes = sizeof(typename io::RealToHalf<ValueT>::HalfT);
            }
        }
        const uint64_t rawBytes = uint64_t(count) * valueBytes;
        if (!(mCompression & (io::COMPRESS_BLOSC | io::COMPRESS_ZIP))) {
            if constexpr (kBools) {
                for (Index i = 0; i < count; ++i) mBytes.ReadBool("a node's value");
            } else {
                mBytes.Skip(rawBytes, "a node's values");
            }
            return;
        }
        const int64_t chunkBytes = mBytes.Read<int64_t>("the size of a compressed block");
        if (chunkBytes <= 0) {  // stored uncompressed
            const uint64_t stored = uint64_t(0) - uint64_t(chunkBytes);
            if (stored != rawBytes)
                mBytes.ThrowDamaged("a block of " + Text(rawBytes) + " bytes says it holds " + Text(stored));
            mBytes.Skip(stored, "a node's values");
            return;
        }
        if (uint64_t(chunkBytes) > mBytes.Left())
            mBytes.ThrowDamaged("a compressed block of " + Text(uint64_t(chunkBytes)) +
                                " bytes does not fit in the grid's block");
        if (mCompression & io::COMPRESS_BLOSC) WalkBloscChunk(mBytes, uint64_t(chunkBytes), rawBytes);
        else mBytes.Skip(uint64_t(chunkBytes), "a compressed block");  // zlib checks its output length
    }

    VdbFileBytes& mBytes;
    uint32_t mCompression;
    bool mFromHalf;
    bool mOldLayout;  // before node mask compression
    bool mForeignStrings = false;
    std::vector<LeafRecord> mLeaves;
    double mTreeBytes = 0.0;
};

/// The grid types whose trees this walk knows: the nodes' nine and the mask grid.
using WalkedGridTypes = VDBGridTypes::Append<openvdb::MaskGrid>;

}  // namespace

void WalkMetadata(VdbFileBytes& bytes, uint64_t leafBound) {
    const uint32_t count = bytes.Read<uint32_t>("the metadata count");
    if (count > bytes.Left() / kLeastMetadataBytes) bytes.Need(count * kLeastMetadataBytes, "the metadata count");
    for (uint32_t i = 0; i < count; ++i) {
        const std::string name = bytes.ReadString("a metadata name", 256);
        const std::string typeName = bytes.ReadString("the type name of metadata \"" + name + "\"", kMaxTypeName);
        const uint32_t valueBytes = bytes.Read<uint32_t>(("the length of metadata \"" + name + "\"").c_str());
        WalkMetadataValue(bytes, name, typeName, valueBytes, leafBound);
    }
}

GridBlockWalk WalkGridBlock(VdbFileBytes& bytes, const GridBlock& block, uint32_t fileVersion) {
    namespace io = openvdb::io;
    const uint64_t end = block.positioned ? block.endPos : bytes.Size();
    bytes.EnterBlock(block.gridPos, end, block.uniqueName, block.positioned);

    // Older files have no compression flags per grid: the header's hold for every grid.
    uint32_t compression = block.fileCompression;
    if (fileVersion >= openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION) {
        compression = bytes.Read<uint32_t>("the compression flags");
        uint32_t known = io::COMPRESS_ZIP | io::COMPRESS_ACTIVE_MASK;
        if (fileVersion >= openvdb::OPENVDB_FILE_VERSION_BLOSC_COMPRESSION) known |= io::COMPRESS_BLOSC;
        if (compression & ~known) {
            std::ostringstream flags;
            flags << "0x" << std::hex << compression;
            bytes.ThrowDamaged("the compression flags " + flags.str() + " are not known");
        }
    }
    WalkMetadata(bytes, (end - block.gridPos) / kLeastLeafBytes);
    WalkTransform(bytes, fileVersion);
    GridBlockWalk walk;
    if (!block.instance) {
        const openvdb::GridBase::Ptr grid = openvdb::GridBase::createGrid(block.gridType);
        bool walked = false;
        grid->apply<WalkedGridTypes>([&](const auto& typed) {
            using TreeT = typename std::decay_t<decltype(typed)>::TreeType;
            TreeWalk<TreeT> tree(bytes, compression, block.savedAsHalf, fileVersion);
            walked = tree.Run(block);
            walk.treeBytes = tree.TreeBytes();
        });
        if (!walked) return GridBlockWalk();
    }
    if (block.positioned && bytes.Position() != block.endPos)
        bytes.ThrowDamaged("the grid ends at byte " + Text(bytes.Position()) + ", not at the end of its block (byte " +
                           Text(block.endPos) + ")");
    walk.end = bytes.Position();
    return walk;
}

}  // namespace halvarn
