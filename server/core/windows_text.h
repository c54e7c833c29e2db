// Text at the edge of the Windows API: our UTF-8 strings to and from the
// UTF-16 the wide functions take, and the system's text for an error code.
// Compiled on Windows only.
#pragma once

#include <string>
#include <string_view>

namespace vinu::windows {

// Invalid UTF-8 becomes U+FFFD; such a name then simply does not exist.
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// The system's text for an error code, without the line end; the common file
// errors in the words of the C library on Linux ("No such file or directory").
std::string ErrorText(unsigned long code);

}  // namespace vinu::windows
