#include "grid/vdb_file_check.h"

#include <openvdb/Exceptions.h>
#include <openvdb/version.h>

#include <cstdint>
#include <fstream>

namespace halvarn {

namespace {

/// Walks a file by sizes and offsets only: nothing it reads is used as an allocation size.
struct HeaderWalker {
    std::ifstream& file;
    const std::string& path;
    uint64_t size;
    uint64_t position = 0;

    [[noreturn]] void ThrowTruncated() const { OPENVDB_THROW(openvdb::IoError, "file " << path << " is truncated"); }

    void Skip(uint64_t count) {
        if (count > size - position) ThrowTruncated();
        position += count;
        file.seekg(static_cast<std::streamoff>(position));
    }
    template <class T>
    T Read() {
        T value{};
        if (sizeof(T) > size - position) ThrowTruncated();
        file.read(reinterpret_cast<char*>(&value), sizeof(T));
        position += sizeof(T);
        return value;
    }
    /// A name, a type name or a metadata value: a 32-bit byte count and the bytes.
    void SkipSizedBlock() { Skip(Read<uint32_t>()); }
};

}  // namespace

void CheckVdbFileComplete(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return;
    const std::streamoff end = file.tellg();
    file.seekg(0);
    HeaderWalker walker{file, path, static_cast<uint64_t>(end)};

    // The magic number's first four bytes alone: the start of a file that was cut short.
    if (end < static_cast<std::streamoff>(sizeof(int64_t))) {
        if (end >= static_cast<std::streamoff>(sizeof(int32_t)) && walker.Read<int32_t>() == openvdb::OPENVDB_MAGIC)
            walker.ThrowTruncated();
        return;
    }
    if (walker.Read<int64_t>() != openvdb::OPENVDB_MAGIC) return;
    const uint32_t version = walker.Read<uint32_t>();
    if (version < 212 || version > openvdb::OPENVDB_FILE_VERSION) return;
    walker.Skip(2 * sizeof(uint32_t));  // library version
    const bool hasGridOffsets = walker.Read<char>() != 0;
    if (version >= openvdb::OPENVDB_FILE_VERSION_SELECTIVE_COMPRESSION &&
        version < openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION)
        walker.Skip(1);  // compression flag
    walker.Skip(version >= openvdb::OPENVDB_FILE_VERSION_BOOST_UUID ? 36 : 16);  // UUID

    const uint32_t metadataCount = walker.Read<uint32_t>();
    for (uint32_t i = 0; i < metadataCount; ++i) {
        walker.SkipSizedBlock();  // name
        walker.SkipSizedBlock();  // type name
        walker.SkipSizedBlock();  // value
    }
    if (!hasGridOffsets) return;

    const int32_t gridCount = walker.Read<int32_t>();
    for (int32_t i = 0; i < gridCount; ++i) {
        walker.SkipSizedBlock();  // unique name
        walker.SkipSizedBlock();  // grid type
        if (version >= openvdb::OPENVDB_FILE_VERSION_GRID_INSTANCING) walker.SkipSizedBlock();  // instance parent
        walker.Skip(2 * sizeof(int64_t));  // grid and block positions
        const int64_t gridEnd = walker.Read<int64_t>();
        if (gridEnd < static_cast<int64_t>(walker.position))
            OPENVDB_THROW(openvdb::IoError, "file " << path << " is damaged");
        walker.Skip(static_cast<uint64_t>(gridEnd) - walker.position);
    }
}

}  // namespace halvarn
