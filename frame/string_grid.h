// Grids of text values: OpenVDB 10 no longer defines or registers them.
#pragma once

#include <openvdb/Grid.h>
#include <openvdb/tree/Tree.h>

#include <string>

namespace halvarn {

using StringTree = openvdb::tree::Tree4<std::string, 5, 4, 3>::Type;
using StringGrid = openvdb::Grid<StringTree>;

/// Registers StringGrid with OpenVDB's grid registry (once per process).
void RegisterStringGrid();

}  // namespace halvarn
