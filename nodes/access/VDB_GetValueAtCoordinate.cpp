// Value sampling node: grid values, and a float grid's gradient direction, at ICE positions in
// world space (trilinear) or index space (the voxel the position truncates to).
#include "node_frame.h"
#include "grid_types.h"
#include "access/positions.h"

#include <openvdb/tools/Interpolation.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"GETVALAT");

/// A grid's values at ICE positions, all lookups through one value accessor.
template <class GridT>
class PositionSampler {
public:
    using ValueT = typename GridT::ValueType;

    PositionSampler(const GridT& grid, bool indexSpace)
        : m_accessor(grid.tree()), m_transform(grid.transform()), m_background(grid.background()),
          m_step(static_cast<float>(grid.voxelSize().x())), m_indexSpace(indexSpace) {}

    /// Index space: the value of the voxel the position truncates to. World space: the trilinear
    /// sample at the position; a string is read from the voxel its index position truncates to.
    ValueT Value(const MATH::CVector3f& p) const {
        if (m_indexSpace) return Voxel(openvdb::Vec3d(p.GetX(), p.GetY(), p.GetZ()));
        if constexpr (std::is_same_v<ValueT, std::string>)
            return Voxel(m_transform.worldToIndex(openvdb::Vec3d(p.GetX(), p.GetY(), p.GetZ())));
        else
            return WorldSample(p.GetX(), p.GetY(), p.GetZ());
    }

    /// The field's gradient by plain central differences (one voxel to each side in index space,
    /// a step of the voxel size's x along every axis in world space), normalised when it is
    /// longer than 1e-7.
    openvdb::Vec3s Direction(const MATH::CVector3f& p) const {
        openvdb::Vec3s gradient;
        if (m_indexSpace) {
            openvdb::Coord c;
            const bool inRange = TruncatedVoxel(openvdb::Vec3d(p.GetX(), p.GetY(), p.GetZ()), c);
            for (int axis = 0; axis < 3; ++axis)
                gradient[axis] = inRange ? Neighbour(c, axis, +1) - Neighbour(c, axis, -1) : 0.f;
        } else {
            const float h = m_step, x = p.GetX(), y = p.GetY(), z = p.GetZ();
            gradient = openvdb::Vec3s(WorldSample(x + h, y, z) - WorldSample(x - h, y, z),
                                      WorldSample(x, y + h, z) - WorldSample(x, y - h, z),
                                      WorldSample(x, y, z + h) - WorldSample(x, y, z - h));
        }
        gradient.normalize(1e-7f);
        return gradient;
    }

private:
    using AccessorT = openvdb::tree::ValueAccessor3<const typename GridT::TreeType>;

    using ElementT = typename openvdb::VecTraits<ValueT>::ElementType;
    static constexpr bool kHasNaN = std::is_floating_point_v<ElementT>;

    /// The trilinear sample at a world position given in single precision.
    ValueT WorldSample(float x, float y, float z) const {
        const openvdb::Vec3d position(x, y, z);
        return Sample(position, m_transform.worldToIndex(position));
    }

    /// The voxel's value; the background where no voxel can be.
    ValueT Voxel(const openvdb::Vec3d& index) const {
        openvdb::Coord ijk;
        return TruncatedVoxel(index, ijk) ? m_accessor.getValue(ijk) : m_background;
    }

    /// The voxel one step along an axis from c; the background beyond the 32-bit range.
    ValueT Neighbour(openvdb::Coord c, int axis, int step) const {
        const int64_t moved = int64_t(c[axis]) + step;
        if (moved < INT32_MIN || moved > INT32_MAX) return m_background;
        c[axis] = static_cast<int32_t>(moved);
        return m_accessor.getValue(c);
    }

    /// The trilinear sample at the index position of a world position. The sampler floors each
    /// component to a 32-bit voxel and reads the voxel beyond it, so it is called only inside that
    /// range. Outside it a finite position reads the background, as where the tree stores nothing;
    /// a position that is not finite (its index position never is) reads NaN from a float or
    /// vector grid, as interpolation gives, and the background from any other.
    ValueT Sample(const openvdb::Vec3d& position, const openvdb::Vec3d& index) const {
        if (index[0] >= -2147483648.0 && index[0] < 2147483647.0 && index[1] >= -2147483648.0 &&
            index[1] < 2147483647.0 && index[2] >= -2147483648.0 && index[2] < 2147483647.0)
            return openvdb::tools::BoxSampler::sample(m_accessor, index);
        if constexpr (kHasNaN) {
            if (!std::isfinite(position[0]) || !std::isfinite(position[1]) || !std::isfinite(position[2]))
                return ValueT(std::numeric_limits<ElementT>::quiet_NaN());
        }
        return m_background;
    }

