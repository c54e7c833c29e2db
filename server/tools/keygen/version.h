// The "-version" probe. It is honoured only as the very first argument, before
// any option is parsed; anywhere else it is an undefined option.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace vinu::keygen {

bool wantVersion(std::span<const std::string> args);
// "vinu-keygen <version> commit=<commit> built=<build time>\n".
void printVersion(std::ostream& out);

}  // namespace vinu::keygen
