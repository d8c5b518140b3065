// The frame every node is built on: its definition, its record's life, grid passing,
// stamps, timing and log lines.
#pragma once

#include "grid_cache.h"

#include <xsi/xsi.h>

#include <openvdb/Exceptions.h>

#include <ctime>
#include <exception>
#include <vector>

namespace halvarn {

using namespace XSI;

/// Raw host constants of port definitions.
namespace port {
constexpr ULONG Bool = siICENodeDataBool;
constexpr ULONG Integer = siICENodeDataLong;
constexpr ULONG Float = siICENodeDataFloat;
constexpr ULONG Vector3 = siICENodeDataVector3;
constexpr ULONG Vector4 = siICENodeDataVector4;
constexpr ULONG Matrix33 = siICENodeDataMatrix33;
constexpr ULONG Geometry = siICENodeDataGeometry;
constexpr ULONG String = siICENodeDataString;
constexpr ULONG AnyValue = 0x20017;  // boolean, integer, float, 3D vector or string
constexpr ULONG Single = siICENodeStructureSingle;
constexpr ULONG Array = siICENodeStructureArray;
constexpr ULONG SingleOrArray = siICENodeStructureAny;
constexpr ULONG Singleton = siICENodeContextSingleton;
constexpr ULONG AnyContext = siICENodeContextAny;
constexpr ULONG None = siICENodeNoConstraint;
constexpr ULONG TypeConstraint = 400;
constexpr ULONG StructureConstraint = 401;
constexpr ULONG ContextConstraint = 402;
}  // namespace port

/// One row of a node's port table.
struct PortRow {
    enum Kind { GridInput, GridOutput, Input, Output };
    Kind kind;
    ULONG id;
    const wchar_t* name;
    const wchar_t* scriptName;
    ULONG dataType = 0;  // Input and Output rows
    ULONG structure = port::Single;
    ULONG context = port::Singleton;
    CValue defaultValue = CValue();
    CValue minimum = CValue();
    CValue maximum = CValue();
    ULONG typeConstraint = port::None;
    ULONG structureConstraint = port::None;
    ULONG contextConstraint = port::None;
};

/// A singleton, single input without constraints.
PortRow InputRow(ULONG id, const wchar_t* name, const wchar_t* scriptName, ULONG dataType,
                 const CValue& defaultValue = CValue());
PortRow GridInputRow(ULONG id, const wchar_t* name, const wchar_t* scriptName);
PortRow GridOutputRow(ULONG id, const wchar_t* name, const wchar_t* scriptName);

/// The definition pattern: colour, threading model, VDBGridRef, one port group, the ports in
/// table order, registration and the "Open VDB" category.
CStatus DefineNode(PluginRegistrar& registrar, const wchar_t* name, const wchar_t* displayName,
                   const std::vector<PortRow>& ports, ULONG portGroup = 100);

// Log lines.
void LogMessage(const CString& text, siSeverityType severity);
/// "[VDB][" tag "]: "
CString LogPrefix(const wchar_t* tag);
/// Numbers in log lines take the host's text form.
CString ToText(int32_t value);
CString ToText(int64_t value);
CString ToText(double value);
CString ToText(float value);
/// The low 32 bits of a stamp, read as a signed 32-bit integer.
CString StampText(int64_t stamp);

CStatus LogFatal(const CString& prefix, const wchar_t* text);

/// Body of Init: refuses a context that already holds data, else stores a new record.
template <class Cache>
CStatus CreateNodeCache(CRef& contextRef, const CString& prefix) {
    Context context(contextRef);
    if (!context.GetUserData().IsEmpty())
        return LogFatal(prefix, L"Fatal, unknow data is present on initialization");
    context.PutUserData(CValue(static_cast<void*>(new Cache())));
    return CStatus::OK;
}

/// The record of Evaluate, or null after the fatal line.
template <class Cache>
Cache* GetNodeCache(const ICENodeContext& context, const CString& prefix) {
    CValue userData = context.GetUserData();
    if (userData.IsEmpty()) {
        LogFatal(prefix, L"Fatal, unable to find cache data on eval");
        return nullptr;
    }
    return static_cast<Cache*>(static_cast<void*>(userData));
}

/// Body of Term: frees the record and empties the user data.
template <class Cache>
CStatus DeleteNodeCache(CRef& contextRef, const CString& prefix) {
    Context context(contextRef);
    CValue userData = context.GetUserData();
    if (userData.IsEmpty()) return LogFatal(prefix, L"Fatal, no data on termination");
    delete static_cast<Cache*>(static_cast<void*>(userData));
    context.PutUserData(CValue());
    return CStatus::OK;
}

/// Writes the record's address into element 0 of the evaluated VDBGridRef output.
void PublishGridCache(ICENodeContext& context, const VDBGridCache* cache);

/// The upstream record on a VDBGridRef input, or null: no value, no grid, or the caller's own
/// grid (after the self-reference error).
VDBGridCache* GetInputGridCache(const ICENodeContext& context, ULONG portID, const VDBGridCache& own);
/// The upstream record on a float-only grid input, or null after the node's empty-input line
/// (info) or "Invalid grid data type! Float only allowed!" (warning) for a grid of another type.
const VDBGridCache* GetFloatInputGridCache(const ICENodeContext& context, ULONG portID, const VDBGridCache& own,
                                           const CString& prefix, const wchar_t* emptyInputLine);
/// The same without the self test, for nodes without a record.
VDBGridCache* PeekInputGridCache(const ICENodeContext& context, ULONG portID);

/// What a VDBGridRef input holds, told apart for the read-out nodes: no value on the port; a null
/// record or a record without a grid; or a record with a grid (then `cache` is that record).
struct InputGrid {
    enum State { NoData, Invalid, Grid };
    State state = NoData;
    VDBGridCache* cache = nullptr;
};
/// PeekInputGridCache's steps, with the outcome named.
InputGrid PeekInputGrid(const ICENodeContext& context, ULONG portID);

/// Gives the record a new stamp and logs "Stamped at=".
void StampGridCache(VDBGridCache& cache, const CString& prefix);
/// Logs "Done in=" with the processor seconds since start.
void LogElapsed(std::clock_t start, const CString& prefix);

/// Runs a node's work inside the handler for openvdb::Exception, which logs the prefix followed
/// by the exception's text. Returns false when the work raised one. Other standard exceptions
/// (an allocation failure on a damaged file, say) are logged the same way rather than reaching
/// the host.
template <class Work>
bool RunGuarded(const CString& prefix, siSeverityType severity, Work&& work) {
    try {
        work();
        return true;
    } catch (const openvdb::Exception& e) {
        LogMessage(prefix + CString(e.what()), severity);
    } catch (const std::exception& e) {
        LogMessage(prefix + CString(e.what()), severity);
    }
    return false;
}

// Element 0 of plain input ports (the ports being singleton).
bool ReadBool(const ICENodeContext& context, ULONG portID);
LONG ReadInteger(const ICENodeContext& context, ULONG portID);
float ReadFloat(const ICENodeContext& context, ULONG portID);
MATH::CVector3f ReadVector3(const ICENodeContext& context, ULONG portID);
CString ReadString(const ICENodeContext& context, ULONG portID);

constexpr float kMaxFloat = 3.4028235e38f;
/// The smallest voxel size the creating nodes accept.
constexpr float MinVoxelSize = 1e-4f;
/// The narrowest band, in voxels, that gives a sound narrow band: the band is exclusive, so the
/// shortest valid distance has to exceed one voxel (OpenVDB's mesh converter no longer applies it).
constexpr float kMinBandWidth = 1.000001f;
/// Raises a band width to the narrowest sound band; NaN gives that band too, infinity stays.
float SoundBandWidth(float width);
/// Clamps into [lowest, highest]; NaN takes the lower bound.
float ClampFloat(float value, float lowest, float highest);
/// A voxel size of at least MinVoxelSize, at most the largest finite float; NaN gives MinVoxelSize.
float ClampVoxelSize(float voxelSize);

}  // namespace halvarn
