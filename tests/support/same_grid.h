// Equality of two grids down to the bits of every value, for comparing a node's result with the
// OpenVDB call it makes.
#pragma once

#include <gtest/gtest.h>

#include <openvdb/openvdb.h>

#include <cstring>
#include <string>

namespace halvarn::test {

/// Same topology, background, transform and the same bytes in every value, active or not.
/// (Bytes rather than ==, so that NaNs and the sign of zero count.)
template <class GridT>
::testing::AssertionResult SameGrid(const GridT& a, const GridT& b) {
    using ValueT = typename GridT::ValueType;
    auto sameBits = [](const ValueT& x, const ValueT& y) { return std::memcmp(&x, &y, sizeof(ValueT)) == 0; };
    if (!sameBits(a.background(), b.background())) return ::testing::AssertionFailure() << "backgrounds differ";
    if (a.transform() != b.transform()) return ::testing::AssertionFailure() << "transforms differ";
    if (!a.tree().hasSameTopology(b.tree())) return ::testing::AssertionFailure() << "topologies differ";
    auto itA = a.tree().cbeginValueAll();
    auto itB = b.tree().cbeginValueAll();
    for (; itA && itB; ++itA, ++itB) {
        if (itA.getCoord() != itB.getCoord() || itA.getDepth() != itB.getDepth() || itA.isValueOn() != itB.isValueOn())
            return ::testing::AssertionFailure() << "values lie apart near " << itA.getCoord();
        if (!sameBits(*itA, *itB))
            return ::testing::AssertionFailure() << "values differ at " << itA.getCoord() << ": " << *itA << " and "
                                                 << *itB;
    }
    if (bool(itA) != bool(itB)) return ::testing::AssertionFailure() << "value counts differ";
    return ::testing::AssertionSuccess();
}

}  // namespace halvarn::test