    const AccessorT m_accessor;
    const openvdb::math::Transform& m_transform;
    const ValueT m_background;
    const float m_step;
    const bool m_indexSpace;
};

template <class Element> struct OutputArrays;
template <> struct OutputArrays<float> { using Single = CDataArrayFloat; using Arrays = CDataArray2DFloat; };
template <> struct OutputArrays<MATH::CVector3f> {
    using Single = CDataArrayVector3f;
    using Arrays = CDataArray2DVector3f;
};
template <> struct OutputArrays<LONG> { using Single = CDataArrayLong; using Arrays = CDataArray2DLong; };
template <> struct OutputArrays<bool> { using Single = CDataArrayBool; using Arrays = CDataArray2DBool; };
template <> struct OutputArrays<std::string> { using Single = CDataArrayString; using Arrays = CDataArray2DString; };

template <class Array, class Value>
void Put(Array& array, ULONG i, const Value& value) {
    array[i] = value;
}
template <class Array>
void Put(Array& array, ULONG i, const std::string& value) {
    const CString text(value.c_str());
    array.SetData(i, text.GetWideString(), text.Length());
}

/// Writes element(position) straight from the Positions array into the output array, when both
/// hold every element of the index set (a constant Positions array does not); false otherwise.
template <class Element, class ElementAt>
bool FillDirectly(const CIndexSet& indices, const CDataArrayHandle& input, const CDataArrayHandle& output,
                  ElementAt&& element) {
    const ULONG first = indices.Begin().GetAbsoluteIndex(), end = first + indices.GetCount();
    if (input.constant || !input.data || !output.writable || !output.data || end > input.count || end > output.count)
        return false;
    const auto* positions = static_cast<const MATH::CVector3f*>(input.data);
    auto* values = static_cast<Element*>(output.data);
    for (ULONG e = first; e < end; ++e) values[e] = element(positions[e]);
    return true;
}

/// Fills the pulled output, in the structure of Positions, with element(position) for every
/// element of the index set; an empty Positions sub-array leaves its output sub-array as it is.
template <class Element, class ElementAt>
void FillOutput(ICENodeContext& context, bool arrays, ElementAt&& element) {
    const CIndexSet indices(context, 1);
    if (arrays) {
        typename OutputArrays<Element>::Arrays output(context);
        const CDataArray2DVector3f positions(context, 1);
        for (CIndexSet::Iterator it = indices.Begin(); it.HasNext(); it.Next()) {
            const ULONG e = it.GetAbsoluteIndex();
            const auto points = positions[e];
            const ULONG n = points.GetCount();
            if (n == 0) continue;
            auto values = output.Resize(e, n);
            for (ULONG j = 0; j < n; ++j) Put(values, j, element(points[j]));
        }
    } else {
        typename OutputArrays<Element>::Single output(context);
        const CDataArrayVector3f positions(context, 1);
        if constexpr (!std::is_same_v<Element, std::string>) {
            if (FillDirectly<Element>(indices, positions.Handle(), output.Handle(), element)) return;
        }
        for (CIndexSet::Iterator it = indices.Begin(); it.HasNext(); it.Next()) {
            const ULONG e = it.GetAbsoluteIndex();
            Put(output, e, element(positions[e]));
        }
    }
}

MATH::CVector3f ToVector3f(const openvdb::Vec3s& v) { return MATH::CVector3f(v.x(), v.y(), v.z()); }

/// The pull of one output: the grid type it accepts, its element type, its warning for any other
/// type, and element(sampler, position).
struct Pull {
    ICENodeContext& context;
    const openvdb::GridBase::Ptr& grid;
    bool indexSpace, arrays;

