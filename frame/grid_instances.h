// The class code of the nine grid types, compiled once (frame/grid_instances/*.cpp) for the
// plug-in and the tests. OpenVDB's headers declare no explicit instantiations of grids and trees,
// so every file that names a grid would otherwise generate all of it again: the file I/O, the
// printing, the statistics and every virtual member.
#pragma once

#include "string_grid.h"

#include <openvdb/openvdb.h>

/// The grid and the tree of one tree type (`kind` is `extern` for the declarations, empty for
/// the definitions).
#define HALVARN_GRID_CLASSES(kind, TreeT)                                                          \
    kind template class openvdb::Grid<TreeT>;                                                      \
    kind template class openvdb::tree::Tree<TreeT::RootNodeType>;

/// The same with the two internal node levels. Root and leaf nodes stay implicit: a few of their
/// members that nothing calls do not compile (a const table lookup of the root, the leaf's
/// stream output). String trees keep the grid and the tree only: their internal nodes'
/// arithmetic members would need a string subtraction.
#define HALVARN_NUMERIC_GRID_CLASSES(kind, TreeT)                                                  \
    HALVARN_GRID_CLASSES(kind, TreeT)                                                              \
    kind template class openvdb::tree::InternalNode<TreeT::RootNodeType::ChildNodeType::ChildNodeType, 5>; \
    kind template class openvdb::tree::InternalNode<TreeT::LeafNodeType, 4>;

#ifndef HALVARN_GRID_INSTANCES_DEFINED
HALVARN_NUMERIC_GRID_CLASSES(extern, openvdb::BoolTree)
HALVARN_NUMERIC_GRID_CLASSES(extern, openvdb::FloatTree)
HALVARN_NUMERIC_GRID_CLASSES(extern, openvdb::DoubleTree)
HALVARN_NUMERIC_GRID_CLASSES(extern, openvdb::Int32Tree)
HALVARN_NUMERIC_GRID_CLASSES(extern, openvdb::Int64Tree)
HALVARN_NUMERIC_GRID_CLASSES(extern, openvdb::Vec3ITree)
HALVARN_NUMERIC_GRID_CLASSES(extern, openvdb::Vec3STree)
HALVARN_NUMERIC_GRID_CLASSES(extern, openvdb::Vec3DTree)
HALVARN_GRID_CLASSES(extern, halvarn::StringTree)
#endif
