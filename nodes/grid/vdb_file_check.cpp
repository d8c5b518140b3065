#include "grid/vdb_file_check.h"

#include "grid/vdb_file_bytes.h"
#include "grid/vdb_grid_block.h"

#include <openvdb/Grid.h>
#include <openvdb/io/GridDescriptor.h>
#include <openvdb/version.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvarn {

namespace {

constexpr char kHalfFloatSuffix[] = "_HalfFloat";
/// Longest grid name or type name kept for messages and lookup.
constexpr uint32_t kMaxKeptName = 4096;
/// The oldest format version the check walks: the first with today's transforms. Older files
/// (the earliest of them with a version of three numbers) are refused.
constexpr uint32_t kOldestKnownVersion = openvdb::OPENVDB_FILE_VERSION_NEW_TRANSFORM;

/// Reads one grid descriptor: names, type and the grid's three positions in the file.
GridBlock ReadDescriptor(VdbFileBytes& bytes, uint32_t version, std::string& instanceParent) {
    GridBlock block;
    block.uniqueName = bytes.ReadString("a grid's name", kMaxKeptName);
    block.gridType = bytes.ReadString("a grid's type", kMaxKeptName);
    const std::string suffix = kHalfFloatSuffix;
    if (block.gridType.size() > suffix.size() &&
        block.gridType.compare(block.gridType.size() - suffix.size(), suffix.size(), suffix) == 0) {
        block.savedAsHalf = true;
        block.gridType.resize(block.gridType.size() - suffix.size());
    }
    instanceParent.clear();
    if (version >= openvdb::OPENVDB_FILE_VERSION_GRID_INSTANCING) {
        const uint32_t parentLength = bytes.Read<uint32_t>("an instance parent's name");
        bytes.Need(parentLength, "an instance parent's name");
        instanceParent.resize(std::min(parentLength, kMaxKeptName));
        bytes.ReadBytes(instanceParent.data(), instanceParent.size(), "an instance parent's name");
        bytes.Skip(parentLength - instanceParent.size(), "an instance parent's name");
        block.instance = parentLength > 0;
    }
    block.gridPos = bytes.Read<uint64_t>("a grid's position");
    block.blockPos = bytes.Read<uint64_t>("a grid's position");
    block.endPos = bytes.Read<uint64_t>("a grid's position");
    return block;
}

/// The grids that io::File::readGrid(name) may read: a superset of those its lookup picks (the
/// first of the name, or the N-th for "name[N]"), by the name without its "[N]" suffix.
class ReadAs {
public:
    explicit ReadAs(const std::string& name)
        : mName(name),
          mStripped(openvdb::io::GridDescriptor::stripSuffix(openvdb::io::GridDescriptor::stringAsUniqueName(name))) {}
    bool Matches(const std::string& uniqueName) const {
        const std::string gridName = openvdb::io::GridDescriptor::stripSuffix(uniqueName);
        return gridName == mName || gridName == mStripped;
    }

private:
    std::string mName, mStripped;
};

/// A grid's descriptor and the name of the grid it is an instance of.
struct Descriptor {
    GridBlock block;
    std::string instanceParent;
};

/// The file's id, a text of hexadecimal digits in groups of 8-4-4-4-12. OpenVDB reads it as a
/// formatted text: anything else would leave its stream failed and the later lengths unread.
void WalkFileId(VdbFileBytes& bytes) {
    char id[36];
    bytes.ReadBytes(id, sizeof(id), "the file's id");
    for (int i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i])))
            bytes.ThrowDamaged("the file's id is not a text of hexadecimal digits");
    }
}

/// What the header tells of the rest of the file.
struct Header {
    uint32_t version = 0;
    bool hasGridOffsets = true;
    uint32_t compression = 0;  // for versions without compression flags per grid
};

/// Reads the header up to the grid count; false when the file is left to OpenVDB's own errors.
/// A version newer than this OpenVDB's is read as OpenVDB reads it: in the newest layout.
bool WalkHeader(VdbFileBytes& bytes, Header& header) {
    namespace io = openvdb::io;
    const uint64_t size = bytes.Size();
    // The magic number's first four bytes alone: the start of a file that was cut short.
    if (size < sizeof(int64_t)) {
        if (size >= sizeof(int32_t) && bytes.Read<int32_t>("the magic number") == openvdb::OPENVDB_MAGIC)
            bytes.ThrowTruncated();
        return false;
    }
    if (bytes.Read<int64_t>("the magic number") != openvdb::OPENVDB_MAGIC) return false;
    const uint32_t version = bytes.Read<uint32_t>("the file version");
    if (version < kOldestKnownVersion)
        OPENVDB_THROW(openvdb::IoError, "file " << bytes.Path() << " cannot be read: its format version " << version
                                                << " is older than " << kOldestKnownVersion
                                                << ", the oldest this library reads");
    header.version = version;
    bytes.Skip(2 * sizeof(uint32_t), "the library version");
    header.hasGridOffsets = bytes.Read<char>("the grid offsets flag") != 0;
    header.compression = io::COMPRESS_ZIP | io::COMPRESS_ACTIVE_MASK;
    if (version >= openvdb::OPENVDB_FILE_VERSION_SELECTIVE_COMPRESSION &&
        version < openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION)
        header.compression = bytes.Read<char>("the compression flag") != 0 ? io::COMPRESS_ZIP : io::COMPRESS_NONE;
    WalkFileId(bytes);
    WalkMetadata(bytes, 0);  // the file's own metadata has no delayed-load record
    return true;
}

