// The evaluation context of an ICE node instance, its typed data arrays, index sets and geometry.
#pragma once

#include "xsi_application.h"

namespace XSI {

/// The host's handle on one port's data (or on one sub-array of a 2D array) during an evaluation.
struct CDataArrayHandle {
    void* host = nullptr;   // the host's array object
    void* data = nullptr;   // first element of fixed-size types, else null
    ULONG count = 0;        // element count
    bool constant = false;  // one value standing for every element
    bool writable = false;
};

class XSI_HOST_API ICENodeContext : public Context {
public:
    explicit ICENodeContext(const CRef& ref) : Context(ref) {}

    ULONG GetEvaluatedOutputPortID() const;
    /// The data type, structure and context the port is resolved to.
    CStatus GetPortInfo(ULONG portID, ULONG& dataType, ULONG& structure, ULONG& context) const;

    /// An input array; a port of another type, or an unconnected custom-type port, gives an empty array.
    CStatus AcquireInputDataArray(CDataArrayHandle& array, ULONG portID, ULONG instance, ULONG dataType,
                                  ULONG structure) const;
    /// The array of the output port being evaluated.
    CStatus AcquireOutputDataArray(CDataArrayHandle& array, ULONG dataType, ULONG structure);
    /// An input array of array structure; its sub-arrays are reached with GetSubArray.
    CStatus AcquireInputDataArray2D(CDataArrayHandle& array, ULONG portID, ULONG instance, ULONG dataType) const;
    /// The array of the output port being evaluated, of array structure.
    CStatus AcquireOutputDataArray2D(CDataArrayHandle& array, ULONG dataType);
    CStatus ReleaseDataArray(CDataArrayHandle& array) const;
    /// Copies an input port's data, element for element, to the output port being evaluated.
    CStatus CopyFromInputDataArray(ULONG dataType, ULONG inputPortID, ULONG instance);

    CStatus GetCustomTypeData(const CDataArrayHandle& array, ULONG index, const void*& data, ULONG& size) const;
    CStatus ResizeCustomTypeData(CDataArrayHandle& array, ULONG index, ULONG size, void*& data);
    /// Wide characters with a count and no terminator.
    CStatus GetStringData(const CDataArrayHandle& array, ULONG index, const wchar_t*& data, ULONG& count) const;
    CStatus SetStringData(CDataArrayHandle& array, ULONG index, const wchar_t* data, ULONG count);
    /// Element subIndex of sub-array index of a two-dimensional string array.
    CStatus GetStringData2D(const CDataArrayHandle& array, ULONG index, ULONG subIndex, const wchar_t*& data,
                            ULONG& count) const;
    CStatus SetStringData2D(CDataArrayHandle& array, ULONG index, ULONG subIndex, const wchar_t* data, ULONG count);
    CStatus GetSubArray(const CDataArrayHandle& array, ULONG index, CDataArrayHandle& subArray) const;
    CStatus ResizeSubArray(CDataArrayHandle& array, ULONG index, ULONG count, CDataArrayHandle& subArray);

    /// The elements of the port's context to evaluate: with threading model 1, first 0 and all of them.
    CStatus AcquireIndexSetFromPort(ULONG portID, ULONG instance, ULONG& first, ULONG& count) const;
};

template <class T> struct DataTypeOf;
template <> struct DataTypeOf<bool> { static constexpr ULONG value = siICENodeDataBool; };
template <> struct DataTypeOf<LONG> { static constexpr ULONG value = siICENodeDataLong; };
template <> struct DataTypeOf<float> { static constexpr ULONG value = siICENodeDataFloat; };
template <> struct DataTypeOf<MATH::CVector3f> { static constexpr ULONG value = siICENodeDataVector3; };
template <> struct DataTypeOf<MATH::CVector4f> { static constexpr ULONG value = siICENodeDataVector4; };
template <> struct DataTypeOf<MATH::CMatrix3f> { static constexpr ULONG value = siICENodeDataMatrix33; };
template <> struct DataTypeOf<MATH::CMatrix4f> { static constexpr ULONG value = siICENodeDataMatrix44; };

/// Elements of a fixed-size type; reading past the end (or an empty array) gives a zero value.
template <class T>
class CDataArray {
public:
    /// Input array of a port.
    CDataArray(const ICENodeContext& context, ULONG portID, ULONG instance = 0) {
        context.AcquireInputDataArray(m_array, portID, instance, DataTypeOf<T>::value, siICENodeStructureSingle);
    }
    /// Array of the output port being evaluated.
    explicit CDataArray(ICENodeContext& context) {
        context.AcquireOutputDataArray(m_array, DataTypeOf<T>::value, siICENodeStructureSingle);
    }
    ULONG GetCount() const { return m_array.count; }
    bool IsConstant() const { return m_array.constant; }
    const T& operator[](ULONG i) const {
        static const T zero{};
        if (m_array.count == 0 || !m_array.data) return zero;
        if (m_array.constant) i = 0;
        return i < m_array.count ? static_cast<const T*>(m_array.data)[i] : zero;
    }
    T& operator[](ULONG i) {
        static T scratch{};
        // An input array is read through a copy, so reading a temporary array works as on a const one.
        if (!m_array.writable) return scratch = static_cast<const CDataArray&>(*this)[i];
        if (i >= m_array.count) return scratch = T{};
        return static_cast<T*>(m_array.data)[i];
    }
    const CDataArrayHandle& Handle() const { return m_array; }

private:
    CDataArrayHandle m_array;
};

using CDataArrayBool = CDataArray<bool>;
using CDataArrayLong = CDataArray<LONG>;
using CDataArrayFloat = CDataArray<float>;
using CDataArrayVector3f = CDataArray<MATH::CVector3f>;
using CDataArrayVector4f = CDataArray<MATH::CVector4f>;
using CDataArrayMatrix3f = CDataArray<MATH::CMatrix3f>;
using CDataArrayMatrix4f = CDataArray<MATH::CMatrix4f>;

/// Elements that are themselves arrays (ports of array structure).
template <class T>
class CDataArray2D {
public:
    class Accessor {
    public:
        Accessor() = default;
        explicit Accessor(const CDataArrayHandle& sub) : m_sub(sub) {}
        ULONG GetCount() const { return m_sub.count; }
        const T& operator[](ULONG i) const {
            static const T zero{};
            return (m_sub.data && i < m_sub.count) ? static_cast<const T*>(m_sub.data)[i] : zero;
        }
        T& operator[](ULONG i) {
            static T scratch{};
            if (!m_sub.writable) return scratch = static_cast<const Accessor&>(*this)[i];
            if (i >= m_sub.count) return scratch = T{};
            return static_cast<T*>(m_sub.data)[i];
        }
        /// Contiguous storage of the sub-array (null when empty).
        T* Data() const { return static_cast<T*>(m_sub.data); }

