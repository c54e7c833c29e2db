#include "home/certificates/acme_client.h"

namespace vinu::home::certificates::acme {

// Never pretends to issue: renewal reports this as its failure.
Result<issuedCertificate> Obtain(const options&) { return Fail("the ACME client is not available in this build"); }

}  // namespace vinu::home::certificates::acme
