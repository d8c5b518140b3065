// A guard in front of OpenVDB's file reader.
#pragma once

#include <string>

namespace halvarn {

/// Throws openvdb::IoError when the .vdb file at path cannot be read safely: "file P is
/// truncated" when it ends before the header, the file metadata or one of the grids that its
/// header lists; "file P is damaged: ..." naming what does not fit when a grid's block holds a
/// count, a length, a position, a flag or a transform that OpenVDB would take on trust (seen
/// hanging, aborting, allocating gigabytes or crashing in half-read trees). Nothing read is used
/// as an allocation size. Files that cannot be opened, are not .vdb files, or use a format
/// version this check does not walk are left to OpenVDB's own errors; grids of older versions
/// (before node mask compression) are checked only for their extent in the file.
void CheckVdbFile(const std::string& path);

}  // namespace halvarn
