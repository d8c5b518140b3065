// Grid read-out node: a grid's name, class, value type, voxel size and bounds, and the world
// positions and values of its active voxels, read anew at every pull.
#include "grid_types.h"
#include "memory_budget.h"
#include "memory_watchdog.h"
#include "node_frame.h"

#include <algorithm>
#include <type_traits>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"GETGRIDDATA");

/// No array output is made larger than a gigabyte of elements, so that the host does not fail.
constexpr uint64_t kOutputBytes = uint64_t(1) << 30;

/// An input with a grid, or the input's outcome after its line is logged.
InputGrid ReadInput(const ICENodeContext& context) {
    const InputGrid input = PeekInputGrid(context, 0);
    if (input.state == InputGrid::Invalid) LogMessage(kPrefix + L"Invalid grid object on input", siInfoMsg);
    return input;
}

/// Runs the work on the input's grid inside the handler; nothing without a grid.
template <class Work>
void WithInputGrid(const InputGrid& input, Work&& work) {
    if (input.state != InputGrid::Grid) return;
    const openvdb::GridBase::ConstPtr grid = input.cache->grid;  // held for the time of the work
    RunGuarded(kPrefix, siErrorMsg, [&] { work(*grid); });
}

/// The elements an array output gets: the active voxel count, clamped to the output's limit.
openvdb::Index64 OutputVoxelCount(const openvdb::GridBase& grid, size_t elementBytes) {
    const openvdb::Index64 count = grid.activeVoxelCount();
    const uint64_t limit = kOutputBytes / elementBytes;
    if (count <= limit) return count;
    LogMessage(kPrefix + L"Too many voxels to display (>1GB), will clamping voxelcount to avoid XSI crash",
               siWarningMsg);
    return limit;
}

/// The walk of a tree without active tiles: its leaves' active voxels in leaf order, which is the
/// order of the tree's value-on iterator when every active value is a voxel, each leaf's voxels
/// read by the leaf's own iterator.
template <class GridT, class Visit>
bool ForEachActiveLeafVoxel(const GridT& grid, openvdb::Index64 count, MemoryWatchdog& watchdog, Visit& visit) {
    openvdb::Index64 i = 0;
    for (auto leaf = grid.tree().cbeginLeaf(); leaf && i < count; ++leaf) {
        if (watchdog.wasInterrupted()) return false;
        for (auto it = leaf->cbeginValueOn(); it && i < count; ++it)
            visit(i++, [&] { return it.getCoord(); }, [&]() -> const auto& { return *it; });
    }
    return true;
}

/// Calls visit(i, coordinate, value) for the first `count` active voxels in the value-on
/// iterator's order. An active tile is expanded into its voxels, in their own order, so that
/// element i of every output sized by the active voxel count describes one voxel and every
/// element is written. Coordinate and value are handed over as calls, so that a walk reads only
/// what it writes. False when the watchdog stopped the walk.
template <class GridT, class Visit>
bool ForEachActiveVoxel(const GridT& grid, openvdb::Index64 count, MemoryWatchdog& watchdog, Visit&& visit) {
    if (!grid.tree().hasActiveTiles()) return ForEachActiveLeafVoxel(grid, count, watchdog, visit);
    constexpr openvdb::Index64 kPollMask = 4095;  // a look at the watchdog every 4096 voxels
    openvdb::Index64 i = 0;
    for (auto it = grid.tree().cbeginValueOn(); it && i < count; ++it) {
        if (it.isVoxelValue()) {
            if ((i & kPollMask) == 0 && watchdog.wasInterrupted()) return false;
            visit(i++, [&] { return it.getCoord(); }, [&]() -> const auto& { return *it; });
            continue;
        }
        openvdb::CoordBBox tile;
        it.getBoundingBox(tile);
        const auto& value = *it;
        for (auto ijk = tile.begin(); ijk && i < count; ++ijk) {
            if ((i & kPollMask) == 0 && watchdog.wasInterrupted()) return false;
            visit(i++, [&] { return *ijk; }, [&]() -> const auto& { return value; });
        }
    }
    return true;
}

