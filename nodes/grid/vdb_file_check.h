// A guard in front of OpenVDB's file reader.
#pragma once

#include <string>
#include <vector>

namespace halvarn {

/// One grid of a checked file, and about what its tree will take in memory once read (0 when
/// the check did not walk it: instances, point grids, older file versions).
struct CheckedGrid {
    std::string uniqueName;
    double treeBytes = 0.0;
};

/// Throws openvdb::IoError when the .vdb file at path cannot be read safely: "file P is
/// truncated" when it ends before the header, the file metadata or one of the grids that its
/// header lists; "file P is damaged: ..." naming what does not fit when a grid's block holds a
/// count, a length, a position, a flag or a transform that OpenVDB would take on trust (seen
/// hanging, aborting, allocating gigabytes or crashing in half-read trees). Nothing read is used
/// as an allocation size. Files that cannot be opened, are not .vdb files, or use a format
/// version this check does not walk are left to OpenVDB's own errors; grids of older versions
/// (before node mask compression) are checked only for their extent in the file.
/// Gives the file's grids back with the memory their trees will take.
std::vector<CheckedGrid> CheckVdbFile(const std::string& path);

/// The memory that reading the named grid (io::File::readGrid) takes: that of the grids of that
/// name ("name", or "name[N]" for the N-th of the name).
double GridReadBytes(const std::vector<CheckedGrid>& grids, const std::string& gridName);

/// The memory that reading all grids takes.
double FileReadBytes(const std::vector<CheckedGrid>& grids);

}  // namespace halvarn