    template <class GridT, class Element, class ElementAt>
    void Fill(const wchar_t* warning, ElementAt&& element) const {
        if (!grid->isType<GridT>()) {
            LogMessage(kPrefix + warning, siWarningMsg);
            return;
        }
        RunGuarded(kPrefix, siErrorMsg, [&] {
            const typename GridT::Ptr typed = openvdb::gridPtrCast<GridT>(grid);
            const PositionSampler<GridT> sampler(*typed, indexSpace);
            FillOutput<Element>(context, arrays, [&](const MATH::CVector3f& p) { return element(sampler, p); });
        });
    }
};

}  // namespace

CStatus VDB_GetValueAtCoordinate_Register(PluginRegistrar& registrar) {
    const auto output = [](ULONG id, const wchar_t* name, ULONG dataType) {
        return PortRow{PortRow::Output, id, name, name, dataType, port::SingleOrArray, port::AnyContext,
                       CValue(), CValue(), CValue(), port::None, port::StructureConstraint, port::ContextConstraint};
    };
    const std::vector<PortRow> ports = {
        GridInputRow(0, L"VDBGrid", L"VDBGrid"),
        PositionsRow(),
        InputRow(2, L"IndexSpace", L"IndexSpace", port::Bool, CValue(false)),
        output(250, L"FloatData", port::Float),
        output(251, L"Vec3Data", port::Vector3),
        output(252, L"LongData", port::Integer),
        output(253, L"BoolData", port::Bool),
        output(254, L"StringData", port::String),
        output(255, L"SDFVector", port::Vector3),
        output(256, L"SDFDirectionNorm", port::Vector3),
    };
    return DefineNode(registrar, L"VDB_GetValueAtCoordinate", L"VDB Get Value At Coordinate", ports);
}

XSIPLUGINCALLBACK CStatus VDB_GetValueAtCoordinate_Evaluate(ICENodeContext& context) {
    const ULONG portID = context.GetEvaluatedOutputPortID();
    if (portID < 250 || portID > 256) return CStatus::OK;
    const bool indexSpace = ReadBool(context, 2);
    const VDBGridCache* input = PeekInputGridCache(context, 0);
    if (!input) {
        LogMessage(kPrefix + L"Empty grid on input", siInfoMsg);
        return CStatus::OK;
    }
    ULONG dataType = 0, structure = 0, portContext = 0;
    context.GetPortInfo(1, dataType, structure, portContext);
    const openvdb::GridBase::Ptr grid = input->grid;  // held for the time of the pull
    const Pull pull{context, grid, indexSpace, structure == port::Array};
    // The two gradient warnings of the single form carry a second blank.
    const bool single = !pull.arrays;

    switch (portID) {
    case 250:
        pull.Fill<openvdb::FloatGrid, float>(L"Trying to get non-float grid value on float outport!",
                                             [](const auto& sampler, const auto& p) { return sampler.Value(p); });
        break;
    case 251:
        pull.Fill<openvdb::Vec3SGrid, MATH::CVector3f>(
            L"Trying to get non-vec3s grid value on vec3s outport!",
            [](const auto& sampler, const auto& p) { return ToVector3f(sampler.Value(p)); });
        break;
    case 252:
        pull.Fill<openvdb::Int32Grid, LONG>(L"Trying to get non-int32 grid value on int32 outport!",
                                            [](const auto& sampler, const auto& p) { return sampler.Value(p); });
        break;
    case 253:
        pull.Fill<openvdb::BoolGrid, bool>(L"Trying to get non-bool grid value on bool outport!",
                                           [](const auto& sampler, const auto& p) { return sampler.Value(p); });
        break;
    case 254:
        pull.Fill<StringGrid, std::string>(L"Trying to get non-string grid value on string outport!",
                                           [](const auto& sampler, const auto& p) { return sampler.Value(p); });
        break;
    case 255:
        pull.Fill<openvdb::FloatGrid, MATH::CVector3f>(
            single ? L" Trying to get non-float grid SDF vector!" : L"Trying to get non-float grid SDF vector!",
            [](const auto& sampler, const auto& p) { return ToVector3f(sampler.Direction(p) * -sampler.Value(p)); });
        break;
    case 256:
        pull.Fill<openvdb::FloatGrid, MATH::CVector3f>(
            single ? L" Trying to get non-float grid SDF direction!" : L"Trying to get non-float grid SDF direction!",
            [](const auto& sampler, const auto& p) { return ToVector3f(sampler.Direction(p)); });
        break;
    }
    return CStatus::OK;
}
