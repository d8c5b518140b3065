// The mesher's float-grid code, compiled once (frame/tool_instances/volume_to_mesh.cpp) for the
// plug-in, the tests and the benchmarks. OpenVDB's library holds compiled copies of the free
// volumeToMesh functions only, not of the mesher's call operator, which every file that meshes a
// grid would otherwise compile again.
#pragma once

#include "grid_instances.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/VolumeToMesh.h>

#ifndef HALVARN_VOLUME_TO_MESH_INSTANCE_DEFINED
extern template void openvdb::tools::VolumeToMesh::operator()<openvdb::FloatGrid>(const openvdb::FloatGrid&);
#endif
