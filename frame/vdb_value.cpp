/*
 * Reads ports whose data type is known only at run time. The type the host reports becomes a value
 * code, the code picks which typed host array a variant holds, and visiting that variant turns an
 * element into a host value. The ToGridValue specialisations then convert such a value to what a
 * grid stores. The code passed in must match the port's resolved type, since the host gives an
 * empty array on a mismatch.
 */
#include "vdb_value.h"

#include "node_frame.h"

#include <type_traits>

namespace halvarn {

VDBValueType GetVDBValueType(const ICENodeContext& context, ULONG portID) {
    ULONG dataType = 0, structure = 0, portContext = 0;
    context.GetPortInfo(portID, dataType, structure, portContext);
    switch (dataType) {
    case port::Float: return VDBValueFloat;
    case port::Bool: return VDBValueBool;
    case port::Vector3: return VDBValueVector3;
    case port::String: return VDBValueString;
    case port::Integer: return VDBValueInteger;
    default: return VDBValueNone;
    }
}

CValue ReadValue(const ICENodeContext& context, ULONG portID, VDBValueType valueType) {
    // The temporary acquires the port's array just for this read, so reading many elements is
    // cheaper through one ValueElements.
    return ValueElements(context, portID, valueType)[0];
}

namespace {

/// Emplaces the array of the code's data type; nothing for VDBValueNone.
template <class Float, class Bool, class Vector3, class String, class Integer, class Variant>
void AcquireArray(Variant& array, const ICENodeContext& context, ULONG portID, VDBValueType valueType) {
    // Callers pass their array types in the order of the template parameters. Construction is in
    // place because the string and 2D arrays hold a reference to the context and so cannot be
    // assigned; the context must outlive them. VDBValueNone leaves the variant at std::monostate.
    switch (valueType) {
    case VDBValueFloat: array.template emplace<Float>(context, portID); break;
    case VDBValueBool: array.template emplace<Bool>(context, portID); break;
    case VDBValueVector3: array.template emplace<Vector3>(context, portID); break;
    case VDBValueString: array.template emplace<String>(context, portID); break;
    case VDBValueInteger: array.template emplace<Integer>(context, portID); break;
    case VDBValueNone: break;
    }
}

/// Element j of an array (or of a sub-array's accessor) as a host value.
template <class Array>
CValue ElementValue(const Array& array, ULONG j) {
    const auto& element = array[j];
    using Element = std::decay_t<decltype(element)>;
    if constexpr (std::is_same_v<Element, LONG>)
        return CValue(static_cast<int32_t>(element));
    else
        return CValue(element);
}
// String arrays have no element operator, so these overloads, preferred to the template on an
// exact match, go through GetString.
CValue ElementValue(const CDataArrayString& array, ULONG j) { return CValue(array.GetString(j)); }
CValue ElementValue(const CDataArray2DString::Accessor& array, ULONG j) { return CValue(array.GetString(j)); }

}  // namespace

ValueElements::ValueElements(const ICENodeContext& context, ULONG portID, VDBValueType valueType) {
    AcquireArray<CDataArrayFloat, CDataArrayBool, CDataArrayVector3f, CDataArrayString, CDataArrayLong>(
        m_array, context, portID, valueType);
}

CValue ValueElements::operator[](ULONG k) const {
    return std::visit(
        [k](const auto& array) {
            // Must be a compile-time test: std::monostate has no elements, so the other branch
            // would not compile for it.
            if constexpr (std::is_same_v<std::decay_t<decltype(array)>, std::monostate>)
                return CValue();
            else
                return ElementValue(array, k);
        },
        m_array);
}

ValueSubArrays::ValueSubArrays(const ICENodeContext& context, ULONG portID, VDBValueType valueType) {
    AcquireArray<CDataArray2DFloat, CDataArray2DBool, CDataArray2DVector3f, CDataArray2DString, CDataArray2DLong>(
        m_array, context, portID, valueType);
}

ULONG ValueSubArrays::GetCount(ULONG k) const {
    return std::visit(
        [k](const auto& array) -> ULONG {
            if constexpr (std::is_same_v<std::decay_t<decltype(array)>, std::monostate>)
                return 0;
            else
                return array[k].GetCount();
        },
        m_array);
}

CValue ValueSubArrays::At(ULONG k, ULONG j) const {
    return std::visit(
        [k, j](const auto& array) {
            if constexpr (std::is_same_v<std::decay_t<decltype(array)>, std::monostate>)
                return CValue();
            else
                return ElementValue(array[k], j);
        },
        m_array);
}

template <> float ToGridValue<float>(const CValue& value) { return static_cast<float>(value); }

template <> bool ToGridValue<bool>(const CValue& value) { return static_cast<bool>(value); }

template <> int32_t ToGridValue<int32_t>(const CValue& value) { return static_cast<int32_t>(value); }

template <> openvdb::Vec3s ToGridValue<openvdb::Vec3s>(const CValue& value) {
    const MATH::CVector3f vector = static_cast<MATH::CVector3f>(value);
    return openvdb::Vec3s(vector.GetX(), vector.GetY(), vector.GetZ());
}

template <> std::string ToGridValue<std::string>(const CValue& value) {
    // The std::string is complete before the temporary host string is destroyed at the end of this
    // statement.
    return static_cast<CString>(value).GetAsciiString();
}

}  // namespace halvarn
