// The host's variant value and its plain arrays.
#pragma once

#include "xsi_math.h"
#include "xsi_string.h"

#include <memory>
#include <vector>

namespace XSI {

class CValueArray;

/// A variant: empty, boolean, 32/64-bit integer, float, double, string, pointer, 3D vector or array.
class XSI_HOST_API CValue {
public:
    enum DataType { siEmpty = 0, siInt4 = 3, siFloat = 4, siDouble = 5, siString = 8, siBool = 11,
                    siInt8 = 20, siPtr = 21, siVector3f = 30, siArray = 0x2000 };

    CValue() = default;
    CValue(bool v) : m_type(siBool) { m_num.b = v; }
    CValue(int32_t v) : m_type(siInt4) { m_num.i4 = v; }
    CValue(int64_t v) : m_type(siInt8) { m_num.i8 = v; }
    CValue(float v) : m_type(siFloat) { m_num.f = v; }
    CValue(double v) : m_type(siDouble) { m_num.d = v; }
    CValue(void* v) : m_type(siPtr) { m_num.p = v; }
    CValue(const CString& v) : m_type(siString), m_string(v) {}
    CValue(const wchar_t* v) : m_type(siString), m_string(v) {}
    CValue(const MATH::CVector3f& v) : m_type(siVector3f), m_vector(v) {}
    CValue(const CValueArray& v);

    DataType GetType() const { return m_type; }
    bool IsEmpty() const { return m_type == siEmpty; }
    /// Numbers like C's "%g", booleans "true"/"false", strings as they are, empty as "".
    CString GetAsText() const;

    // Conversions; a number converts to any number type, anything else gives a zero value.
    explicit operator bool() const;
    explicit operator int32_t() const;
    explicit operator int64_t() const;
    explicit operator float() const;
    explicit operator double() const;
    explicit operator void*() const { return m_type == siPtr ? m_num.p : nullptr; }
    explicit operator CString() const { return m_type == siString ? m_string : GetAsText(); }
    explicit operator MATH::CVector3f() const { return m_type == siVector3f ? m_vector : MATH::CVector3f(); }
    explicit operator CValueArray() const;

    /// Equal when both hold the same type and the same value (floats exactly; NaN never equals).
    bool operator==(const CValue& other) const;
    bool operator!=(const CValue& other) const { return !(*this == other); }

private:
    DataType m_type = siEmpty;
    union {
        bool b;
        int32_t i4;
        int64_t i8;
        float f;
        double d;
        void* p;
    } m_num{};
    CString m_string;
    MATH::CVector3f m_vector;
    std::shared_ptr<CValueArray> m_array;
};

/// A growable array of plain values, shared shape of the host's typed arrays.
template <class T>
class CPlainArray {
public:
    CPlainArray() = default;
    explicit CPlainArray(LONG count) : m_items(count > 0 ? count : 0) {}
    LONG GetCount() const { return static_cast<LONG>(m_items.size()); }
    void Resize(LONG count) { m_items.resize(count > 0 ? count : 0); }
    void Clear() { m_items.clear(); }
    void Add(const T& item) { m_items.push_back(item); }
    T& operator[](LONG i) { return m_items[i]; }
    const T& operator[](LONG i) const { return m_items[i]; }
    const T* GetArray() const { return m_items.data(); }
    T* GetArray() { return m_items.data(); }
    bool operator==(const CPlainArray& other) const { return m_items == other.m_items; }
    bool operator!=(const CPlainArray& other) const { return m_items != other.m_items; }

private:
    std::vector<T> m_items;
};

class CDoubleArray : public CPlainArray<double> { using CPlainArray::CPlainArray; };
class CLongArray : public CPlainArray<LONG> { using CPlainArray::CPlainArray; };
class CStringArray : public CPlainArray<CString> { using CPlainArray::CPlainArray; };
class CValueArray : public CPlainArray<CValue> { using CPlainArray::CPlainArray; };

}  // namespace XSI
