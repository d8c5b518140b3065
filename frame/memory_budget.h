// The one test every node makes before work that could exhaust the host's memory.
#pragma once

#include "memory_limits.h"

#include <xsi/xsi.h>

#include <openvdb/Grid.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace halvarn {

/// The bytes a node's work may take now, and the limit they come from: HALVARN_MEMORY_BUDGET
/// (bytes) when it is set, else the smallest room of the memory available (MemAvailable), the
/// address-space limit and the cgroup's limit, less a margin; what earlier nodes already hold
/// counts too.
MemoryRoom CurrentMemoryBudget();
uint64_t MemoryBudget();

/// True when the estimate fits the budget. Else logs one line in the node's prefix naming the
/// estimate, the budget and its limit (error severity unless told otherwise) and returns false; the caller
/// then allocates nothing and leaves its record as it was. NaN and infinite estimates never fit.
bool FitsMemoryBudget(double estimatedBytes, const XSI::CString& prefix,
                      XSI::siSeverityType severity = XSI::siErrorMsg);

/// The estimate of the last work the memory budget refused (0 when it fitted), kept in a node's
/// record so that the same inputs are tried again once the budget has room for them.
struct RefusedWork {
    double bytes = 0.0;
    /// FitsMemoryBudget, keeping the estimate when it does not fit.
    bool Fits(double estimatedBytes, const XSI::CString& prefix);
    /// Whether the refused work would fit now.
    bool HasRoomNow() const;
};

/// Bytes of a tree whose `voxels` voxels lie in leaf nodes of `valueSize`-byte values: the
/// values, the leaves' masks and headers, and the internal nodes above them.
double LeafVoxelBytes(double voxels, size_t valueSize);

/// Bytes of a narrow band `halfWidth` voxels to each side of a surface of `surfaceVoxels` voxels
/// (area over voxel size squared): the band's voxels, with the half-empty leaves along it.
double NarrowBandBytes(double surfaceVoxels, double halfWidth, size_t valueSize);

/// Bytes of a deep copy of the grid: its nodes, and the texts of a string grid's values.
double GridCopyBytes(const openvdb::GridBase& grid);

/// A root table entry without its value: the map node, the key and the child pointer.
constexpr double kRootEntryBytes = 64.0;

/// Heap bytes a grid value holds beyond its own size: the text of a string too long to be kept
/// inside the string object, else none.
template <class ValueT>
double HeapBytes(const ValueT&) {
    return 0.0;
}
inline double HeapBytes(const std::string& text) {
    return text.size() < sizeof(std::string) / 2 ? 0.0 : double(text.size() + 1);
}

/// Bytes of a tree of TreeT with the given numbers of leaf nodes, lower and upper internal nodes
/// and root table entries (children and tiles), every value slot of which also holds
/// `heapBytesPerValue` bytes elsewhere (HeapBytes).
template <class TreeT>
double TreeNodeBytes(double leaves, double lowerNodes, double upperNodes, double rootEntries,
                     double heapBytesPerValue = 0.0) {
    using LeafT = typename TreeT::LeafNodeType;
    using UpperT = typename TreeT::RootNodeType::ChildNodeType;
    using LowerT = typename UpperT::ChildNodeType;
    using ValueT = typename TreeT::ValueType;
    // A leaf keeps its values in a buffer of their own; a boolean leaf keeps them as bits.
    const double leafValues = std::is_same<ValueT, bool>::value ? 0.0 : double(LeafT::SIZE * sizeof(ValueT));
    return leaves * (double(sizeof(LeafT)) + leafValues + LeafT::SIZE * heapBytesPerValue) +
           lowerNodes * (double(sizeof(LowerT)) + LowerT::NUM_VALUES * heapBytesPerValue) +
           upperNodes * (double(sizeof(UpperT)) + UpperT::NUM_VALUES * heapBytesPerValue) +
           rootEntries * (kRootEntryBytes + double(sizeof(ValueT)) + heapBytesPerValue);
}

}  // namespace halvarn
