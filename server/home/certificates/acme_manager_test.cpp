// The certificate manager with a stand-in issuer (certificates made here with
// OpenSSL, with the lifetimes a test needs): when it renews, what it writes,
// what a failure leaves behind, and the operator's messages.
#include "home/certificates/acme_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/crypto.h"
#include "core/test_temp_dir.h"
#include "home/certificates/issuance_error.h"
#include "home/certificates/test_certificate_util.h"

namespace vinu::home::certificates {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testutil::makeCertificate;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kIp = "8.8.4.4";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A manager for kIp in a temporary data folder, its issuer a stand-in that
// hands out 160-hour certificates from the manual clock's present.
struct managerFixture {
  managerFixture() : clock(ManualClock::AtUnix(kNow)) {
    manager = New(kIp, tmp / "data", tmp / "data/tls.bundle.pem",
                  Config{.Email = "ops@example.org",
                         .Directory = std::string(kProductionDirectory),
                         .AcceptTerms = true,
                         .HTTPPort = 8080});
    fs::create_directories(tmp / "data");
    manager->clock = &clock;
    manager->issue = [this]() -> Result<issuedBundle> {
      ++issued;
      if (next) return std::exchange(next, std::nullopt).value();
      const std::int64_t now = clock.UnixSeconds();
      return makeCertificate(kIp, now - 60, now - 60 + 160 * 3600);
    };
  }
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp / "data")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  vinu::testutil::TempDir tmp;
  ManualClock clock;
  std::unique_ptr<Manager> manager;
  int issued = 0;
  std::optional<Result<issuedBundle>> next;
};

TEST(AcmeManager, Due) {
  const std::int64_t start = kNow;
  const http::TlsCertificate::Validity hours160{.notBefore = start, .notAfter = start + 160 * 3600};
  struct row {
    const char* name;
    std::optional<http::TlsCertificate::Validity> leaf;
    std::int64_t now;
    bool due;
  };
  const row rows[] = {
      {"no certificate", std::nullopt, start, true},
      {"81 hours left", hours160, start + 79 * 3600, false},
      {"80 hours left", hours160, start + 80 * 3600, true},
      {"one second more than half", hours160, start + 80 * 3600 - 1, false},
      {"not valid yet", hours160, start - 1, true},
      {"expired", hours160, start + 161 * 3600, true},
  };
  for (const auto& r : rows) EXPECT_EQ(Due(r.leaf, FromUnixSeconds(r.now)), r.due) << r.name;
}

TEST(AcmeManager, OnlyPublicAddressesAreCertified) {
  for (const char* ip : {"8.8.4.4", "2606:4700::1111", "203.0.113.7"}) EXPECT_TRUE(PublicIp(ip)) << ip;
  for (const char* ip : {"192.168.1.10", "127.0.0.1", "10.1.2.3", "172.16.0.1", "fc00::1", "::1", "0.0.0.0", "::",
                         "255.255.255.255", "224.0.0.1", "169.254.1.1", "fe80::1", "example.org", "[2606:4700::1111]",
                         "8.8.4.4:443", ""})
    EXPECT_FALSE(PublicIp(ip)) << ip;
}

