// The certificate manager with the real ACME client against pebble: what
// -certificate-renew does, with the policy opened to a local authority.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/crypto.h"
#include "home/certificates/acme_manager.h"
#include "home/certificates/pebble_fixture_test_util.h"

namespace vinu::home::certificates {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AcmeRenewal, ManagerObtainsABundleThroughPebbleAndKeepsItsAccountKey) {
  testutil::pebbleServer pebble;
  ASSERT_EQ(pebble.startError(), "");
  vinu::testutil::TempDir tmp;
  Config cfg{.Email = "operator@vinu-home.example",
             .Directory = pebble.directoryUrl(),
             .AcceptTerms = true,
             .HTTPPort = pebble.httpPort};
  auto m = New("127.0.0.1", tmp / "data", tmp / "tls.bundle.pem", cfg);
  m->policy.validate = [](const Config&) { return Result<void>{}; };
  m->policy.certifiableIp = [](std::string_view ip) { return ip == "127.0.0.1"; };
  m->policy.authorityRoots = pebble.roots();

  ASSERT_FALSE(m->Load());
  auto renewed = m->Renew(false);
  ASSERT_TRUE(renewed) << renewed.error().text() << "\n" << pebble.output();
  auto loaded = m->Load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE((*loaded)->LeafCoversIp("127.0.0.1"));
  const auto validity = (*loaded)->LeafValidity();
  EXPECT_EQ(validity.notAfter - validity.notBefore, testutil::pebbleServer::kValiditySeconds - 1);

  const std::string keyPath = tmp / "data/acme/account.key";
  const std::string accountKey = readAll(keyPath);
  EXPECT_TRUE(crypto::EcdsaP256Key::FromPem(accountKey));
  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Not due: nothing is asked of the authority and the bundle stays.
  const std::string bundle = readAll(tmp / "tls.bundle.pem");
  ASSERT_TRUE(m->Renew(false));
  EXPECT_EQ(readAll(tmp / "tls.bundle.pem"), bundle);
  // Forced: a new certificate with the same account key.
  auto forced = m->Renew(true);
  ASSERT_TRUE(forced) << forced.error().text();
  EXPECT_NE(readAll(tmp / "tls.bundle.pem"), bundle);
  EXPECT_EQ(readAll(keyPath), accountKey);
  EXPECT_TRUE(m->Load());
}

}  // namespace
}  // namespace vinu::home::certificates
