// The host's status value.
#include <xsi/xsi_string.h>
#include <xsi/xsi_types.h>

#include <cstdio>

namespace XSI {

// Despite its name this does not stop the program: a failure is printed to stderr and execution
// continues.
void CStatus::AssertSucceeded(const CString& message) const {
    if (Succeeded()) return;
    std::fprintf(stderr, "halvarn-host: a host call failed with status 0x%08X%s%s\n", static_cast<unsigned>(m_code),
                 message.IsEmpty() ? "" : ": ", message.GetAsciiString());
}

}  // namespace XSI
