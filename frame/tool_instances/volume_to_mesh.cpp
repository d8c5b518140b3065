// The mesher's call operator on float grids.
#define HALVARN_VOLUME_TO_MESH_INSTANCE_DEFINED
#include "volume_to_mesh_instance.h"

template void openvdb::tools::VolumeToMesh::operator()<openvdb::FloatGrid>(const openvdb::FloatGrid&);
