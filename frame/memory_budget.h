// The one test every node makes before work that could exhaust the host's memory.
#pragma once

#include <xsi/xsi.h>

#include <cstddef>
#include <cstdint>

namespace halvarn {

/// The bytes a node's work may hold: HALVARN_MEMORY_BUDGET (bytes) when it is set, else the
/// memory the system reports available now (MemAvailable) less a margin, so that what earlier
/// nodes already hold counts too.
uint64_t MemoryBudget();

/// True when the estimate fits the budget. Else logs one line in the node's prefix naming the
/// estimate and the budget (error severity unless told otherwise) and returns false; the caller
/// then allocates nothing and leaves its record as it was. NaN and infinite estimates never fit.
bool FitsMemoryBudget(double estimatedBytes, const XSI::CString& prefix,
                      XSI::siSeverityType severity = XSI::siErrorMsg);

/// Bytes of a tree whose `voxels` voxels lie in leaf nodes of `valueSize`-byte values: the
/// values, the leaves' masks and headers, and the internal nodes above them.
double LeafVoxelBytes(double voxels, size_t valueSize);

/// Bytes of a narrow band `halfWidth` voxels to each side of a surface of `surfaceVoxels` voxels
/// (area over voxel size squared): the band's voxels, with the half-empty leaves along it.
double NarrowBandBytes(double surfaceVoxels, double halfWidth, size_t valueSize);

}  // namespace halvarn