/// Bytes the host takes for the texts of the first `count` active voxels of a string grid, beyond
/// their string objects: a wide copy of each text too long to be kept inside its object.
double HostTextBytes(const StringGrid& grid, openvdb::Index64 count) {
    const auto wideTextBytes = [](const std::string& text) {
        constexpr size_t kInsideObject = 3;  // wide characters a string object holds itself
        constexpr double kAllocationBytes = 16.0;
        return text.size() <= kInsideObject ? 0.0 : double((text.size() + 1) * sizeof(wchar_t)) + kAllocationBytes;
    };
    double bytes = 0.0;
    openvdb::Index64 voxels = 0;
    for (auto it = grid.tree().cbeginValueOn(); it && voxels < count; ++it) {
        const openvdb::Index64 n = std::min(it.getVoxelCount(), count - voxels);
        voxels += n;
        bytes += double(n) * wideTextBytes(*it);
    }
    return bytes;
}

/// Bytes the host takes for `count` elements of an output: the elements, and for strings the
/// texts they hold.
template <class GridT>
double HostOutputBytes(const GridT&, openvdb::Index64 count, size_t hostElementBytes) {
    return double(count) * double(hostElementBytes);
}
double HostOutputBytes(const StringGrid& grid, openvdb::Index64 count, size_t hostElementBytes) {
    return double(count) * double(hostElementBytes) + HostTextBytes(grid, count);
}

/// The value type's code: 1 to 9 in the order of VDBGridTypes, 0 for any other type.
int32_t ValueTypeCode(const openvdb::GridBase& grid) {
    int32_t code = 0;
    grid.apply<VDBGridTypes>([&](const auto& typed) {
        code = static_cast<int32_t>(VDBGridTypes::Index<std::decay_t<decltype(typed)>>) + 1;
    });
    return code;
}

MATH::CVector3f ToVector3f(const openvdb::Vec3d& v) {
    return MATH::CVector3f(static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z()));
}

// --- single-valued outputs ------------------------------------------------------------------

void WriteGridName(ICENodeContext& context) {
    CDataArrayString output(context);
    output.SetData(0, L"", 0);
    WithInputGrid(ReadInput(context), [&](const openvdb::GridBase& grid) {
        const CString name(grid.getName().c_str());
        output.SetData(0, name.GetWideString(), name.Length());
    });
}

template <class Value>
void WriteInteger(ICENodeContext& context, Value&& value) {
    CDataArrayLong output(context);
    output[0] = 0;
    WithInputGrid(ReadInput(context), [&](const openvdb::GridBase& grid) { output[0] = value(grid); });
}

void WriteVoxelSize(ICENodeContext& context) {
    CDataArrayVector3f output(context);
    output[0] = MATH::CVector3f(0.f, 0.f, 0.f);
    WithInputGrid(ReadInput(context), [&](const openvdb::GridBase& grid) { output[0] = ToVector3f(grid.voxelSize()); });
}

/// Rows: the world positions of the active box's minimum voxel, of its middle and of its maximum
/// voxel (OpenVDB's empty box for a grid without active voxels).
void WriteBoundingBox(ICENodeContext& context) {
    CDataArrayMatrix3f output(context);
    MATH::CMatrix3f box;
    for (int i = 0; i < 3; ++i) box.SetValue(i, i, 1.f);
    output[0] = box;
    WithInputGrid(ReadInput(context), [&](const openvdb::GridBase& grid) {
        const openvdb::CoordBBox active = grid.evalActiveVoxelBoundingBox();
        const openvdb::Vec3d low = grid.indexToWorld(active.min()), high = grid.indexToWorld(active.max());
        const openvdb::Vec3d rows[3] = {low, (low + high) * 0.5, high};
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column)
                box.SetValue(row, column, static_cast<float>(rows[row][column]));
        output[0] = box;
    });
}

// --- array outputs --------------------------------------------------------------------------

