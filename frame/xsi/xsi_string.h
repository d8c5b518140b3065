// The host's wide string.
#pragma once

#include "xsi_types.h"

#include <string>

namespace XSI {

class CValue;

/// Wide text; GetAsciiString gives its 8-bit (UTF-8) form.
class XSI_HOST_API CString {
public:
    CString() = default;
    CString(const wchar_t* text);
    CString(const wchar_t* text, ULONG length);
    /// From 8-bit (UTF-8) text.
    explicit CString(const char* text);
    explicit CString(const std::wstring& text) : m_text(text) {}
    /// The text form of a value (numbers like C's "%g", booleans "true"/"false").
    explicit CString(const CValue& value);

    const wchar_t* GetWideString() const { return m_text.c_str(); }
    /// 8-bit text, valid while this string lives and is not changed.
    const char* GetAsciiString() const;
    ULONG Length() const { return static_cast<ULONG>(m_text.size()); }
    bool IsEmpty() const { return m_text.empty(); }
    void Clear() { m_text.clear(); }
    const std::wstring& Wide() const { return m_text; }

    CString& operator+=(const CString& other) { m_text += other.m_text; return *this; }
    CString& operator+=(const wchar_t* other) { m_text += other; return *this; }
    bool operator==(const CString& other) const { return m_text == other.m_text; }
    bool operator!=(const CString& other) const { return m_text != other.m_text; }
    bool operator<(const CString& other) const { return m_text < other.m_text; }

private:
    std::wstring m_text;
    mutable std::string m_ascii;
};

inline CString operator+(CString a, const CString& b) { a += b; return a; }
inline CString operator+(CString a, const wchar_t* b) { a += b; return a; }
inline CString operator+(const wchar_t* a, const CString& b) { CString s(a); s += b; return s; }

}  // namespace XSI
