// Grids of text values: OpenVDB 10 no longer defines or registers them.
//
// OpenVDB's generic file I/O writes the background, the root tiles and the inactive values of
// mask-compressed nodes as raw object bytes, which for std::string puts a pointer on disk and
// copies it back into a live string on reading. The four steps that do so are specialised
// below for the string tree, so every translation unit that names StringGrid sees them before
// any use. In files, each text is its length (32 bits) followed by its bytes, and the root's
// topology starts with a marker: a string grid that was written any other way is refused on
// reading with an openvdb::IoError instead of being read as garbage.
#pragma once

#include <openvdb/Exceptions.h>
#include <openvdb/Grid.h>
#include <openvdb/io/Compression.h>
#include <openvdb/io/io.h>
#include <openvdb/tree/Tree.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <string>

namespace halvarn {

using StringTree = openvdb::tree::Tree4<std::string, 5, 4, 3>::Type;
using StringGrid = openvdb::Grid<StringTree>;

/// Registers StringGrid with OpenVDB's grid registry (once per process), and unregisters it when
/// the plug-in is unloaded, so the registry never keeps a factory of unloaded code.
void RegisterStringGrid();

namespace string_io {

/// First bytes of a string tree's topology in a file written with the encoding below.
constexpr char kMarker[] = "HalvarnStrings/1";
constexpr std::size_t kMarkerSize = sizeof(kMarker) - 1;

/// How the values of one node follow its layout byte.
enum Layout : uint8_t {
    kAllValues = 0,     // every value of the node, in order
    kActiveValues = 1,  // one value for all inactive slots, then the active values in order
};

[[noreturn]] inline void ThrowTruncated() {
    OPENVDB_THROW(openvdb::IoError, "string grid data ends early: the file is truncated");
}

inline void WriteText(std::ostream& os, const std::string& text) {
    if (text.size() > std::numeric_limits<uint32_t>::max())
        OPENVDB_THROW(openvdb::ValueError, "string grid value longer than 4 GB");
    const uint32_t length = static_cast<uint32_t>(text.size());
    os.write(reinterpret_cast<const char*>(&length), sizeof(length));
    os.write(text.data(), length);
}

/// Reads in bounded chunks, so a corrupt length ends at the end of the stream, not in an
/// allocation of gigabytes.
inline void ReadText(std::istream& is, std::string& text) {
    uint32_t length = 0;
    if (!is.read(reinterpret_cast<char*>(&length), sizeof(length))) ThrowTruncated();
    text.clear();
    constexpr std::size_t kChunk = 1 << 16;
    for (std::size_t done = 0; done < length;) {
        const std::size_t chunk = std::min<std::size_t>(kChunk, length - done);
        text.resize(done + chunk);
        if (!is.read(&text[done], static_cast<std::streamsize>(chunk))) ThrowTruncated();
        done += chunk;
    }
}

template <class T>
inline void ReadPlain(std::istream& is, T& value) {
    if (!is.read(reinterpret_cast<char*>(&value), sizeof(T))) ThrowTruncated();
}

/// Writes the values of a leaf or internal node; child slots (childMask on) carry no value.
template <class MaskT>
inline void WriteNodeValues(std::ostream& os, const std::string* values, openvdb::Index count,
                            const MaskT& valueMask, const MaskT& childMask) {
    const std::string* inactive = nullptr;
    bool oneInactiveValue = count == MaskT::SIZE;
    for (openvdb::Index i = 0; oneInactiveValue && i < count; ++i) {
        if (valueMask.isOn(i) || childMask.isOn(i)) continue;
        if (!inactive) inactive = &values[i];
        else if (values[i] != *inactive) oneInactiveValue = false;
    }
    const uint8_t layout = oneInactiveValue ? kActiveValues : kAllValues;
    os.write(reinterpret_cast<const char*>(&layout), 1);
    if (layout == kAllValues) {
        for (openvdb::Index i = 0; i < count; ++i) WriteText(os, values[i]);
        return;
    }
    WriteText(os, inactive ? *inactive : std::string());
    for (auto it = valueMask.beginOn(); it; ++it) WriteText(os, values[it.pos()]);
}

/// Reads what WriteNodeValues wrote; a null destination reads and drops the values.
template <class MaskT>
inline void ReadNodeValues(std::istream& is, std::string* values, openvdb::Index count, const MaskT& valueMask) {
    uint8_t layout = 0;
    ReadPlain(is, layout);
    std::string text;
    if (layout == kAllValues) {
        for (openvdb::Index i = 0; i < count; ++i) {
            ReadText(is, text);
            if (values) values[i].swap(text);
        }
        return;
    }
    if (layout != kActiveValues || count != MaskT::SIZE)
        OPENVDB_THROW(openvdb::IoError, "string grid data is corrupt (unknown value layout)");
    std::string inactive;
    ReadText(is, inactive);
    for (openvdb::Index i = 0; i < count; ++i) {
        if (valueMask.isOn(i)) {
            ReadText(is, text);
            if (values) values[i].swap(text);
        } else if (values) {
            values[i] = inactive;
        }
    }
}

}  // namespace string_io
}  // namespace halvarn

