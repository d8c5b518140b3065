// Ports that accept several data types: their value-type code, their value, and the grid type
// and grid value that a code stands for.
#pragma once

#include "grid_types.h"

#include <xsi/xsi.h>

#include <cstdint>
#include <string>
#include <variant>

namespace halvarn {

/// The 16-bit code of the data type a multi-type port resolved to.
enum VDBValueType : int16_t {
    VDBValueNone = -1,  // any other data type: nothing is built from it
    VDBValueFloat = 0,
    VDBValueBool = 1,
    VDBValueVector3 = 2,
    VDBValueString = 3,
    VDBValueInteger = 4,
};

/// The code of the data type the host reports for the port.
VDBValueType GetVDBValueType(const XSI::ICENodeContext& context, XSI::ULONG portID);

/// Element 0 of the port read as the code's data type (a boolean, a 32-bit integer, a float, a
/// CVector3f or a host string); empty for VDBValueNone.
XSI::CValue ReadValue(const XSI::ICENodeContext& context, XSI::ULONG portID, VDBValueType valueType);

/// The elements of a port of single structure, each read as the code's data type into a host
/// value as ReadValue reads element 0; every element is empty for VDBValueNone.
class ValueElements {
public:
    ValueElements(const XSI::ICENodeContext& context, XSI::ULONG portID, VDBValueType valueType);
    XSI::CValue operator[](XSI::ULONG k) const;

private:
    std::variant<std::monostate, XSI::CDataArrayFloat, XSI::CDataArrayBool, XSI::CDataArrayVector3f,
                 XSI::CDataArrayString, XSI::CDataArrayLong>
        m_array;
};

/// The sub-arrays of a port of array structure, their elements read as ValueElements reads them.
class ValueSubArrays {
public:
    ValueSubArrays(const XSI::ICENodeContext& context, XSI::ULONG portID, VDBValueType valueType);
    /// The element count of sub-array k.
    XSI::ULONG GetCount(XSI::ULONG k) const;
    /// Element j of sub-array k.
    XSI::CValue At(XSI::ULONG k, XSI::ULONG j) const;

private:
    std::variant<std::monostate, XSI::CDataArray2DFloat, XSI::CDataArray2DBool, XSI::CDataArray2DVector3f,
                 XSI::CDataArray2DString, XSI::CDataArray2DLong>
        m_array;
};

/// A port value as a grid value: float, bool, 32-bit integer, Vec3s, or the 8-bit text of a string.
template <class ValueT>
ValueT ToGridValue(const XSI::CValue& value);
template <> float ToGridValue<float>(const XSI::CValue& value);
template <> bool ToGridValue<bool>(const XSI::CValue& value);
template <> int32_t ToGridValue<int32_t>(const XSI::CValue& value);
template <> openvdb::Vec3s ToGridValue<openvdb::Vec3s>(const XSI::CValue& value);
template <> std::string ToGridValue<std::string>(const XSI::CValue& value);

/// Stands for a grid type in a generic lambda: `[](auto tag) { using GridT = typename decltype(tag)::Type; }`.
template <class GridT>
struct GridTypeTag {
    using Type = GridT;
};

/// Calls op with the GridTypeTag of the code's grid type (FloatGrid, BoolGrid, Vec3SGrid,
/// StringGrid, Int32Grid); returns false, without calling it, for any other code.
template <class Op>
bool ApplyValueType(VDBValueType valueType, Op&& op) {
    switch (valueType) {
    case VDBValueFloat: op(GridTypeTag<openvdb::FloatGrid>()); return true;
    case VDBValueBool: op(GridTypeTag<openvdb::BoolGrid>()); return true;
    case VDBValueVector3: op(GridTypeTag<openvdb::Vec3SGrid>()); return true;
    case VDBValueString: op(GridTypeTag<StringGrid>()); return true;
    case VDBValueInteger: op(GridTypeTag<openvdb::Int32Grid>()); return true;
    case VDBValueNone: break;
    }
    return false;
}

}  // namespace halvarn
