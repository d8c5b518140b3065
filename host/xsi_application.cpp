// The application object (the log) and the host's path and token helpers.
#include "host/runtime_impl.h"

#include <cmath>
#include <cstdio>

namespace XSI {
namespace {

/// The value of a bracketed token, or false when the host knows no such token.
bool TokenValue(const std::wstring& token, const CTime& time, const CStringArray& extraTokens,
                const CStringArray& extraValues, std::wstring& value) {
    // The caller's extra tokens are searched before the built-in ones, so an extra named "Frame"
    // replaces the host's own. The first match wins. Names and values pair up by index, and the
    // loop ends with the shorter of the two arrays.
    for (LONG i = 0; i < extraTokens.GetCount() && i < extraValues.GetCount(); ++i) {
        const std::wstring& extra = extraTokens[i].Wide();
        // An extra token may be listed bare or with its brackets: for the token Frame, both
        // "Frame" and "[Frame]" match.
        if (extra == token || extra == L"[" + token + L"]") {
            value = extraValues[i].Wide();
            return true;
        }
    }
    const halvarn::host::Runtime::Impl* runtime = halvarn::host::CurrentRuntime();
    const halvarn::host::Settings settings = runtime ? runtime->settings : halvarn::host::Settings();
    if (token == L"Project Path") {
        value = CString(settings.projectPath.c_str()).Wide();
    } else if (token == L"Scene") {
        value = CString(settings.scene.c_str()).Wide();
    } else if (token == L"Frame") {
        // A time that is not the current one overrides the frame in the settings. The result is
        // rounded to a whole number with halves going away from zero, so 12.5 becomes 13.
        const double frame = time.IsCurrent() ? settings.frame : time.GetTime();
        value = std::to_wstring(std::llround(frame));
    } else {
        return false;
    }
    return true;
}

}  // namespace

CStatus Application::LogMessage(const CString& text, siSeverityType severity) const {
    if (halvarn::host::Runtime::Impl* runtime = halvarn::host::CurrentRuntime()) {
        runtime->Append(severity, text.GetAsciiString());
    } else {
        std::fprintf(stderr, "%s : %s\n", halvarn::host::SeverityName(severity).c_str(), text.GetAsciiString());
    }
    return CStatus::OK;
}

CString CUtils::ResolvePath(const CString& path) { return path; }

// Copies the text from left to right and replaces each bracketed token. At frame 7, "a[Frame]b"
// gives "a", then "7", then "b".
CString CUtils::ResolveTokenString(const CString& text, const CTime& time, bool, const CStringArray& extraTokens,
                                   const CStringArray& extraValues) {
    const std::wstring& source = text.Wide();
    std::wstring resolved;
    size_t at = 0;
    while (at < source.size()) {
        const size_t close = source.find(L']', at);
        // Searching backwards from the ']' picks the innermost '[', so "[x[Frame]" at frame 7
        // becomes "[x7".
        const size_t open = close == std::wstring::npos ? std::wstring::npos : source.rfind(L'[', close);
        if (close == std::wstring::npos) {
            resolved.append(source, at, std::wstring::npos);
            break;
        }
        // A '[' before the current position belongs to text already handled. In "[Frame]]" the
        // second ']' finds only that used '[' and is copied as it is.
        if (open == std::wstring::npos || open < at) {  // a ']' without its '['
            resolved.append(source, at, close + 1 - at);
            at = close + 1;
            continue;
        }
        resolved.append(source, at, open - at);
        std::wstring value;
        if (TokenValue(source.substr(open + 1, close - open - 1), time, extraTokens, extraValues, value))
            resolved += value;
        else
            resolved.append(source, open, close - open + 1);  // unknown tokens stay as they are
        // Scanning resumes after the ']' in the source, so brackets inside a substituted value are
        // not resolved again.
        at = close + 1;
    }
    return CString(resolved);
}

CString CUtils::Slash() { return CString(L"/"); }

}  // namespace XSI
