// An upstream node whose record a test fills with any grid, and readers of array outputs.
#pragma once

#include "support/plugin_fixture.h"

#include <openvdb/openvdb.h>

#include <cstring>
#include <string>
#include <vector>

namespace halvarn::test {

/// A VDB_CreateGrid instance whose record holds the grid the test gives it. Each Hold gives the
/// record a new stamp, as a rebuild would; the node itself keeps finding its inputs unchanged.
class GridSource {
public:
    explicit GridSource(Runtime& runtime, std::string name = "source");
    /// The record holds the grid (null: a record without a grid).
    void Hold(openvdb::GridBase::Ptr grid);
    std::string Output() const { return m_name + ".outVDBGrid"; }

private:
    Runtime& m_runtime;
    std::string m_name;
};

/// The elements of fixed-size data (single structure) as T.
template <class T>
std::vector<T> Elements(const host::PortData& data) {
    std::vector<T> elements;
    if (data.bytes.size() < size_t(data.count) * sizeof(T)) return elements;
    for (size_t i = 0; i < data.count; ++i) {
        T element;
        std::memcpy(&element, data.bytes.data() + i * sizeof(T), sizeof(T));
        elements.push_back(element);
    }
    return elements;
}

/// Sub-array i of array data as T.
template <class T>
std::vector<T> SubArray(const host::PortData& data, size_t i = 0) {
    return i < data.subArrays.size() ? Elements<T>(data.subArrays[i]) : std::vector<T>();
}

/// The lines that start with the prefix, as "SEVERITY : text".
std::vector<std::string> LinesStartingWith(const std::vector<LogLine>& log, const std::string& prefix);

}  // namespace halvarn::test
