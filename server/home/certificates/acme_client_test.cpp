/*
 * Runs Obtain from start to finish against a local pebble ACME server, and against local listeners
 * and an HTTPS server that misbehave in chosen ways. Tests take working options from optionsFor or
 * optionsForDirectory, change what they are about, and then check either the issued chain and key
 * through OpenSSL or the error text. A test that starts pebble has to pass ASSERT_PEBBLE before it
 * uses the server. Timing bounds around some calls show which wait ended them, so they depend on
 * the time-outs set in the options.
 */
#include "home/certificates/acme_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/http/server.h"
#include "core/http/testing/harness.h"
#include "core/http/testing/test_cert.h"
#include "core/text.h"
#include "home/certificates/pebble_fixture_test_util.h"

namespace vinu::home::certificates::acme {
namespace {

using testutil::pebbleOptions;
using testutil::pebbleServer;
using vinu::testutil::anyFreePort;
using vinu::testutil::listening;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Reads blocks until the PEM reader returns null, which happens at the end of the text and also at
// a certificate that does not parse. Text without a certificate therefore gives an empty vector,
// and the order of the text is kept, leaf first for an issued chain.
std::vector<X509Ptr> certificates(const std::string& pem) {
  // The BIO reads pem in place without copying it, so pem has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::vector<X509Ptr> out;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(c, X509_free);
  return out;
}

// The result holds null when the text is not a readable private key, so callers check it before
// use.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> privateKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free};
}

// Whether the chain (leaf first) leads to root, checked by OpenSSL alone.
bool verifies(const std::vector<X509Ptr>& chain, X509* root) {
  // The store takes its own reference to root, so the caller keeps and frees its own.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), root);
  // The deleter frees only the stack. The certificates on it still belong to chain, and freeing
  // them here too would free them twice.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                       [](STACK_OF(X509)* s) { sk_X509_free(s); });
  // Starts at 1 because the leaf is handed over separately below. These certificates only help to
  // build a path; trust comes from the store alone.
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  // Reads chain[0], so the chain must not be empty.
  X509_STORE_CTX_init(ctx.get(), store.get(), chain[0].get(), untrusted.get());
  return X509_verify_cert(ctx.get()) == 1;
}

std::int64_t validitySeconds(X509* cert) {
  int days = 0, seconds = 0;
  // The difference comes in two parts, whole days and the seconds left over. One day and 3599
  // seconds, for example, gives 86400 + 3599 = 89999.
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  return std::int64_t{days} * 86400 + seconds;
}

// Options for a directory other than pebble; the responder gets a free port.
options optionsForDirectory(std::string directoryUrl, std::chrono::seconds requestTimeout) {
  // The roots stay unset here, so a server with a test certificate is refused until the test
  // supplies its root.
  options o;
  o.directoryUrl = std::move(directoryUrl);
  o.acceptTerms = true;
  o.accountKeyPem = crypto::EcdsaP256Key::Generate().PrivateKeyPkcs8Pem();
  o.ip = "127.0.0.1";
  o.responderAddress = "127.0.0.1:" + std::to_string(anyFreePort());
  o.requestTimeout = requestTimeout;
  return o;
}

// The default key is generated anew at each call, so two calls without a key act as two different
// accounts. Pass the same PEM twice to stay with one account.
options optionsFor(const pebbleServer& pebble,
                   std::string accountKeyPem = crypto::EcdsaP256Key::Generate().PrivateKeyPkcs8Pem()) {
  auto o = optionsForDirectory(pebble.directoryUrl(), std::chrono::seconds(10));
  o.contactEmail = "operator@vinu-home.example";
  o.accountKeyPem = std::move(accountKeyPem);
  // Pebble's validator connects to this port, so the responder has to listen on it. Tests that
  // want validation to fail move the responder elsewhere.
  o.responderAddress = "127.0.0.1:" + std::to_string(pebble.httpPort);
  o.orderWait = std::chrono::seconds(30);
  o.roots = pebble.roots();
  return o;
}

// A PKCS#8 PEM key of another type or curve than the account keys we use.
std::string otherKeyPem(const char* type, const char* parameter) {
  // The generator takes variadic arguments and reads them by key type: a size_t of bits for RSA, a
  // curve name for EC. A plain int would have the wrong width, hence the explicit std::size_t.
  EVP_PKEY* key = std::string_view(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})
                                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, type, parameter);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  EVP_PKEY_free(key);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied into the returned string
  // before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A macro and not a function, because a failed ASSERT returns only from the function it stands in;
