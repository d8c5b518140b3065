// A guard in front of OpenVDB's file reader.
#pragma once

#include <string>
#include <vector>

namespace halvarn {

/// One grid of a checked file, and about what its tree will take in memory once read (0 when
/// the check did not walk it: instances, point grids, grids not asked for).
struct CheckedGrid {
    std::string uniqueName;
    std::string instanceParent;  // the unique name of the grid whose tree an instance shares, else empty
    double treeBytes = 0.0;
};

/// Throws openvdb::IoError when the .vdb file at path cannot be read safely: "file P is
/// truncated" when it ends before the header, the file metadata or one of the grids that its
/// header lists; "file P is damaged: ..." naming what does not fit when the header or a grid's
/// block holds a count, a length, a position, a flag or a transform that OpenVDB would take on
/// trust (seen hanging, aborting, allocating gigabytes or crashing in half-read trees); "file P
/// cannot be read: ..." when its header claims a format version older than the newer transform
/// (OPENVDB_FILE_VERSION_NEW_TRANSFORM), whose layouts the check does not walk. The layouts from
/// that version on are walked, each as OpenVDB reads it; a version newer than this OpenVDB's is
/// walked in the newest layout, as OpenVDB reads it. Nothing read is used as an allocation size.
/// Files that cannot be opened or are not .vdb files are left to OpenVDB's own errors.
/// Gives the file's grids back with the memory their trees will take.
std::vector<CheckedGrid> CheckVdbFile(const std::string& path);

/// The same check for reading one grid by name (io::File::readGrid): the header, every grid's
/// descriptor, and the blocks of the grids of that name (all of them, of which OpenVDB reads one)
/// and of the grids they are instances of; a damaged grid of another name does not stop the read.
/// Files written to a stream are checked whole, as OpenVDB reads them whole.
std::vector<CheckedGrid> CheckVdbGrid(const std::string& path, const std::string& gridName);

/// The memory that reading the named grid (io::File::readGrid) takes: that of the grids of that
/// name ("name", or "name[N]" for the N-th of the name), with the tree an instance shares.
double GridReadBytes(const std::vector<CheckedGrid>& grids, const std::string& gridName);

/// The memory that reading all grids takes.
double FileReadBytes(const std::vector<CheckedGrid>& grids);

}  // namespace halvarn