/// A file opened for reading, closed with its owner.
struct FileDescriptor {
    explicit FileDescriptor(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int fd;
};

/// Walks the file; with onlyGrid, only the blocks that reading that grid by name reads.
std::vector<CheckedGrid> Check(const std::string& path, const std::string* onlyGrid) {
    std::vector<CheckedGrid> checked;
    const FileDescriptor file(path);
    struct stat status {};
    if (file.fd < 0 || fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return checked;
    VdbFileBytes bytes(file.fd, path, static_cast<uint64_t>(status.st_size));
    Header header;
    if (!WalkHeader(bytes, header)) return checked;
    const uint32_t version = header.version;

    const int32_t gridCount = bytes.Read<int32_t>("the grid count");
    if (!header.hasGridOffsets) {
        // Written to a stream: each grid follows its descriptor, and the next descriptor the grid.
        for (int32_t i = 0; i < gridCount; ++i) {
            std::string parent;
            GridBlock block = ReadDescriptor(bytes, version, parent);
            checked.push_back({block.uniqueName, parent, 0.0});
            if (!openvdb::GridBase::isRegistered(block.gridType)) return checked;
            block.gridPos = bytes.Position();
            block.positioned = false;
            block.fileCompression = header.compression;
            const GridBlockWalk walked = WalkGridBlock(bytes, block, version);
            if (walked.end == 0) return checked;
            checked.back().treeBytes = walked.treeBytes;
            bytes.EnterFile(walked.end);
        }
        return checked;
    }

    // Every descriptor first, as OpenVDB reads them when it opens the file.
    std::vector<Descriptor> descriptors;
    for (int32_t i = 0; i < gridCount; ++i) {
        Descriptor d;
        d.block = ReadDescriptor(bytes, version, d.instanceParent);
        GridBlock& block = d.block;
        // OpenVDB refuses the file at this descriptor, before it reads any grid.
        if (!openvdb::GridBase::isRegistered(block.gridType)) return checked;
        block.fileCompression = header.compression;
        const uint64_t descriptorEnd = bytes.Position();
        if (block.endPos > bytes.Size()) bytes.ThrowTruncated();
        if (block.instance) block.blockPos = block.endPos;  // an instance has no values, and no position for them
        if (block.gridPos < descriptorEnd || block.blockPos < block.gridPos || block.endPos < block.blockPos)
            bytes.ThrowDamaged("the positions of grid \"" + block.uniqueName + "\" do not lie in its part of the file");
        checked.push_back({block.uniqueName, d.instanceParent, 0.0});
        descriptors.push_back(std::move(d));
        bytes.EnterFile(block.endPos);
    }

    std::vector<bool> walk(descriptors.size(), onlyGrid == nullptr);
    if (onlyGrid) {
        const ReadAs asked(*onlyGrid);
        for (std::size_t i = 0; i < descriptors.size(); ++i) walk[i] = asked.Matches(descriptors[i].block.uniqueName);
        // The grids whose trees the chosen instances share.
        for (std::size_t i = 0; i < descriptors.size(); ++i) {
            if (!walk[i] || descriptors[i].instanceParent.empty()) continue;
            const ReadAs parent(openvdb::io::GridDescriptor::nameAsString(descriptors[i].instanceParent));
            for (std::size_t j = 0; j < descriptors.size(); ++j)
                if (parent.Matches(descriptors[j].block.uniqueName)) walk[j] = true;
        }
    }
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        const GridBlock& block = descriptors[i].block;
        if (!walk[i]) continue;
        checked[i].treeBytes = WalkGridBlock(bytes, block, version).treeBytes;
        bytes.EnterFile(block.endPos);
    }
    return checked;
}

}  // namespace

std::vector<CheckedGrid> CheckVdbFile(const std::string& path) { return Check(path, nullptr); }

std::vector<CheckedGrid> CheckVdbGrid(const std::string& path, const std::string& gridName) {
    return Check(path, &gridName);
}

double GridReadBytes(const std::vector<CheckedGrid>& grids, const std::string& gridName) {
    const ReadAs asked(gridName);
    double bytes = 0.0;
    for (const CheckedGrid& grid : grids) {
        if (!asked.Matches(grid.uniqueName)) continue;
        double shared = 0.0;
        if (!grid.instanceParent.empty())
            for (const CheckedGrid& parent : grids)
                if (parent.uniqueName == grid.instanceParent) shared = std::max(shared, parent.treeBytes);
        bytes = std::max(bytes, grid.treeBytes + shared);
    }
    return bytes;
}

double FileReadBytes(const std::vector<CheckedGrid>& grids) {
    double bytes = 0.0;
    // Grids that were not walked add 0, so the total covers only the walked ones.
    for (const CheckedGrid& grid : grids) bytes += grid.treeBytes;
    return bytes;
}

}  // namespace halvarn
