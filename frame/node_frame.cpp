/*
 * Carries out the steps that nodes share: registering a definition from a port table, passing
 * grids along connections, stamping rebuilds, logging, and reading and bounding parameters. A grid
 * travels as the address of its node's record, so a consumer works on the producer's live record,
 * not on a copy, and that record has to outlive every read of the published address. The input
 * readers build on one another, from raw port bytes to a record that is known to hold a grid. The
 * only state kept here is the last stamp, which is atomic because nodes may rebuild on several
 * threads.
 */
#include "node_frame.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace halvarn {

int64_t NextStamp() {
    // Two rebuilds within one clock tick must still carry different stamps, also when two
    // instances rebuild on different threads at once.
    static std::atomic<int64_t> lastStamp{0};
    int64_t last = lastStamp.load();
    int64_t next;
    // A failed exchange reloads `last` with the value another thread stored, so the next pass
    // computes a fresh successor. With 500 stored and the clock also at 500, the result is 501.
    // Starting from 0 keeps every stamp at 1 or above, clear of kNoStamp, even if clock() returns
    // -1.
    do {
        next = std::max<int64_t>(static_cast<int64_t>(std::clock()), last + 1);
    } while (!lastStamp.compare_exchange_weak(last, next));
    return next;
}

PortRow InputRow(ULONG id, const wchar_t* name, const wchar_t* scriptName, ULONG dataType,
                 const CValue& defaultValue) {
    PortRow row{PortRow::Input, id, name, scriptName, dataType};
    row.defaultValue = defaultValue;
    return row;
}

PortRow GridInputRow(ULONG id, const wchar_t* name, const wchar_t* scriptName) {
    return PortRow{PortRow::GridInput, id, name, scriptName};
}

PortRow GridOutputRow(ULONG id, const wchar_t* name, const wchar_t* scriptName) {
    return PortRow{PortRow::GridOutput, id, name, scriptName};
}

// Grid rows take their type from the custom type's name, so their dataType, default, range and
// constraint fields are ignored. The port group applies to inputs only.
static CStatus AddPort(ICENodeDef& definition, const PortRow& row, ULONG portGroup) {
    CStringArray gridType;
    gridType.Add(L"VDBGridRef");
    switch (row.kind) {
    case PortRow::GridInput:
        return definition.AddInputPort(row.id, portGroup, gridType, port::Single, port::Singleton, row.name,
                                       row.scriptName, port::None, port::None, port::None);
    case PortRow::GridOutput:
        return definition.AddOutputPort(row.id, gridType, port::Single, port::Singleton, row.name,
                                        row.scriptName, port::None, port::None, port::None);
    case PortRow::Input:
        return definition.AddInputPort(row.id, portGroup, row.dataType, row.structure, row.context, row.name,
                                       row.scriptName, row.defaultValue, row.minimum, row.maximum,
                                       row.typeConstraint, row.structureConstraint, row.contextConstraint);
    case PortRow::Output:
        return definition.AddOutputPort(row.id, row.dataType, row.structure, row.context, row.name,
                                        row.scriptName, row.typeConstraint, row.structureConstraint,
                                        row.contextConstraint);
    }
    return CStatus::Fail;
}

CStatus DefineNode(PluginRegistrar& registrar, const wchar_t* name, const wchar_t* displayName,
                   const std::vector<PortRow>& ports, ULONG portGroup) {
    Application application;
    ICENodeDef definition = application.GetFactory().CreateICENodeDef(name, displayName);

    CStatus status = CStatus::OK;
    status = definition.PutColor(200, 200, 200);
    status.AssertSucceeded(CString());
    status = definition.PutThreadingModel(1);
    status.AssertSucceeded(CString());
    // The type and the port group come before the ports, because grid rows refer to the type by
    // name and input rows to the group by id.
    status = definition.DefineCustomType(L"VDBGridRef", L"VDBGridRef", L"VDBGrid reference", 190, 40, 40);
    status.AssertSucceeded(CString());
    status = definition.AddPortGroup(portGroup, 1, 1, L"");
    status.AssertSucceeded(CString());
    for (const PortRow& row : ports) {
        status = AddPort(definition, row, portGroup);
        status.AssertSucceeded(CString());
    }

    PluginItem item = registrar.RegisterICENode(definition);
    item.PutCategories(L"Open VDB");
    return CStatus::OK;
}

void LogMessage(const CString& text, siSeverityType severity) {
    Application().LogMessage(text, severity);
}

CString LogPrefix(const wchar_t* tag) {
    return CString(L"[VDB][") + tag + L"]: ";
}

CString ToText(int32_t value) { return CString(CValue(value)); }
CString ToText(int64_t value) { return CString(CValue(value)); }
CString ToText(double value) { return CString(CValue(value)); }
CString ToText(float value) { return CString(CValue(value)); }

