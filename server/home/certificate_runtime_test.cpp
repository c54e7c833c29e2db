// The ACME certificate in vinu-home's operations, with a stand-in issuer:
// -certificate-renew's rules, the hourly check and its status file, and a TLS
// listener that serves a renewed certificate from the next handshake on while
// connections made before keep working.
#include "home/certificate_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/http/runtime.h"
#include "core/http/server.h"
#include "core/http/testing/raw_conn.h"
#include "core/json.h"
#include "home/certificates/test_certificate_util.h"
#include "home/installation_fixture_test_util.h"

namespace vinu::home {
namespace {

using namespace std::chrono_literals;
using certificates::testutil::makeCertificate;

constexpr const char* kIp = "8.8.4.4";

TEST(RenewConfiguration, Rules) {
  testutil::installationFixture f;
  const std::string before = testutil::readAll(f.configPath);
  // Without "acme" there is nothing to do.
  EXPECT_TRUE(renewConfiguration(f.configPath, f.clock));
  EXPECT_EQ(testutil::readAll(f.configPath), before);

  auto cfg = f.config();
  cfg["acme"] = boost::json::object{{"email", "ops@example.org"},
                                    {"directory", std::string(certificates::kProductionDirectory)},
                                    {"accept_terms", true}};
  cfg["key_file"] = "separate.key";
  f.setConfig(cfg);
  auto r = renewConfiguration(f.configPath, f.clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "automatic TLS requires a single certificate/key bundle");

  // The fixture's address is a documentation one; a private address is
  // refused before any network access.
  cfg["key_file"] = cfg["cert_file"];
  cfg["public_url"] = "https://192.168.1.10";
  f.setConfig(cfg);
  r = renewConfiguration(f.configPath, f.clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ACME requires a publicly reachable literal IP");

  // A present certificate that is not due: the authority is not contacted
  // (the directory could not be reached from here).
  cfg["public_url"] = "https://" + std::string(testutil::installationFixture::kPublicIp) + ":" +
                      std::to_string(f.publicPort);
  f.setConfig(cfg);
  EXPECT_TRUE(renewConfiguration(f.configPath, f.clock));
}

// A manager for kIp whose issuer hands out 160-hour certificates from the
// clock's present, or fails when told to.
struct issuingManager {
  explicit issuingManager(const std::string& dir) : clock(ManualClock::AtUnix(std::time(nullptr))) {
    manager = certificates::New(kIp, dir, dir + "/tls.bundle.pem",
                                {.Email = "ops@example.org",
                                 .Directory = std::string(certificates::kStagingDirectory),
                                 .AcceptTerms = true});
    manager->clock = &clock;
    manager->issue = [this]() -> Result<certificates::issuedBundle> {
      if (failing) return Fail("acme: connection refused");
      const std::int64_t now = clock.UnixSeconds();
      last = makeCertificate(kIp, now - 60, now - 60 + 160 * 3600);
      return last;
    };
  }
  ManualClock clock;
  std::unique_ptr<certificates::Manager> manager;
  certificates::issuedBundle last;
  std::atomic<bool> failing = false;
};

TEST(CertificateLoop, ChecksAndWritesItsStatus) {
  vinu::testutil::TempDir tmp;
  issuingManager m(tmp.path());
  ASSERT_TRUE(m.manager->Renew(false));
  const std::string status = tmp / std::string(kCertificateStatusFile);
  stopSignal stop;
  std::thread loop([&] { certificateLoop(stop, *m.manager, tmp.path(), 20ms); });
  auto waitForStatus = [&] {
    for (int i = 0; i < 500 && !std::filesystem::exists(status); ++i) std::this_thread::sleep_for(10ms);
    return testutil::readAll(status);
  };
  const std::string first = waitForStatus();
  const auto notAfter = (*m.manager->Load())->LeafValidity().notAfter;
  EXPECT_EQ(first, "{\"checked_at\":\"" + FormatRfc3339(m.clock.Now(), Zone::Utc, Fraction::None) +
                       "\",\"not_after\":\"" + FormatRfc3339(FromUnixSeconds(notAfter), Zone::Utc) +
                       "\",\"renewal_ok\":true}");
  struct stat st {};
  ASSERT_EQ(::stat(status.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Due and the authority unreachable: the old certificate stays, the status
  // says the renewal failed.
  m.failing = true;
  m.clock.Advance(100h);
  std::string failed;
  for (int i = 0; i < 500 && failed.find("\"renewal_ok\":false") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    failed = testutil::readAll(status);
  }
  EXPECT_NE(failed.find("\"renewal_ok\":false"), std::string::npos) << failed;
  EXPECT_NE(failed.find(FormatRfc3339(FromUnixSeconds(notAfter), Zone::Utc)), std::string::npos) << failed;
  stop.Fire(Error("stopped"));
  loop.join();
}

TEST(CertificateLoop, FirstCheckOnlyAfterOnePeriod) {
  vinu::testutil::TempDir tmp;
  issuingManager m(tmp.path());
  stopSignal stop;
  std::thread loop([&] { certificateLoop(stop, *m.manager, tmp.path(), 1h); });
  stop.Fire(Error("stopped"));
  loop.join();
  EXPECT_FALSE(std::filesystem::exists(tmp / std::string(kCertificateStatusFile)));
  EXPECT_FALSE(m.manager->Load());  // nothing was issued
}

TEST(CertificateRuntime, RenewedCertificateServedFromTheNextHandshake) {
  vinu::testutil::TempDir tmp;
  issuingManager m(tmp.path());
  ASSERT_TRUE(m.manager->Renew(false));
  const std::string firstPem = m.last.chainPem;

  http::Runtime runtime(1);
  http::ServerOptions o;
  o.tls = http::TlsServerConfig{.chooseCertificate = [mgr = m.manager.get()](std::string_view) { return mgr->Load(); }};
  http::Server server(runtime, [](const http::Request&) { return http::Route::Of([](const http::Request&) {
                        return http::Response{.status = 200, .body = "ok"};
                      }); },
                      o);
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  runtime.Start();
  auto tls = [&](const std::string& pem) {
    return http::testing::RawConn::Connect(server.Port(), http::testing::RawTlsOptions{.rootsPem = pem, .serverName = kIp});
  };
  auto ask = [](http::testing::RawConn& c) {
    if (!c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return std::string();
    auto got = c.ReadUntil("ok", 5s);
    return got ? *got : std::string();
  };
  auto before = tls(firstPem);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_NE(ask(*before).find("200"), std::string::npos);

  ASSERT_TRUE(m.manager->Renew(true));
  ASSERT_NE(m.last.chainPem, firstPem);
  // A new connection gets the new certificate (the old one is no longer
  // trusted by this client) ...
  auto after = tls(m.last.chainPem);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_NE(ask(*after).find("200"), std::string::npos);
  EXPECT_FALSE(tls(firstPem));
  // ... and the connection made before keeps working.
  EXPECT_NE(ask(*before).find("200"), std::string::npos);

  // A bundle that cannot be loaded fails that handshake only.
  std::filesystem::remove(m.manager->Bundle);
  EXPECT_FALSE(tls(m.last.chainPem));
  EXPECT_NE(ask(*after).find("200"), std::string::npos);
  server.Close();
}

}  // namespace
}  // namespace vinu::home
