#include "core/json.h"
#include "tools/keygen/invite.h"

namespace vinu::keygen {

Result<LocalTrust> ParseTrustRecord(std::string_view text) {
  const Error invalid("invalid TLS trust file");
  // One object and nothing after it; members other than the two are ignored
  // so that a newer record with more members still reads.
  auto object = json::ParseObject(text, {.mode = json::Mode::Strict});
  if (!object) return Fail(invalid);
  LocalTrust trust;
  json::ObjectReader reader(*object, json::Mode::Lenient);
  reader.Field("tls_ca", trust.CA).Field("tls_pin", trust.Pin);
  if (!reader.Finish()) return Fail(invalid);
  if (trust.CA.empty() == trust.Pin.empty()) return Fail(invalid);
  return trust;
}

}  // namespace vinu::keygen
