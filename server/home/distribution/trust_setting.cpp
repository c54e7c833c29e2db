// The release trust bundle is fixed when the program is built
// (-DVINU_RELEASE_TRUST_BUNDLE=...); an engineering build carries none.
#include "home/distribution/distribution.h"

#ifndef VINU_RELEASE_TRUST_BUNDLE
#define VINU_RELEASE_TRUST_BUNDLE ""
#endif

namespace vinu::home::distribution {

std::string_view BuildTrustBundle() { return VINU_RELEASE_TRUST_BUNDLE; }

}  // namespace vinu::home::distribution