// here that has to be the test itself.
#define ASSERT_PEBBLE(p) ASSERT_EQ((p).startError(), "")

TEST(AcmeObtain, FirstIssuanceGivesTheIpCertificateChainedToTheAuthoritysRoot) {
  pebbleServer pebble;
  ASSERT_PEBBLE(pebble);
  auto issued = Obtain(optionsFor(pebble));
  ASSERT_TRUE(issued) << issued.error().text() << "\n" << pebble.output();

  const auto chain = certificates(issued->chainPem);
  // A leaf and at least one issuer certificate: the server must send what links the leaf to the
  // root, since the root itself is fetched separately below.
  ASSERT_GE(chain.size(), 2u) << issued->chainPem;
  X509* leaf = chain[0].get();
  EXPECT_EQ(X509_check_ip_asc(leaf, "127.0.0.1", 0), 1);
  // The neighbouring address must not match, which shows that the certificate is not valid for
  // more than was asked.
  EXPECT_EQ(X509_check_ip_asc(leaf, "127.0.0.2", 0), 0);
  // notAfter is the last second of validity, so it lies one second short of
  // the whole period after notBefore.
  EXPECT_EQ(validitySeconds(leaf) + 1, pebbleServer::kValiditySeconds);

  const auto roots = certificates(pebble.issuingRootPem());
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_TRUE(verifies(chain, roots[0].get()));
  // The same chain does not verify against an unrelated root.
  const auto stranger = certificates(http::testing::MakeSelfSigned({"localhost"}, {"127.0.0.1"}).certPem);
  // Guards against a verification helper that would accept anything.
  EXPECT_FALSE(verifies(chain, stranger[0].get()));

  auto key = privateKey(issued->keyPem);
  ASSERT_TRUE(key);
  // Compares the public halves, so it proves that the returned key belongs to this leaf and not
  // merely that it is a key.
  EXPECT_EQ(X509_check_private_key(leaf, key.get()), 1);
  EXPECT_TRUE(crypto::EcdsaP256Key::FromPem(issued->keyPem)) << "certificate key is ECDSA P-256";
  EXPECT_NE(issued->accountUrl, "");
  // The responder is gone once the issuance is over.
  EXPECT_FALSE(listening(pebble.httpPort));
}

// Issues three times in a row on one responder port, so each later call also depends on the
// earlier one having released it.
TEST(AcmeObtain, TheSameAccountKeyFindsItsAccountAgainAndAnotherKeyGetsAnother) {
  pebbleServer pebble;
  ASSERT_PEBBLE(pebble);
  const std::string key = crypto::EcdsaP256Key::Generate().PrivateKeyPkcs8Pem();
  auto first = Obtain(optionsFor(pebble, key));
  ASSERT_TRUE(first) << first.error().text();
  auto second = Obtain(optionsFor(pebble, key));
  ASSERT_TRUE(second) << second.error().text();
  // No key is passed, so optionsFor generates one and the authority sees a new account.
  auto other = Obtain(optionsFor(pebble));
  ASSERT_TRUE(other) << other.error().text();

  EXPECT_EQ(second->accountUrl, first->accountUrl);
  EXPECT_NE(other->accountUrl, first->accountUrl);
  // Every issuance has a certificate key of its own.
  EXPECT_NE(second->keyPem, first->keyPem);
  EXPECT_NE(second->chainPem, first->chainPem);
}

TEST(AcmeObtain, RefusedNoncesAreRetriedWithTheFreshOne) {
  // At 50 percent, twelve requests without retries would all pass with a chance of 1 in 4096, so
  // success here means that refused requests were sent again.
  pebbleServer pebble({.nonceRejectPercent = 50});
  ASSERT_PEBBLE(pebble);
  auto issued = Obtain(optionsFor(pebble));
  ASSERT_TRUE(issued) << issued.error().text();
  EXPECT_EQ(X509_check_ip_asc(certificates(issued->chainPem).at(0).get(), "127.0.0.1", 0), 1);
  // Half of the requests refused: without retries the dozen signed requests
  // of an issuance would all have to be lucky.
  EXPECT_NE(pebble.output().find("reject 50% of good nonces"), std::string::npos);
}

