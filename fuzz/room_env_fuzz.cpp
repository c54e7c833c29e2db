// room.env is written by whatever made the installation: any text is refused
// or read, and a file that is read holds a consistent room: the private key's
// second half is the public key, the call access key follows from the root
// key, and the mode is LIGHT.
#include <algorithm>
#include <cstdint>

#include "core/encoding.h"
#include "fuzz_check.h"
#include "home/secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vinu;
  fuzz::WriteScratch(std::string_view(reinterpret_cast<const char*>(data), size));
  auto secrets = home::readSecrets(fuzz::ScratchFile());
  if (!secrets) return 0;
  auto pub = Base64Decode(secrets->Get("ADMIN_PUBKEY_B64"));
  auto priv = Base64Decode(secrets->Get("ADMIN_PRIVKEY_B64"));
  auto root = Base64Decode(secrets->Get("INVITE_ROOT_KEY_B64"));
  FUZZ_CHECK(pub && priv && root && pub->size() == 32 && priv->size() == 64);
  FUZZ_CHECK(std::equal(pub->begin(), pub->end(), priv->begin() + 32));
  FUZZ_CHECK(secrets->Get("CALLS_ACCESS_KEY_B64") == home::CallAccessKeyB64(AsText(*root)));
  FUZZ_CHECK(secrets->Get("SERVER_MODE") == "LIGHT");
  return 0;
}
