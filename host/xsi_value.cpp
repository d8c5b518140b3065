// The host's variant value: its text form, conversions and equality.
#include <xsi/xsi_value.h>

#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <limits>

namespace XSI {
namespace {

// The attribute lets the compiler check the arguments against the format string.
CString FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

CString FormatText(const char* format, ...) {
    char buffer[128];
    va_list arguments;
    va_start(arguments, format);
    // Longer output is cut to 127 characters and still terminated, which is ample for the short
    // number formats used below.
    std::vsnprintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    return CString(buffer);
}

/// A whole number of the target type for any double: NaN gives 0, out-of-range values saturate.
template <class Integer>
Integer SaturatingCast(double value) {
    // NaN must be handled first: it fails both comparisons below, and converting it to an integer
    // is undefined.
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(std::numeric_limits<Integer>::min())) return std::numeric_limits<Integer>::min();
    // For int64_t the maximum rounds up to 2^63 as a double, so the comparison must include
    // equality; otherwise 2^63 would reach the cast and overflow. As int32_t, 3e9 gives
    // 2147483647, while 2.9 is cut to 2.
    if (value >= static_cast<double>(std::numeric_limits<Integer>::max())) return std::numeric_limits<Integer>::max();
    return static_cast<Integer>(value);
}

}  // namespace

CValue::CValue(const CValueArray& v) : m_type(siArray), m_array(std::make_shared<CValueArray>(v)) {}

// Meant for display rather than for storing numbers exactly: %g keeps six significant digits, so
// 1234567.0 becomes 1.23457e+06.
CString CValue::GetAsText() const {
    switch (m_type) {
    case siEmpty: return CString();
    case siBool: return CString(m_num.b ? L"true" : L"false");
    case siInt4: return FormatText("%" PRId32, m_num.i4);
    case siInt8: return FormatText("%" PRId64, m_num.i8);
    case siFloat: return FormatText("%g", static_cast<double>(m_num.f));
    case siDouble: return FormatText("%g", m_num.d);
    case siString: return m_string;
    case siPtr: return FormatText("%p", m_num.p);
    case siVector3f:
        return FormatText("%g %g %g", static_cast<double>(m_vector.GetX()), static_cast<double>(m_vector.GetY()),
                          static_cast<double>(m_vector.GetZ()));
    case siArray: {
        CString text;
        // A missing array gives empty text. Nested arrays are joined without brackets, so 1
        // followed by an array of 2 and 3 reads "1,2,3".
        for (LONG i = 0; m_array && i < m_array->GetCount(); ++i) {
            if (i > 0) text += L",";
            text += (*m_array)[i].GetAsText();
        }
        return text;
    }
    }
    return CString();
}

CValue::operator bool() const {
    switch (m_type) {
    case siBool: return m_num.b;
    case siInt4: return m_num.i4 != 0;
    case siInt8: return m_num.i8 != 0;
    case siFloat: return m_num.f != 0.f;
    case siDouble: return m_num.d != 0.0;
    // Types that are not numbers convert to false whatever they hold, even the string "true" or a
    // filled array.
    default: return false;
    }
}

CValue::operator int32_t() const {
    switch (m_type) {
    case siBool: return m_num.b ? 1 : 0;
    case siInt4: return m_num.i4;
    // Going through double loses nothing here: rounding only affects values beyond 2^53, and those
    // saturate for int32_t anyway.
    case siInt8: return SaturatingCast<int32_t>(static_cast<double>(m_num.i8));
    case siFloat: return SaturatingCast<int32_t>(m_num.f);
    case siDouble: return SaturatingCast<int32_t>(m_num.d);
    default: return 0;
    }
}

CValue::operator int64_t() const {
    switch (m_type) {
    case siBool: return m_num.b ? 1 : 0;
    case siInt4: return m_num.i4;
    // Returned directly, since a detour through double would change large values.
    case siInt8: return m_num.i8;
    case siFloat: return SaturatingCast<int64_t>(m_num.f);
    case siDouble: return SaturatingCast<int64_t>(m_num.d);
    default: return 0;
    }
}

CValue::operator double() const {
    switch (m_type) {
    case siBool: return m_num.b ? 1.0 : 0.0;
    case siInt4: return m_num.i4;
    // Values beyond 2^53 may be rounded, as a double cannot hold all of them.
    case siInt8: return static_cast<double>(m_num.i8);
    case siFloat: return m_num.f;
    case siDouble: return m_num.d;
    default: return 0.0;
    }
}

CValue::operator float() const {
    return m_type == siFloat ? m_num.f : static_cast<float>(static_cast<double>(*this));
}

// Returns a copy of the array. A value of another type gives an empty array, not an array with
// that one element.
CValue::operator CValueArray() const {
    return (m_type == siArray && m_array) ? *m_array : CValueArray();
}

bool CValue::operator==(const CValue& other) const {
    // No conversion takes place, so an siInt4 of 1 and an siDouble of 1.0 are unequal.
    // Floating-point values are compared exactly, and NaN differs even from itself.
    if (m_type != other.m_type) return false;
    switch (m_type) {
    case siEmpty: return true;
    case siBool: return m_num.b == other.m_num.b;
    case siInt4: return m_num.i4 == other.m_num.i4;
    case siInt8: return m_num.i8 == other.m_num.i8;
    case siFloat: return m_num.f == other.m_num.f;
    case siDouble: return m_num.d == other.m_num.d;
    case siString: return m_string == other.m_string;
    case siPtr: return m_num.p == other.m_num.p;
    case siVector3f: return m_vector == other.m_vector;
    case siArray: {
        // Two missing arrays are equal, but a missing array differs from an empty one.
        if (!m_array || !other.m_array) return !m_array && !other.m_array;
        return *m_array == *other.m_array;
    }
    }
    return false;
}

}  // namespace XSI
