// The host's wide string and its UTF-8 form.
#include <xsi/xsi_string.h>
#include <xsi/xsi_value.h>

namespace XSI {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Surrogates, 0xD800 to 0xDFFF, are not characters on their own, and Unicode ends at 0x10FFFF.
bool IsScalarValue(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

/// Decodes UTF-8; a malformed sequence becomes one replacement character.
std::wstring DecodeUtf8(const char* text) {
    std::wstring decoded;
    if (!text) return decoded;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    while (*bytes) {
        const unsigned char lead = *bytes++;
        int continuation = 0;
        // The smallest value that needs a sequence of this length. It serves to reject overlong
        // forms: the bytes C0 80 decode to 0, which is below 0x80, and give a replacement
        // character.
        char32_t c = 0, smallest = 0;
        if (lead < 0x80) {
            decoded += static_cast<wchar_t>(lead);
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            continuation = 1, c = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            continuation = 2, c = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            continuation = 3, c = lead & 0x07, smallest = 0x10000;
        } else {
            // A stray continuation byte or an invalid lead byte is replaced on its own, and
            // decoding goes on with the next byte.
            decoded += static_cast<wchar_t>(kReplacement);
            continue;
        }
        bool complete = true;
        for (int i = 0; i < continuation; ++i) {
            // The byte that breaks a sequence is not consumed but read again as a new lead, so C3
            // 41 gives a replacement character followed by "A".
            if ((*bytes & 0xC0) != 0x80) {  // also stops at the terminator
                complete = false;
                break;
            }
            // Each continuation byte adds six bits. For C3 A9 the lead gives 3, and 3 shifted by
            // six plus 0x29 is 0xE9.
            c = (c << 6) | (*bytes++ & 0x3F);
        }
        decoded += static_cast<wchar_t>(complete && c >= smallest && IsScalarValue(c) ? c : kReplacement);
    }
    return decoded;
}

// Writes one to four bytes depending on the size of the value. For 0x20AC the three-byte branch
// gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
    if (!IsScalarValue(c)) c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

// A null pointer becomes an empty string, as in the constructors below.
CString::CString(const wchar_t* text) : m_text(text ? text : L"") {}

CString::CString(const wchar_t* text, ULONG length) : m_text(text ? std::wstring(text, length) : std::wstring()) {}

CString::CString(const char* text) : m_text(DecodeUtf8(text)) {}

CString::CString(const CValue& value) : m_text(value.GetAsText().Wide()) {}

// Returns UTF-8, not just ASCII. The bytes live in a buffer of this string that each call
// rebuilds, so the pointer is valid until the next call on the same object or its end. Copy the
// text if it is needed longer.
const char* CString::GetAsciiString() const {
    m_ascii.clear();
    m_ascii.reserve(m_text.size());
    for (wchar_t c : m_text) AppendUtf8(m_ascii, static_cast<char32_t>(c));
    return m_ascii.c_str();
}

}  // namespace XSI