    private:
        CDataArrayHandle m_sub;
    };

    CDataArray2D(const ICENodeContext& context, ULONG portID, ULONG instance = 0) : m_context(context) {
        context.AcquireInputDataArray2D(m_array, portID, instance, DataTypeOf<T>::value);
    }
    explicit CDataArray2D(ICENodeContext& context) : m_context(context) {
        context.AcquireOutputDataArray2D(m_array, DataTypeOf<T>::value);
    }
    ULONG GetCount() const { return m_array.count; }
    bool IsConstant() const { return m_array.constant; }
    Accessor operator[](ULONG i) const {
        CDataArrayHandle sub;
        m_context.GetSubArray(m_array, m_array.constant ? 0 : i, sub);
        return Accessor(sub);
    }
    /// Resizes sub-array i of an output array and hands back its storage.
    Accessor Resize(ULONG i, ULONG count) {
        CDataArrayHandle sub;
        const_cast<ICENodeContext&>(m_context).ResizeSubArray(m_array, i, count, sub);
        return Accessor(sub);
    }

private:
    const ICENodeContext& m_context;
    CDataArrayHandle m_array;
};

using CDataArray2DBool = CDataArray2D<bool>;
using CDataArray2DLong = CDataArray2D<LONG>;
using CDataArray2DFloat = CDataArray2D<float>;
using CDataArray2DVector3f = CDataArray2D<MATH::CVector3f>;

/// String elements: wide characters with a count and no terminator.
class CDataArrayString {
public:
    CDataArrayString(const ICENodeContext& context, ULONG portID, ULONG instance = 0) : m_context(context) {
        context.AcquireInputDataArray(m_array, portID, instance, siICENodeDataString, siICENodeStructureSingle);
    }
    explicit CDataArrayString(ICENodeContext& context) : m_context(context) {
        context.AcquireOutputDataArray(m_array, siICENodeDataString, siICENodeStructureSingle);
    }
    ULONG GetCount() const { return m_array.count; }
    bool IsConstant() const { return m_array.constant; }
    void GetData(ULONG i, const wchar_t*& data, ULONG& count) const {
        m_context.GetStringData(m_array, m_array.constant ? 0 : i, data, count);
    }
    /// Element i as a host string (empty when the array has no data).
    CString GetString(ULONG i) const {
        const wchar_t* data = nullptr;
        ULONG count = 0;
        GetData(i, data, count);
        return data ? CString(data, count) : CString();
    }
    void SetData(ULONG i, const wchar_t* data, ULONG count) {
        const_cast<ICENodeContext&>(m_context).SetStringData(m_array, i, data, count);
    }

private:
    const ICENodeContext& m_context;
    CDataArrayHandle m_array;
};

/// Elements that are arrays of strings.
class CDataArray2DString {
public:
    class Accessor {
    public:
        Accessor() = default;
        Accessor(const ICENodeContext* context, const CDataArrayHandle& array, ULONG index, ULONG count)
            : m_context(context), m_array(array), m_index(index), m_count(count) {}
        ULONG GetCount() const { return m_count; }
        void GetData(ULONG j, const wchar_t*& data, ULONG& count) const {
            data = nullptr;
            count = 0;
            if (m_context) m_context->GetStringData2D(m_array, m_index, j, data, count);
        }
        /// Element j as a host string (empty when there is none).
        CString GetString(ULONG j) const {
            const wchar_t* data = nullptr;
            ULONG count = 0;
            GetData(j, data, count);
            return data ? CString(data, count) : CString();
        }
        void SetData(ULONG j, const wchar_t* data, ULONG count) {
            if (m_context) const_cast<ICENodeContext*>(m_context)->SetStringData2D(m_array, m_index, j, data, count);
        }

