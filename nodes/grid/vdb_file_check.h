// A guard in front of OpenVDB's file reader.
#pragma once

#include <string>

namespace halvarn {

/// Throws openvdb::IoError ("file P is truncated") when the .vdb file at path ends before the
/// header, the file metadata or one of the grids that its header lists. OpenVDB reads past the
/// end of a truncated file without noticing and then takes garbage for sizes and counts (a cut
/// inside a grid's metadata was seen allocating gigabytes). Files that cannot be opened, are not
/// .vdb files, or use a format version this check does not walk are left to OpenVDB's own errors.
void CheckVdbFileComplete(const std::string& path);

}  // namespace halvarn
