// Index read-out node: values of a float or double grid at integer index coordinates. The
// plug-in carries the node but does not register it at load.
#include "node_frame.h"

#include <openvdb/openvdb.h>

#include <type_traits>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"GETVALATPOS");

using AcceptedGrids = openvdb::TypeList<openvdb::FloatGrid, openvdb::DoubleGrid>;

/// Output element e = the value at (X[e], Y[e], Z[e]) for every element of the index set.
template <class Accessor>
void ReadSingles(ICENodeContext& context, const Accessor& accessor, CDataArrayFloat& output) {
    const CDataArrayLong x(context, 1), y(context, 2), z(context, 3);
    const CIndexSet indices(context, 1);
    for (CIndexSet::Iterator it = indices.Begin(); it.HasNext(); it.Next()) {
        const ULONG e = it.GetAbsoluteIndex();
        output[e] = static_cast<float>(accessor.getValue(openvdb::Coord(x[e], y[e], z[e])));
    }
}

/// Output sub-array e gets the values at the coordinates of sub-arrays e of X, Y and Z, when the
/// three have one size that is not 0; else it is not touched.
template <class Accessor>
void ReadArrays(ICENodeContext& context, const Accessor& accessor, CDataArray2DFloat& output) {
    const CDataArray2DLong x(context, 1), y(context, 2), z(context, 3);
    const CIndexSet indices(context, 1);
    for (CIndexSet::Iterator it = indices.Begin(); it.HasNext(); it.Next()) {
        const ULONG e = it.GetAbsoluteIndex();
        const auto xs = x[e], ys = y[e], zs = z[e];
        const ULONG n = xs.GetCount();
        if (n == 0 || ys.GetCount() != n || zs.GetCount() != n) continue;
        auto values = output.Resize(e, n);
        for (ULONG i = 0; i < n; ++i)
            values[i] = static_cast<float>(accessor.getValue(openvdb::Coord(xs[i], ys[i], zs[i])));
    }
}

/// Reads through one value accessor on the grid's tree; nothing for a grid of another type.
template <class Output, class Read>
void ReadValues(ICENodeContext& context, const openvdb::GridBase& grid, Read&& read) {
    Output output(context);
    RunGuarded(kPrefix, siErrorMsg, [&] {
        grid.apply<AcceptedGrids>([&](const auto& typed) {
            using TreeT = typename std::decay_t<decltype(typed)>::TreeType;
            const openvdb::tree::ValueAccessor3<const TreeT> accessor(typed.tree());
            read(context, accessor, output);
        });
    });
}

bool IsArray(const ICENodeContext& context, ULONG portID) {
    ULONG dataType = 0, structure = 0, portContext = 0;
    context.GetPortInfo(portID, dataType, structure, portContext);
    return structure == port::Array;
}

}  // namespace

XSIPLUGINCALLBACK CStatus VDB_GetValueAtIndex_Register(PluginRegistrar& registrar) {
    const auto coordinate = [](ULONG id, const wchar_t* name) {
        PortRow row = InputRow(id, name, name, port::Integer);
        row.structure = port::SingleOrArray;
        row.structureConstraint = port::StructureConstraint;
        row.contextConstraint = port::ContextConstraint;
        return row;
    };
    PortRow output{PortRow::Output, 250, L"FloatData", L"FloatData", port::Float, port::SingleOrArray};
    output.structureConstraint = port::StructureConstraint;
    output.contextConstraint = port::ContextConstraint;
    const std::vector<PortRow> ports = {
        GridInputRow(0, L"VDBGrid", L"VDBGrid"),
        coordinate(1, L"X"),
        coordinate(2, L"Y"),
        coordinate(3, L"Z"),
        output,
    };
    return DefineNode(registrar, L"VDB_GetValueAtIndex", L"VDB Get Value At Index", ports);
}

XSIPLUGINCALLBACK CStatus VDB_GetValueAtIndex_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 250) return CStatus::OK;
    const VDBGridCache* input = PeekInputGridCache(context, 0);
    if (!input) {
        LogMessage(kPrefix + L"Empty levelset grid on input", siInfoMsg);
        return CStatus::OK;
    }
    const openvdb::GridBase::ConstPtr grid = input->grid;  // held for the time of the call
    const int arrays = int(IsArray(context, 1)) + int(IsArray(context, 2)) + int(IsArray(context, 3));
    if (arrays == 0)
        ReadValues<CDataArrayFloat>(context, *grid, [](auto&... args) { ReadSingles(args...); });
    else if (arrays == 3)
        ReadValues<CDataArray2DFloat>(context, *grid, [](auto&... args) { ReadArrays(args...); });
    return CStatus::OK;
}