CString StampText(int64_t stamp) {
    // The unsigned steps reduce the stamp modulo 2^32 before the signed reading: 3000000000 prints
    // as -1294967296. Stamps 2^32 apart print alike, so compare the stamps themselves, not their
    // texts.
    return ToText(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(stamp))));
}

CStatus LogFatal(const CString& prefix, const wchar_t* text) {
    LogMessage(prefix + text, siFatalMsg);
    return CStatus::Fail;
}

void PublishGridCache(ICENodeContext& context, const VDBGridCache* cache) {
    CDataArrayCustomType output(context);
    // The element holds the pointer itself, hence the size of `cache` and the copy from its
    // address.
    void* bytes = output.Resize(0, sizeof(cache));
    if (bytes) std::memcpy(bytes, &cache, sizeof(cache));
}

InputGrid PeekInputGrid(const ICENodeContext& context, ULONG portID) {
    CDataArrayCustomType input(context, portID);
    const void* bytes = nullptr;
    ULONG size = 0;
    input.GetData(0, bytes, size);
    // The size is tested before the copy, so a short element is never read past its end.
    if (!bytes || size < sizeof(VDBGridCache*)) return InputGrid{InputGrid::NoData};
    VDBGridCache* upstream = nullptr;
    std::memcpy(&upstream, bytes, sizeof(upstream));
    if (!upstream || !upstream->grid) return InputGrid{InputGrid::Invalid};
    return InputGrid{InputGrid::Grid, upstream};
}

VDBGridCache* PeekInputGridCache(const ICENodeContext& context, ULONG portID) {
    return PeekInputGrid(context, portID).cache;
}

VDBGridCache* GetInputGridCache(const ICENodeContext& context, ULONG portID, const VDBGridCache& own) {
    VDBGridCache* upstream = PeekInputGridCache(context, portID);
    // The grids are compared, not the records, so another record sharing this node's grid is
    // refused too. A node that has no grid yet never matches, since the upstream grid is non-null
    // here.
    if (upstream && upstream->grid == own.grid) {
        LogMessage(L"[VDB]: Trying to get selfgrid on inport!", siErrorMsg);
        return nullptr;
    }
    return upstream;
}

const VDBGridCache* GetFloatInputGridCache(const ICENodeContext& context, ULONG portID, const VDBGridCache& own,
                                           const CString& prefix, const wchar_t* emptyInputLine) {
    const VDBGridCache* input = GetInputGridCache(context, portID, own);
    // A self-reference also arrives here as null, so it logs the empty-input line after its own
    // error.
    if (!input) {
        LogMessage(prefix + emptyInputLine, siInfoMsg);
        return nullptr;
    }
    if (!input->grid->isType<openvdb::FloatGrid>()) {
        LogMessage(prefix + L"Invalid grid data type! Float only allowed!", siWarningMsg);
        return nullptr;
    }
    return input;
}

void StampGridCache(VDBGridCache& cache, const CString& prefix) {
    cache.stamp = NextStamp();
    LogMessage(prefix + L"Stamped at=" + StampText(cache.stamp), siInfoMsg);
}

void LogElapsed(std::clock_t start, const CString& prefix) {
    // Takes clock() at the POSIX rate of 1000000 ticks per second: 2500000 ticks give 2.5. This is
    // processor time summed over the process's threads, so parallel work can show more than the
    // time that passed.
    const double seconds = static_cast<double>(std::clock() - start) / 1000000.0;
    LogMessage(prefix + L"Done in=" + ToText(seconds), siInfoMsg);
}

bool ReadBool(const ICENodeContext& context, ULONG portID) {
    return CDataArrayBool(context, portID)[0];
}

LONG ReadInteger(const ICENodeContext& context, ULONG portID) {
    return CDataArrayLong(context, portID)[0];
}

float ReadFloat(const ICENodeContext& context, ULONG portID) {
    return CDataArrayFloat(context, portID)[0];
}

MATH::CVector3f ReadVector3(const ICENodeContext& context, ULONG portID) {
    return CDataArrayVector3f(context, portID)[0];
}

CString ReadString(const ICENodeContext& context, ULONG portID) {
    return CDataArrayString(context, portID).GetString(0);
}

float ClampFloat(float value, float lowest, float highest) {
    // The test is negated because every comparison with NaN is false; `value < lowest` would let
    // NaN through.
    if (!(value >= lowest)) return lowest;  // NaN included
    return std::min(value, highest);
}

float SoundBandWidth(float width) {
    // The argument order matters: std::max returns its first argument when the comparison is
    // false, as it is for NaN. Swapped, NaN would pass through. A width of 0.5 becomes 1.000001,
    // while 3 stays 3.
    return std::max(kMinBandWidth, width);
}

float ClampVoxelSize(float voxelSize) {
    // Zero and negative sizes also become MinVoxelSize, and positive infinity becomes kMaxFloat.
    return ClampFloat(voxelSize, MinVoxelSize, kMaxFloat);
}

}  // namespace halvarn