/// An array output: sized 0 without data on the input, left as acquired for an invalid input,
/// else filled by the work from the grid.
template <class Output, class Work>
void WriteArrayOutput(ICENodeContext& context, Work&& work) {
    Output output(context);
    const InputGrid input = ReadInput(context);
    if (input.state == InputGrid::NoData) output.Resize(0, 0);
    WithInputGrid(input, [&](const openvdb::GridBase& grid) { work(grid, output); });
}

}  // namespace

/// Writes the world positions of the grid's active voxels into sub-array 0 of the output.
template <class GridT>
void VDB_GetGridData_WritePositions(const openvdb::GridBase& grid, CDataArray2DVector3f& output) {
    const openvdb::Index64 count = OutputVoxelCount(grid, sizeof(MATH::CVector3f));
    if (!FitsMemoryBudget(double(count) * sizeof(MATH::CVector3f), kPrefix)) return;
    MemoryWatchdog watchdog;
    MATH::CVector3f* positions = output.Resize(0, static_cast<ULONG>(count)).Data();
    if (!positions) return;
    // The transform's map, found once: what indexToWorld calls for every voxel.
    const openvdb::math::MapBase& map = *grid.transform().baseMap();
    const bool walked = ForEachActiveVoxel(static_cast<const GridT&>(grid), count, watchdog,
                                           [&](openvdb::Index64 i, auto coordinate, auto) {
                                               positions[i] = ToVector3f(map.applyMap(coordinate().asVec3d()));
                                           });
    if (!walked && watchdog.Refused(kPrefix)) output.Resize(0, 0);  // no partial result
}

namespace {

void WritePositions(ICENodeContext& context) {
    WriteArrayOutput<CDataArray2DVector3f>(context, [](const openvdb::GridBase& grid, CDataArray2DVector3f& output) {
        grid.apply<VDBGridTypes>([&](const auto& typed) {
            VDB_GetGridData_WritePositions<std::decay_t<decltype(typed)>>(grid, output);
        });
    });
}

/// A value output: the grid types it accepts in the order tested, its element's size (that of
/// the output limit) and the host's, its warning for any other type, and put(subArray, i, value)
/// writing one element.
template <class AcceptedGrids, class Output, class Put>
void WriteValues(ICENodeContext& context, size_t elementBytes, size_t hostElementBytes, const wchar_t* warning,
                 Put&& put) {
    WriteArrayOutput<Output>(context, [&](const openvdb::GridBase& grid, Output& output) {
        const openvdb::Index64 count = OutputVoxelCount(grid, elementBytes);
        const bool accepted = grid.apply<AcceptedGrids>([&](const auto& typed) {
            if (!FitsMemoryBudget(HostOutputBytes(typed, count, hostElementBytes), kPrefix)) return;
            MemoryWatchdog watchdog;
            auto values = output.Resize(0, static_cast<ULONG>(count));
            if (count > 0 && values.GetCount() != count) return;
            const bool walked = ForEachActiveVoxel(typed, count, watchdog, [&](openvdb::Index64 i, auto, auto value) {
                put(values, static_cast<ULONG>(i), value());
            });
            if (!walked && watchdog.Refused(kPrefix)) output.Resize(0, 0);  // no partial result
        });
        if (!accepted) LogMessage(kPrefix + warning, siWarningMsg);
    });
}

void WriteFloatData(ICENodeContext& context) {
    using Accepted = openvdb::TypeList<openvdb::FloatGrid, openvdb::DoubleGrid>;
    WriteValues<Accepted, CDataArray2DFloat>(
        context, sizeof(float), sizeof(float), L"Trying to get non-float or non-double value on float outport",
        [](auto& values, ULONG i, const auto& value) { values.Data()[i] = static_cast<float>(value); });
}

void WriteVec3Data(ICENodeContext& context) {
    using Accepted = openvdb::TypeList<openvdb::Vec3DGrid, openvdb::Vec3SGrid, openvdb::Vec3IGrid>;
    WriteValues<Accepted, CDataArray2DVector3f>(
        context, sizeof(MATH::CVector3f), sizeof(MATH::CVector3f),
        L"Trying to get non-vector3(3single,3double,3integer) value on vector3 outport",
        [](auto& values, ULONG i, const auto& value) {
            values.Data()[i] = MATH::CVector3f(static_cast<float>(value.x()), static_cast<float>(value.y()),
                                               static_cast<float>(value.z()));
        });
}

void WriteLongData(ICENodeContext& context) {
    using Accepted = openvdb::TypeList<openvdb::Int32Grid, openvdb::Int64Grid>;
    WriteValues<Accepted, CDataArray2DLong>(
        context, sizeof(LONG), sizeof(LONG), L"Trying to get non-integer value on integer outport",
        [](auto& values, ULONG i, const auto& value) {
            // A 64-bit value gives its low 32 bits.
            values.Data()[i] = static_cast<LONG>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
        });
}

void WriteBoolData(ICENodeContext& context) {
    WriteValues<openvdb::TypeList<openvdb::BoolGrid>, CDataArray2DBool>(
        context, sizeof(bool), sizeof(bool), L"Trying to get non-bool value on bool outport",
        [](auto& values, ULONG i, bool value) { values.Data()[i] = value; });
}

void WriteStringData(ICENodeContext& context) {
    constexpr size_t kStringElementBytes = 16;  // the host's string handle, as the output limit counts it
    constexpr size_t kHostStringBytes = 32;    // the wide string object the host keeps for an element
    WriteValues<openvdb::TypeList<StringGrid>, CDataArray2DString>(
        context, kStringElementBytes, kHostStringBytes, L"Trying to get non-string value on string outport",
        [](auto& values, ULONG i, const std::string& value) {
            const CString text(value.c_str());
            values.SetData(i, text.GetWideString(), text.Length());
        });
}

}  // namespace