TEST(AcmeObtain, ResponderPortInUseFailsWithTheBindErrorAndLeavesNothingListening) {
  pebbleServer pebble;
  ASSERT_PEBBLE(pebble);
  // Bound but not listening: the port is taken, and a listener found on it
  // afterwards could only be the client's.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(pebble.httpPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds only while nothing else holds the port; pebble connects to it and does not listen on
  // it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  auto issued = Obtain(optionsFor(pebble));
  ASSERT_FALSE(issued);
  const std::string& e = issued.error().text();
  // The error has to name the failed step, the system's reason and the address, so that an
  // operator can tell which port is taken.
  EXPECT_NE(e.find("bind:"), std::string::npos) << e;
  EXPECT_NE(e.find("address already in use"), std::string::npos) << e;
  EXPECT_NE(e.find("127.0.0.1:" + std::to_string(pebble.httpPort)), std::string::npos) << e;
  // Checked while fd still holds the port, so no other program can start listening there in
  // between.
  EXPECT_FALSE(listening(pebble.httpPort));
  ::close(fd);
}

// A listening socket that never accepts: connections complete in its backlog
// and then hear nothing.
class silentListener {
 public:
  // The port is left at zero, so the kernel picks a free one at bind and getsockname reads it back
  // into the same structure.
  silentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The calls depend on each other in this order, and the first failure stops the rest. Check
    // ok() before relying on port().
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket also drops the connections still waiting in the backlog, so the object must
  // live as long as the test needs the silence.
  ~silentListener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_;
  bool ok_ = false;
  int port_ = 0;
};

