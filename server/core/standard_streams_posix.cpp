#include "core/standard_streams.h"

namespace vinu {

void UseBinaryStandardStreams() {}

}  // namespace vinu