CStatus VDB_GetGridData_Register(PluginRegistrar& registrar) {
    const auto output = [](ULONG id, const wchar_t* name, ULONG dataType, ULONG structure = port::Single) {
        return PortRow{PortRow::Output, id, name, name, dataType, structure};
    };
    const std::vector<PortRow> ports = {
        GridInputRow(0, L"VDBGrid", L"VDBGrid"),
        output(201, L"GridName", port::String),
        output(200, L"GridType", port::Integer),
        output(204, L"GridDataType", port::Integer),
        output(203, L"VoxelSize", port::Vector3),
        output(202, L"BoundingBox", port::Matrix33),
        output(214, L"ActiveVoxelsPosition", port::Vector3, port::Array),
        output(250, L"FloatData", port::Float, port::Array),
        output(251, L"Vec3Data", port::Vector3, port::Array),
        output(252, L"LongData", port::Integer, port::Array),
        output(253, L"BoolData", port::Bool, port::Array),
        output(254, L"StringData", port::String, port::Array),
    };
    return DefineNode(registrar, L"VDB_GetGridData", L"VDB Get Grid Data", ports);
}

XSIPLUGINCALLBACK CStatus VDB_GetGridData_Init(CRef&) {
    LogMessage(kPrefix + L"Grid types: 0=UNKNOWN | 1=LEVEL_SET | 2=FOG_VOLUME | 3= STAGGERED", siInfoMsg);
    LogMessage(kPrefix + L"Data types: 0=bool | 1=float | 2=double | 3=int32 | 4=int64 | 5=vec3int | "
                         L"6=vec3float | 7=vec3double | 8=string",
               siInfoMsg);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_GetGridData_Evaluate(ICENodeContext& context) {
    switch (context.GetEvaluatedOutputPortID()) {
    case 201: WriteGridName(context); break;
    case 200:
        WriteInteger(context, [](const openvdb::GridBase& grid) { return static_cast<LONG>(grid.getGridClass()); });
        break;
    case 204: WriteInteger(context, ValueTypeCode); break;
    case 203: WriteVoxelSize(context); break;
    case 202: WriteBoundingBox(context); break;
    case 214: WritePositions(context); break;
    case 250: WriteFloatData(context); break;
    case 251: WriteVec3Data(context); break;
    case 252: WriteLongData(context); break;
    case 253: WriteBoolData(context); break;
    case 254: WriteStringData(context); break;
    default: break;
    }
    return CStatus::OK;
}