TEST(AcmeManager, RenewsWhenMissingOrDueAndWritesOneBundle) {
  managerFixture f;
  EXPECT_FALSE(f.manager->Load());
  ASSERT_TRUE(f.manager->Renew(false));
  EXPECT_EQ(f.issued, 1);
  auto loaded = f.manager->Load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(f.manager->Bundle.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(readAll(f.manager->Bundle).starts_with("-----BEGIN PRIVATE KEY-----"));

  // Fresh: nothing is asked of the authority, nothing is written.
  const std::string first = readAll(f.manager->Bundle);
  f.clock.Advance(79h);
  ASSERT_TRUE(f.manager->Renew(false));
  EXPECT_EQ(f.issued, 1);
  // Half its life gone: renewed, and the next load sees the new certificate.
  f.clock.Advance(1h);
  ASSERT_TRUE(f.manager->Renew(false));
  EXPECT_EQ(f.issued, 2);
  EXPECT_NE(readAll(f.manager->Bundle), first);
  EXPECT_EQ((*f.manager->Load())->LeafValidity().notBefore, f.clock.UnixSeconds() - 60);
  // Forced renewals do not wait.
  ASSERT_TRUE(f.manager->Renew(true));
  EXPECT_EQ(f.issued, 3);
  EXPECT_EQ(f.folder(), (std::vector<std::string>{"tls.bundle.pem"}));
}

// Every refusal leaves the bundle as it was and no temporary file.
TEST(AcmeManager, FailuresLeaveTheBundleAlone) {
  struct row {
    const char* name;
    std::function<void(managerFixture&)> arrange;
    std::string want;  // the error's beginning
  };
  const std::vector<row> rows = {
      {"unapproved directory", [](managerFixture& m) { m.manager->Config.Directory = "https://acme.example/dir"; },
       "ACME requires email, explicit terms acceptance and approved directory"},
      {"bad local port", [](managerFixture& m) { m.manager->Config.HTTPPort = 65536; }, "invalid ACME local HTTP port"},
      {"private address", [](managerFixture& m) { m.manager->IP = "192.168.1.10"; },
       "ACME requires a publicly reachable literal IP"},
      {"authority refuses",
       [](managerFixture& m) { m.next = Fail("acme: 429 POST https://x/new-order: urn:ietf:params:acme:error:rateLimited"); },
       "Удостоверяющий центр временно ограничил запросы."},
      {"certificate for another address",
       [](managerFixture& m) { m.next = makeCertificate("8.8.8.8", kNow, kNow + 1000000); },
       "TLS certificate does not cover the public IP"},
      {"expired certificate",
       [](managerFixture& m) { m.next = makeCertificate(kIp, kNow - 100, kNow - 10); },
       "issuer returned an invalid certificate lifetime"},
      {"key of another certificate",
       [](managerFixture& m) {
         auto a = makeCertificate(kIp, kNow, kNow + 1000000);
         a.keyPem = makeCertificate(kIp, kNow, kNow + 1000000).keyPem;
         m.next = a;
       },
       ""},
  };
  for (const auto& r : rows) {
    managerFixture m;
    ASSERT_TRUE(m.manager->Renew(false));
    const std::string before = readAll(m.manager->Bundle);
    m.clock.Advance(100h);  // due from here on
    const int issuedBefore = m.issued;
    r.arrange(m);
    auto renewed = m.manager->Renew(false);
    ASSERT_FALSE(renewed) << r.name;
    EXPECT_TRUE(renewed.error().text().starts_with(r.want)) << r.name << ": " << renewed.error().text();
    EXPECT_EQ(readAll(m.manager->Bundle), before) << r.name;
    EXPECT_EQ(m.folder(), (std::vector<std::string>{"tls.bundle.pem"})) << r.name;
    // Settings and address are refused before the authority is asked.
    if (std::string_view(r.name) == "private address" || std::string_view(r.name) == "unapproved directory") {
      EXPECT_EQ(m.issued, issuedBefore) << r.name;
    }
  }

  // The rename fails (a folder stands where the bundle goes): nothing but
  // that folder is left.
  managerFixture g;
  fs::create_directories(g.manager->Bundle + "/occupied");
  ASSERT_FALSE(g.manager->Renew(false));
  EXPECT_EQ(g.folder(), (std::vector<std::string>{"tls.bundle.pem"}));
  EXPECT_TRUE(fs::is_directory(g.manager->Bundle));
}

TEST(AcmeManager, AccountKeyIsMadeOnceAndNeverRewritten) {
  managerFixture f;
  // The authority is unreachable in this test; the key is made before it is asked.
  f.manager->Config.Directory = "https://127.0.0.1:9/directory";
  ASSERT_FALSE(f.manager->obtain());
  const std::string keyPath = f.manager->Directory + "/acme/account.key";
  const std::string key = readAll(keyPath);
  EXPECT_TRUE(crypto::EcdsaP256Key::FromPem(key));
  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((f.manager->Directory + "/acme").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_FALSE(f.manager->obtain());
  EXPECT_EQ(readAll(keyPath), key);

  std::ofstream(keyPath, std::ios::trunc) << "not a key\n";
  auto refused = f.manager->obtain();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid ACME account key");
}

TEST(IssuanceError, OperatorMessages) {
  ::setenv("TZ", "Europe/Moscow", 1);  // UTC+3 all year
  ::tzset();
  const std::string rate = "Удостоверяющий центр временно ограничил запросы. Не повторяйте подготовку до окончания ожидания.";
  const std::string bind8080 =
      "Не удалось запустить проверку сертификата на локальном TCP 8080. Проверьте занятость порта, выберите другой и "
      "согласуйте его с правилом роутера и Windows.";
  const std::string check80 =
      "Проверка сертификата или соединение с удостоверяющим центром не прошли. Для HTTP-01 проверьте внешний TCP 80 "
      "→ локальный TCP 80, адрес ПК, брандмауэр и доступность подключения. Точная причина ниже.";
  struct row {
    std::string failure;
    std::int64_t port;
    std::string want;
  };
  const std::vector<row> rows = {
      {"acme: 429 urn:ietf:params:acme:error:rateLimited: too many certificates, retry after 2026-01-02 03:04:05 UTC: "
       "see https://letsencrypt.org/docs/rate-limits/",
       80,
       rate + " Повторить после 02.01.2026 06:04:05 (время этого ПК); 2026-01-02 03:04:05 UTC. Техническая причина: "
              "acme: 429 urn:ietf:params:acme:error:rateLimited: too many certificates, retry after 2026-01-02 "
              "03:04:05 UTC: see [URL]"},
      {"urn:ietf:params:acme:error:rateLimited:\n\n  slow   down", 80,
       rate + " Техническая причина: urn:ietf:params:acme:error:rateLimited: slow down"},
      {"rateLimited retry after 2026-13-02 03:04:05 UTC", 80,
       rate + " Техническая причина: rateLimited retry after 2026-13-02 03:04:05 UTC"},
      {"listen 0.0.0.0:8080: bind: address already in use", 8080,
       bind8080 + " Техническая причина: listen 0.0.0.0:8080: bind: address already in use"},
      {"Connection refused", 80, check80 + " Техническая причина: Connection refused"},
      {"urn:ietf:params:acme:error:unauthorized: 404 from http://203.0.113.7/.well-known/acme-challenge/x", 80,
       check80 + " Техническая причина: urn:ietf:params:acme:error:unauthorized: 404 from [URL]"},
      {"  something\telse  ", 80, "Не удалось получить сертификат. Техническая причина: something else"},
  };
  for (const auto& r : rows) EXPECT_EQ(issuanceError(Error(r.failure), r.port).text(), r.want) << r.failure;

  const std::string marker = " Техническая причина: ";
  auto detail = [&](const std::string& text) {
    const std::string msg = issuanceError(Error(text), 80).text();
    return msg.substr(msg.find(marker) + marker.size());
  };
  EXPECT_EQ(detail(std::string(5000, 'x')), std::string(2400, 'x'));
  EXPECT_EQ(detail("see https://a.example/" + std::string(5000, 'p') + " then"), "see [URL] then");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace vinu::home::certificates
