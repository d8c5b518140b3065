// The Int32Grid class code, one file per grid type so that they compile in parallel.
#define HALVARN_GRID_INSTANCES_DEFINED
#include "grid_instances.h"

HALVARN_NUMERIC_GRID_CLASSES(, openvdb::Int32Tree)