namespace openvdb {
OPENVDB_USE_VERSION_NAMESPACE
namespace OPENVDB_VERSION_NAME {

namespace tree {

using HalvarnStringRoot = halvarn::StringTree::RootNodeType;

template <>
inline bool HalvarnStringRoot::writeTopology(std::ostream& os, bool /*toHalf*/) const {
    namespace sio = halvarn::string_io;
    os.write(sio::kMarker, sio::kMarkerSize);
    sio::WriteText(os, mBackground);
    io::setGridBackgroundValuePtr(os, &mBackground);

    const Index numTiles = this->getTileCount(), numChildren = this->childCount();
    os.write(reinterpret_cast<const char*>(&numTiles), sizeof(Index));
    os.write(reinterpret_cast<const char*>(&numChildren), sizeof(Index));
    if (numTiles == 0 && numChildren == 0) return false;

    for (MapCIter i = mTable.begin(), e = mTable.end(); i != e; ++i) {
        if (isChild(i)) continue;
        os.write(reinterpret_cast<const char*>(i->first.asPointer()), 3 * sizeof(Int32));
        sio::WriteText(os, getTile(i).value);
        os.write(reinterpret_cast<const char*>(&getTile(i).active), sizeof(bool));
    }
    for (MapCIter i = mTable.begin(), e = mTable.end(); i != e; ++i) {
        if (isTile(i)) continue;
        os.write(reinterpret_cast<const char*>(i->first.asPointer()), 3 * sizeof(Int32));
        getChild(i).writeTopology(os);
    }
    return true;
}

template <>
inline bool HalvarnStringRoot::readTopology(std::istream& is, bool /*fromHalf*/) {
    namespace sio = halvarn::string_io;
    this->clear();
    char marker[sio::kMarkerSize] = {};
    if (io::getFormatVersion(is) < OPENVDB_FILE_VERSION_ROOTNODE_MAP ||
        !is.read(marker, sio::kMarkerSize) || std::memcmp(marker, sio::kMarker, sio::kMarkerSize) != 0) {
        OPENVDB_THROW(IoError, "cannot read this string grid: it was not written with Halvarn's string encoding");
    }
    sio::ReadText(is, mBackground);
    io::setGridBackgroundValuePtr(is, &mBackground);

    Index numTiles = 0, numChildren = 0;
    sio::ReadPlain(is, numTiles);
    sio::ReadPlain(is, numChildren);
    if (numTiles == 0 && numChildren == 0) return false;

    Int32 origin[3];
    std::string value;
    bool active = false;
    for (Index n = 0; n < numTiles; ++n) {
        sio::ReadPlain(is, origin);
        sio::ReadText(is, value);
        sio::ReadPlain(is, active);
        mTable[Coord(origin)] = NodeStruct(Tile(value, active));
    }
    for (Index n = 0; n < numChildren; ++n) {
        sio::ReadPlain(is, origin);
        auto* child = new ChildNodeType(PartialCreate(), Coord(origin), mBackground);
        mTable[Coord(origin)] = NodeStruct(*child);  // owned by the table before it can throw
        child->readTopology(is);
    }
    return true;
}

}  // namespace tree

namespace io {

// The value steps of the three node masks of the 5-4-3 layout: leaves, lower and upper internal nodes.
template <>
inline void writeCompressedValues<std::string, util::NodeMask<3>>(std::ostream& os, std::string* values,
                                                                  Index count, const util::NodeMask<3>& valueMask,
                                                                  const util::NodeMask<3>& childMask, bool) {
    halvarn::string_io::WriteNodeValues(os, values, count, valueMask, childMask);
}
template <>
inline void writeCompressedValues<std::string, util::NodeMask<4>>(std::ostream& os, std::string* values,
                                                                  Index count, const util::NodeMask<4>& valueMask,
                                                                  const util::NodeMask<4>& childMask, bool) {
    halvarn::string_io::WriteNodeValues(os, values, count, valueMask, childMask);
}
template <>
inline void writeCompressedValues<std::string, util::NodeMask<5>>(std::ostream& os, std::string* values,
                                                                  Index count, const util::NodeMask<5>& valueMask,
                                                                  const util::NodeMask<5>& childMask, bool) {
    halvarn::string_io::WriteNodeValues(os, values, count, valueMask, childMask);
}

template <>
inline void readCompressedValues<std::string, util::NodeMask<3>>(std::istream& is, std::string* values, Index count,
                                                                 const util::NodeMask<3>& valueMask, bool) {
    halvarn::string_io::ReadNodeValues(is, values, count, valueMask);
}
template <>
inline void readCompressedValues<std::string, util::NodeMask<4>>(std::istream& is, std::string* values, Index count,
                                                                 const util::NodeMask<4>& valueMask, bool) {
    halvarn::string_io::ReadNodeValues(is, values, count, valueMask);
}
template <>
inline void readCompressedValues<std::string, util::NodeMask<5>>(std::istream& is, std::string* values, Index count,
                                                                 const util::NodeMask<5>& valueMask, bool) {
    halvarn::string_io::ReadNodeValues(is, values, count, valueMask);
}

}  // namespace io

}  // namespace OPENVDB_VERSION_NAME
}  // namespace openvdb