    private:
        const ICENodeContext* m_context = nullptr;
        CDataArrayHandle m_array;
        ULONG m_index = 0, m_count = 0;
    };

    CDataArray2DString(const ICENodeContext& context, ULONG portID, ULONG instance = 0) : m_context(context) {
        context.AcquireInputDataArray2D(m_array, portID, instance, siICENodeDataString);
    }
    explicit CDataArray2DString(ICENodeContext& context) : m_context(context) {
        context.AcquireOutputDataArray2D(m_array, siICENodeDataString);
    }
    ULONG GetCount() const { return m_array.count; }
    bool IsConstant() const { return m_array.constant; }
    Accessor operator[](ULONG i) const {
        const ULONG index = m_array.constant ? 0 : i;
        CDataArrayHandle sub;
        m_context.GetSubArray(m_array, index, sub);
        return Accessor(&m_context, m_array, index, sub.count);
    }
    /// Resizes sub-array i of an output array.
    Accessor Resize(ULONG i, ULONG count) {
        CDataArrayHandle sub;
        const_cast<ICENodeContext&>(m_context).ResizeSubArray(m_array, i, count, sub);
        return Accessor(&m_context, m_array, i, sub.count);
    }

private:
    const ICENodeContext& m_context;
    CDataArrayHandle m_array;
};

/// Custom-type elements: blocks of bytes.
class CDataArrayCustomType {
public:
    CDataArrayCustomType(const ICENodeContext& context, ULONG portID, ULONG instance = 0) : m_context(context) {
        context.AcquireInputDataArray(m_array, portID, instance, siICENodeDataCustomType,
                                      siICENodeStructureSingle);
    }
    explicit CDataArrayCustomType(ICENodeContext& context) : m_context(context) {
        context.AcquireOutputDataArray(m_array, siICENodeDataCustomType, siICENodeStructureSingle);
    }
    ULONG GetCount() const { return m_array.count; }
    /// Element i's bytes; no data gives a null pointer and size 0.
    void GetData(ULONG i, const void*& data, ULONG& size) const {
        data = nullptr;
        size = 0;
        m_context.GetCustomTypeData(m_array, m_array.constant ? 0 : i, data, size);
    }
    /// Resizes element i to size bytes and hands back its storage.
    void* Resize(ULONG i, ULONG size) {
        void* data = nullptr;
        const_cast<ICENodeContext&>(m_context).ResizeCustomTypeData(m_array, i, size, data);
        return data;
    }
    const CDataArrayHandle& Handle() const { return m_array; }

private:
    const ICENodeContext& m_context;
    CDataArrayHandle m_array;
};

/// The elements an evaluation covers.
class CIndexSet {
public:
    class Iterator {
    public:
        Iterator(ULONG first, ULONG count) : m_index(first), m_end(first + count) {}
        bool HasNext() const { return m_index < m_end; }
        void Next() { ++m_index; }
        ULONG GetAbsoluteIndex() const { return m_index; }

    private:
        ULONG m_index, m_end;
    };

    CIndexSet(const ICENodeContext& context, ULONG portID, ULONG instance = 0) {
        context.AcquireIndexSetFromPort(portID, instance, m_first, m_count);
    }
    ULONG GetCount() const { return m_count; }
    Iterator Begin() const { return Iterator(m_first, m_count); }

private:
    ULONG m_first = 0, m_count = 0;
};

/// The geometry connected to a geometry port.
class XSI_HOST_API CICEGeometry {
public:
    CICEGeometry() = default;
    CICEGeometry(const ICENodeContext& context, ULONG portID, ULONG instance = 0);
    explicit CICEGeometry(const void* host) : m_host(host) {}

    /// siICEShapeMesh, siICEShapeGroup, or siICEShapeUnknown when nothing is connected.
    ULONG GetGeometryType() const;
    ULONG GetSubGeometryCount() const;
    CICEGeometry GetSubGeometry(ULONG index) const;
    /// Local positions, three doubles per point.
    CStatus GetPointPositions(CDoubleArray& positions) const;
    /// Three point indices per triangle.
    CStatus GetTrianglePointIndices(CLongArray& indices) const;
    /// The global matrix (row vectors, translation in row 3).
    CStatus GetTransformation(MATH::CMatrix4f& matrix) const;

private:
    const void* m_host = nullptr;
};

}  // namespace XSI
