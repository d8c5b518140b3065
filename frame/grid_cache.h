// The record every grid-producing node keeps, and the stamps that mark its rebuilds.
#pragma once

#include "grid_instances.h"

#include <cstdint>

namespace halvarn {

/// Head of every node's cache record; a VDBGridRef value is the address of one.
struct VDBGridCache {
    openvdb::GridBase::Ptr grid;  // the node's current grid, or none
    int64_t stamp = 0;            // processor clock of the last rebuild
};

/// A stamp that no record ever carries: a consumer's first evaluation always rebuilds.
constexpr int64_t kNoStamp = -1;

/// After a refusal for want of memory, which keeps grid and stamp: forgets the input stamp the
/// record last saw, so that the same inputs are tried again at the next evaluation.
template <class CacheT>
void TryAgainLater(CacheT& cache) {
    cache.lastInputStamp = kNoStamp;
}

/// A processor-clock value strictly greater than every stamp handed out before in this process.
int64_t NextStamp();

}  // namespace halvarn