TEST(AcmeObtain, RefusalsOfTheAuthorityCarryTheProblem) {
  struct row {
    const char* name;
    // A plain function pointer is enough because the lambdas in the rows capture nothing.
    void (*spoil)(options&);
    std::vector<std::string> want;
  };
  // The wanted texts are fragments because the full message also holds pebble's port and its own
  // wording, which may differ between runs.
  const std::vector<row> rows = {
      {"validation finds no responder",
       [](options& o) { o.responderAddress = "127.0.0.1:" + std::to_string(anyFreePort()); },
       {"acme: authorization for 127.0.0.1 is invalid: ", "urn:ietf:params:acme:error:connection"}},
      {"terms not accepted", [](options& o) { o.acceptTerms = false; },
       {"acme: 403 POST https://127.0.0.1:", "/sign-me-up: urn:ietf:params:acme:error:agreementRequired: "}},
      {"contact that is no e-mail address", [](options& o) { o.contactEmail = "operator"; },
       {"acme: 400 POST https://127.0.0.1:", "/sign-me-up: urn:ietf:params:acme:error:invalidContact: "}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh server for each row, so that no account or order from one row can influence the
    // next.
    pebbleServer pebble;
    ASSERT_PEBBLE(pebble);
    auto o = optionsFor(pebble);
    r.spoil(o);
    auto issued = Obtain(o);
    ASSERT_FALSE(issued);
    for (const auto& want : r.want)
      EXPECT_NE(issued.error().text().find(want), std::string::npos) << issued.error().text();
  }
}

TEST(AcmeObtain, AnAuthorityThatTakesTooLongEndsInATimeout) {
  // pebble's validator connects to a port that never answers, so the
  // authorisation stays pending beyond the order wait.
  silentListener tarpit;
  ASSERT_TRUE(tarpit.ok());
  pebbleServer pebble({.httpPort = tarpit.port()});
  ASSERT_PEBBLE(pebble);
  auto o = optionsFor(pebble);
  // The tarpit already holds the port that pebble validates on, so the responder needs another
  // one; otherwise Obtain would fail at bind and never reach the wait.
  o.responderAddress = "127.0.0.1:" + std::to_string(anyFreePort());
  o.orderWait = std::chrono::seconds(2);
  const auto start = std::chrono::steady_clock::now();
  auto issued = Obtain(o);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(issued);
  EXPECT_NE(issued.error().text().find("acme: timeout: authorization for 127.0.0.1 still pending after 2s"),
            std::string::npos)
      << issued.error().text();
  // The lower bound shows that the order wait was used up. The upper bound of 8 seconds lies below
  // the 10 second request time-out and the 30 seconds optionsFor sets, so neither of those can
  // have ended the call.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST(AcmeObtain, ADirectoryThatIsDownOrSilentFailsWithTheTransportError) {
  silentListener silent;
  ASSERT_TRUE(silent.ok());
  struct row {
    const char* name;
    int port;
    std::string want;  // in the lower-cased error
  };
  // The first port has no listener and is refused at once. The second completes the TCP connection
  // in the backlog but never answers the TLS handshake, so only the one second request time-out
  // ends it.
  const std::vector<row> rows = {
      {"nothing listens", anyFreePort(), "connection refused"},
      {"nothing answers", silent.port(), "timeout"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto o = optionsForDirectory("https://127.0.0.1:" + std::to_string(r.port) + "/dir", std::chrono::seconds(1));
    const auto start = std::chrono::steady_clock::now();
    auto issued = Obtain(o);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(issued);
    const std::string e = text::ToLowerAscii(issued.error().text());
    // The whole error is lower-cased, which leaves directoryUrl comparable because it is built
    // from lower-case text.
    EXPECT_TRUE(e.starts_with("acme: get \"" + o.directoryUrl + "\": ")) << e;
    EXPECT_NE(e.find(r.want), std::string::npos) << e;
    EXPECT_LT(took, std::chrono::seconds(3));
  }
}

TEST(AcmeObtain, AnIpv6IdentifierIsIssuedToo) {
  pebbleServer pebble;
  ASSERT_PEBBLE(pebble);
  auto o = optionsFor(pebble);
  o.ip = "0:0::1";  // sent in its RFC 5952 form
  // The brackets separate the IPv6 address from the port. The responder listens on the IPv6
  // loopback because validation connects to the identifier itself.
  o.responderAddress = "[::1]:" + std::to_string(pebble.httpPort);
  auto issued = Obtain(o);
  ASSERT_TRUE(issued) << issued.error().text() << "\n" << pebble.output();
  const auto chain = certificates(issued->chainPem);
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(X509_check_ip_asc(chain[0].get(), "::1", 0), 1);
  // The usual IPv4 loopback must be absent, which shows that the certificate follows o.ip and not
  // a default.
  EXPECT_EQ(X509_check_ip_asc(chain[0].get(), "127.0.0.1", 0), 0);
}

TEST(AcmeObtain, BadOptionsAreRefusedBeforeAnyRequest) {
  // The directory would hold any request until the time-out, so an error of
  // our own that comes quickly was found before the first request.
  silentListener silent;
  ASSERT_TRUE(silent.ok());
  struct row {
    const char* name;
    void (*spoil)(options&);
    std::string want;
  };
  // Each row spoils one field of otherwise valid options, so the error can only come from that
  // field. The messages hold nothing that varies between runs and are compared whole.
  const std::vector<row> rows = {
      {"RSA account key", [](options& o) { o.accountKeyPem = otherKeyPem("RSA", nullptr); },
       "acme: unsupported ACME account key type: private key is not an ecdsa key"},
      {"P-384 account key", [](options& o) { o.accountKeyPem = otherKeyPem("EC", "P-384"); },
       "acme: unsupported ACME account key type: private key is not on curve p-256"},
      {"account key that is no PEM", [](options& o) { o.accountKeyPem = "account key"; },
       "acme: invalid ACME account key"},
      {"name instead of an IP", [](options& o) { o.ip = "home.example"; },
       "acme: invalid IP identifier \"home.example\""},
      {"IP with a port", [](options& o) { o.ip = "203.0.113.7:80"; },
       "acme: invalid IP identifier \"203.0.113.7:80\""},
      {"responder address without port", [](options& o) { o.responderAddress = "0.0.0.0"; },
       "acme: invalid HTTP-01 responder address \"0.0.0.0\""},
      {"responder address with a name", [](options& o) { o.responderAddress = "localhost:80"; },
       "acme: invalid HTTP-01 responder address \"localhost:80\""},
      {"plain http directory", [](options& o) { o.directoryUrl = "http://127.0.0.1:1/dir"; },
       "acme: directory URL must be an https URL: \"http://127.0.0.1:1/dir\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Five seconds for the request against a bound of two below: a request sent to the silent
    // directory could not fail early enough to pass.
    auto o = optionsForDirectory("https://127.0.0.1:" + std::to_string(silent.port()) + "/dir",
                                 std::chrono::seconds(5));
    r.spoil(o);
    const auto start = std::chrono::steady_clock::now();
    auto issued = Obtain(o);
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().text(), r.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

TEST(AcmeObtain, ADirectoryThatAnswersSomethingElseIsRefused) {
  // One self-signed certificate serves as the server's identity and, in the trusted rows, as the
  // client's root.
  const auto cert = http::testing::MakeSelfSigned({"localhost"}, {"127.0.0.1"});
  auto tlsCert = http::TlsCertificate::FromPem(cert.certPem, cert.keyPem);
  ASSERT_TRUE(tlsCert) << tlsCert.error().text();
  http::testing::Harness h;
  http::ServerOptions serverOptions;
  serverOptions.tls = http::TlsServerConfig{.certificate = *tlsCert};
  auto& server = h.Serve(
      [](const http::Request& head) {
        // The path is copied into the handler, so the handler does not depend on head still
        // existing when it runs.
        const std::string path = head.path;
        return http::Route::Of([path](const http::Request&) {
          if (path == "/html") return http::WithBody(200, "text/html", "<html>");
          // 2 MiB of JSON, and JSON nested deeper than any reader takes.
          if (path == "/huge")
            return http::WithBody(200, "application/json", "{\"newNonce\":\"" + std::string(2 << 20, 'n') + "\"}");
          if (path == "/deep")
            return http::WithBody(200, "application/json", std::string(100000, '[') + std::string(100000, ']'));
          if (path == "/partial")
            return http::WithBody(200, "application/json", R"({"newNonce":"https://x/n","newAccount":"https://x/a"})");
          if (path == "/problem")
            return http::WithBody(
                503, "application/problem+json",
                R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"down for maintenance"})");
          if (path == "/moved") {
            // The target is a port where a followed redirect would show up as a different error.
            // The expected text names 301 and the original URL, so the redirect must not be
            // followed.
            http::Response r{.status = 301};
            r.headers.Set("Location", "https://127.0.0.1:1/dir");
            return r;
          }
          return http::NotFound();
        });
      },
      serverOptions);
  // Taken after Serve, because the rows need the URL of the running server.
  const std::string base = http::testing::UrlOf(server, "", "https");

  struct row {
    std::string path;
    bool trusted;  // the client is given the server's certificate as root
    std::string want;
  };
  // The /html path appears twice. With the root it gets as far as parsing the body; without it the
  // same path ends in a TLS error, so the certificate is checked before the answer is used.
  const std::vector<row> rows = {
      {"/html", true, "acme: invalid directory: "},
      {"/partial", true, "acme: invalid directory: no newOrder URL"},
      {"/problem", true,
       "acme: 503 GET " + base + "/problem: urn:ietf:params:acme:error:serverInternal: down for maintenance"},
      {"/missing", true, "acme: 404 GET " + base + "/missing: unexpected answer: 404 page not found "},
      {"/moved", true, "acme: 301 GET " + base + "/moved: unexpected answer"},
      {"/html", false, "acme: GET \"" + base + "/html\": tls: "},
      {"/huge", true, "acme: GET \"" + base + "/huge\": http: response body too large"},
      {"/deep", true, "acme: invalid directory: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto o = optionsForDirectory(base + r.path, std::chrono::seconds(5));
    if (r.trusted) o.roots = *http::TlsRoots::FromPem(cert.certPem);
    auto issued = Obtain(o);
    ASSERT_FALSE(issued);
    // Only the start is compared, since parser or TLS details may follow it.
    EXPECT_TRUE(issued.error().text().starts_with(r.want)) << issued.error().text();
  }
}

}  // namespace
}  // namespace vinu::home::certificates::acme
