/*
 * Fixes the behaviour of loading, decoding and encoding home.json, and of reserving its listen
 * addresses, down to the exact error messages. The loading tests start from an
 * installationFixture, a complete installation on disk, change something in its home.json,
 * room.env or clock, and call loadInstallation, so a refusal can be traced to that change. The
 * fixture's own clock is passed in, which keeps certificate validity independent of the day the
 * tests run. The later tests go below that call: readConfig on raw text and odd paths,
 * EncodeConfig with a round trip, and reserveAddresses with real sockets.
 */
#include "home/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "home/installation_fixture_test_util.h"
#include "home/reserved_ports.h"

namespace vinu::home {
namespace {

using testutil::installationFixture;
namespace bj = boost::json;

TEST(LoadInstallation, AcceptsWhatHomeInitMakes) {
  installationFixture f;
  auto inst = loadInstallation(f.configPath, f.clock);
  // A failed ASSERT leaves the test here, so the lines below never dereference a result that holds
  // an error.
  ASSERT_TRUE(inst) << inst.error().text();
  // Relative paths are read from the configuration file's folder.
  EXPECT_EQ(inst->config.DataDir, std::filesystem::path(f.dir).lexically_normal().string());
  EXPECT_EQ(inst->config.CertFile, f.dir + "/tls.local.bundle.pem");
  EXPECT_EQ(inst->config.BinDir, f.binDir);
  // publicPort returns text, because a URL without a port gives "443", so the fixture's number is
  // turned into text for the comparison.
  EXPECT_EQ(publicPort(inst->publicUrl), std::to_string(f.publicPort));
  EXPECT_EQ(inst->secrets.Get("SERVER_MODE"), "LIGHT");
  EXPECT_EQ(inst->secrets.Get("CALLS_TURN_SECRET").size(), 43u);
  // Turn is optional; the ASSERT keeps the next line from reading an empty one.
  ASSERT_TRUE(inst->config.Turn);
  EXPECT_EQ(inst->config.Turn->PublicIP, installationFixture::kPublicIp);
}

TEST(LoadInstallation, RelativePathsIgnoreTheWorkingFolder) {
  installationFixture f;
  const auto cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process. Moving it to the root means a path resolved
  // against it, rather than against the configuration's folder, would come out different from
  // f.dir.
  std::filesystem::current_path("/");
  auto inst = loadInstallation(f.configPath, f.clock);
  // Restored before the ASSERT, since a failed ASSERT returns at once and would leave the tests
  // that follow running in the root folder.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(inst) << inst.error().text();
  EXPECT_EQ(inst->config.DataDir, f.dir);
}

// One change to a valid home.json per row, and the message loading gives.
struct configCase {
  // Printed with a failure, as every row runs through the same loop.
  const char* name;
  // Edits the parsed home.json in place. The fixture comes along for its ports, so a row can alter
  // a host or a scheme and keep the port that the other members agree with.
  std::function<void(bj::object&, const installationFixture&)> change;
  const char* want;  // "" when the installation must load
};

// Joins without adding brackets, so an IPv6 host must be passed with its own, as "[::1]" is below.
// An empty host gives ":port", which one row relies on.
std::string hostPort(const char* host, int port) { return std::string(host) + ":" + std::to_string(port); }

// Sets both members together because their ports must be the same; changing one alone would be
// refused for the mismatch instead of for what the row is about.
void withPublic(bj::object& c, const std::string& url, const std::string& listen) {
  c["public_url"] = url;
  c["listen"] = listen;
}

// Loading returns only the first failure, so each refused row has to satisfy every check that
// comes before the one it aims at. Where a single change would trip an earlier check, the row
// adjusts a second member as well.
TEST(LoadInstallation, RefusesEachInconsistencyWithItsMessage) {
  // These messages are shared by several rows and compared whole, so rewording one in the loader
  // fails every row that names it.
  const char* kUrl = "public_url must be an HTTPS URL with a literal IP address";
  const char* kListen = "invalid or duplicate listen address";
  const char* kTurnAddr = "invalid TURN listen/public IPv4";
  const char* kTurnRange = "invalid TURN relay port range/allocation limit";
  const char* kAcme = "ACME requires email, explicit terms acceptance and approved directory";
  // Builds an acme object that passes all the ACME checks with a free port such as 8080; rows then
  // spoil one member of it.
  const auto acme = [](std::int64_t port) {
    bj::object a{{"email", "op@example.org"},
                 {"directory", "https://acme-staging-v02.api.letsencrypt.org/directory"},
                 {"accept_terms", true}};
    // For 0 the member is left out, not written as 0. The row named for port 0 therefore loads an
    // object without http_port, and its clash with a listener on port 80 shows the default.
    if (port != 0) a["http_port"] = port;
    return a;
  };
  const std::vector<configCase> cases = {
      {"unchanged", [](auto&, auto&) {}, ""},
      {"unknown key", [](auto& c, auto&) { c["extra"] = 1; }, "json: unknown field \"extra\""},
      {"wrong kind", [](auto& c, auto&) { c["listen"] = 443; }, "json: field \"listen\" is not a string"},
      {"unknown turn key", [](auto& c, auto&) { c["turn"].as_object()["realm"] = "x"; },
       "json: unknown field \"realm\""},
      // Public URL.
      {"host name", [](auto& c, auto& f) { c["public_url"] = "https://example.org:" + std::to_string(f.publicPort); }, kUrl},
      {"http", [](auto& c, auto& f) { c["public_url"] = "http://203.0.113.7:" + std::to_string(f.publicPort); }, kUrl},
      {"path", [](auto& c, auto& f) { c["public_url"] = "https://203.0.113.7:" + std::to_string(f.publicPort) + "/room"; }, kUrl},
      {"query", [](auto& c, auto& f) { c["public_url"] = "https://203.0.113.7:" + std::to_string(f.publicPort) + "/?a=1"; }, kUrl},
      {"empty query", [](auto& c, auto& f) { c["public_url"] = "https://203.0.113.7:" + std::to_string(f.publicPort) + "?"; }, kUrl},
      {"fragment", [](auto& c, auto& f) { c["public_url"] = "https://203.0.113.7:" + std::to_string(f.publicPort) + "#x"; }, kUrl},
      {"user", [](auto& c, auto& f) { c["public_url"] = "https://op@203.0.113.7:" + std::to_string(f.publicPort); }, kUrl},
      {"no host", [](auto& c, auto&) { c["public_url"] = "https:///"; }, kUrl},
      {"slash path", [](auto& c, auto& f) { c["public_url"] = "https://203.0.113.7:" + std::to_string(f.publicPort) + "/"; }, ""},
      {"upper-case scheme", [](auto& c, auto& f) { c["public_url"] = "HTTPS://203.0.113.7:" + std::to_string(f.publicPort); }, ""},
      // Listen addresses.
      {"default port", [](auto& c, auto&) { withPublic(c, "https://203.0.113.7", "0.0.0.0:443"); }, ""},
      {"default port vs 8443", [](auto& c, auto&) { withPublic(c, "https://203.0.113.7", "0.0.0.0:8443"); },
       "public URL and HTTPS listener must use the same port"},
      {"leading zero differs", [](auto& c, auto&) { withPublic(c, "https://203.0.113.7:8443", "0.0.0.0:08443"); },
       "public URL and HTTPS listener must use the same port"},
      {"listen host name", [](auto& c, auto& f) { c["listen"] = hostPort("localhost", f.publicPort); }, kListen},
      {"listen empty host", [](auto& c, auto& f) { c["listen"] = hostPort("", f.publicPort); }, kListen},
      {"listen port 0", [](auto& c, auto&) { c["listen"] = "0.0.0.0:0"; }, kListen},
      {"listen port 65536", [](auto& c, auto&) { c["listen"] = "0.0.0.0:65536"; }, kListen},
      {"listen no port", [](auto& c, auto&) { c["listen"] = "0.0.0.0"; }, kListen},
      {"messenger on every interface",
       [](auto& c, auto& f) { c["messenger_listen"] = hostPort("0.0.0.0", f.portOf("messenger_listen")); },
       "backend listeners must be loopback only"},
      {"messenger on the public port", [](auto& c, auto& f) { c["messenger_listen"] = hostPort("127.0.0.1", f.publicPort); },
       kListen},
      {"backends share a port on two loopback addresses",
       [](auto& c, auto& f) { c["discovery_listen"] = hostPort("127.0.0.2", f.portOf("messenger_listen")); }, kListen},
      {"IPv6 loopback backend", [](auto& c, auto& f) { c["discovery_listen"] = hostPort("[::1]", f.portOf("discovery_listen")); }, ""},
      // Public IP.
      {"unspecified public IP", [](auto& c, auto& f) { c["public_url"] = "https://0.0.0.0:" + std::to_string(f.publicPort); },
       "invalid public IP address"},
      {"multicast public IP", [](auto& c, auto& f) { c["public_url"] = "https://[ff02::1]:" + std::to_string(f.publicPort); },
       "invalid public IP address"},
      // TURN.
      {"TURN public IPv6", [](auto& c, auto&) { c["turn"].as_object()["public_ip"] = "2001:db8::1"; }, kTurnAddr},
      {"TURN listen host name", [](auto& c, auto&) { c["turn"].as_object()["listen"] = "turn.example:3478"; }, kTurnAddr},
      {"TURN no allocations", [](auto& c, auto&) { c["turn"].as_object()["max_allocations"] = 0; }, kTurnRange},
      {"TURN too many allocations", [](auto& c, auto&) { c["turn"].as_object()["max_allocations"] = 42; }, kTurnRange},
      {"TURN range below 1024",
       [](auto& c, auto&) {
         // Both ends move, so the range stays narrow: 1000 to 1040 is 41 ports, far below the
         // limit of 1001. What remains to refuse is the start below 1024.
         c["turn"].as_object()["min_port"] = 1000;
         c["turn"].as_object()["max_port"] = 1040;
       },
       kTurnRange},
      {"TURN range over 1001 ports", [](auto& c, auto&) { c["turn"].as_object()["max_port"] = 49160 + 1001; }, kTurnRange},
      {"TURN control port in the range", [](auto& c, auto&) { c["turn"].as_object()["listen"] = "0.0.0.0:49170"; }, kTurnRange},
      {"TURN other public IP", [](auto& c, auto&) { c["turn"].as_object()["public_ip"] = "203.0.113.8"; },
       "TURN and HTTPS must advertise the same public IP"},
      {"TURN control port on the HTTPS port",
       [](auto& c, auto& f) { c["turn"].as_object()["listen"] = hostPort("0.0.0.0", f.publicPort); },
       "TURN control port overlaps a TCP service"},
      {"TURN range holds the HTTPS port",
       [](auto& c, auto&) {
         // URL and listener move together to 49170, inside the relay range. Moving one of them
         // would break the same-port rule, and the overlap would not be what is tested.
         withPublic(c, "https://203.0.113.7:49170", "0.0.0.0:49170");
       },
       "TURN relay range overlaps a service"},
      // ACME.
      {"ACME fine", [&](auto& c, auto&) { c["acme"] = acme(8080); }, ""},
      {"ACME port 0 means 80", [&](auto& c, auto&) {
         // No http_port is written here, so the public port has to be 80 to collide with the
         // default.
         c["acme"] = acme(0);
         withPublic(c, "https://203.0.113.7:80", "0.0.0.0:80");
       },
       "ACME HTTP-01 requires a separate local port"},
      {"ACME negative port", [&](auto& c, auto&) { c["acme"] = acme(-1); }, "invalid ACME local HTTP port"},
      {"ACME port 65536", [&](auto& c, auto&) { c["acme"] = acme(65536); }, "invalid ACME local HTTP port"},
      {"ACME no email", [&](auto& c, auto&) { c["acme"] = acme(8080); c["acme"].as_object()["email"] = ""; }, kAcme},
      {"ACME terms", [&](auto& c, auto&) { c["acme"] = acme(8080); c["acme"].as_object()["accept_terms"] = false; }, kAcme},
      {"ACME other directory",
       [&](auto& c, auto&) { c["acme"] = acme(8080); c["acme"].as_object()["directory"] = "https://acme.example/directory"; },
       kAcme},
      {"ACME directory with a trailing space",
       [&](auto& c, auto&) {
         // acme first fills in an accepted directory; the next line replaces it with an address
         // that ends in a space, which must be refused and not trimmed into a usable one.
         c["acme"] = acme(8080);
         c["acme"].as_object()["directory"] = "https://acme-v02.api.letsencrypt.org/directory ";
       },
       kAcme},
      {"ACME on the messenger port", [&](auto& c, auto& f) { c["acme"] = acme(f.portOf("messenger_listen")); },
       "ACME HTTP-01 requires a separate local port"},
      {"ACME on the TURN port", [&](auto& c, auto&) { c["acme"] = acme(3478); }, "ACME local port overlaps TURN"},
      {"ACME in the TURN range", [&](auto& c, auto&) { c["acme"] = acme(49200); }, "ACME local port overlaps TURN"},
      // Paths.
      {"no data_dir", [](auto& c, auto&) { c["data_dir"] = ""; }, "data_dir, cert_file, key_file and bin_dir are required"},
      {"no bin_dir", [](auto& c, auto&) { c.erase("bin_dir"); }, "data_dir, cert_file, key_file and bin_dir are required"},
      {"missing certificate", [](auto& c, auto&) { c["cert_file"] = "nothing.pem"; }, "cannot load TLS certificate/key"},
      {"key is not a key", [](auto& c, auto&) { c["key_file"] = "home.json"; }, "cannot load TLS certificate/key"},
      // Certificate.
      {"other public IP",
       [](auto& c, auto& f) {
         // The relay's public_ip would still be the old address and would be refused for
         // disagreeing with the URL, so turn is removed to let loading get as far as the
         // certificate.
         c["public_url"] = "https://203.0.113.9:" + std::to_string(f.publicPort);
         c.erase("turn");
       },
       "TLS certificate does not cover the public IP"},
      {"mapped spelling of the certificate's IP",
       [](auto& c, auto& f) {
         c["public_url"] = "https://[::ffff:203.0.113.7]:" + std::to_string(f.publicPort);
         c.erase("turn");
       },
       ""},
  };
  for (const auto& row : cases) {
    // A new fixture for each row, so no change carries over into the next. Its ports may be read
    // by the row, so it must exist before change is called.
    installationFixture f;
    auto cfg = f.config();
    row.change(cfg, f);
    // The edited object only takes effect once it is written back; loadInstallation reads the
    // file.
    f.setConfig(cfg);
    auto inst = loadInstallation(f.configPath, f.clock);
    // want is a char pointer, and comparing it with "" directly would compare addresses, not text.
    if (std::string_view(row.want).empty()) {
      EXPECT_TRUE(inst) << row.name << ": " << (inst ? "" : inst.error().text());
    } else {
      // An ASSERT and not an EXPECT, because the next line reads an error that exists only when
      // loading failed. It also ends the table at this row.
      ASSERT_FALSE(inst) << row.name;
      EXPECT_EQ(inst.error().text(), row.want) << row.name;
    }
  }
}

// The window includes its first second and excludes its last: a certificate is accepted at
// notBefore and refused at notAfter.
TEST(LoadInstallation, CertificateValidityWindowIsExact) {
  installationFixture f;
  auto inst = loadInstallation(f.configPath, f.clock);
  ASSERT_TRUE(inst);
  const auto window = inst->certificate->LeafValidity();
  // Shows that the window really opens before the fixture's present, by 600 seconds, so the
  // ordinary loads in the other tests do not sit on its edge.
  EXPECT_EQ(window.notBefore, installationFixture::kNow - 600);
  struct Case {
    std::int64_t at;
    bool ok;
  };
  // One second on either side of each limit, which is enough to catch a comparison that is off by
  // one or uses the wrong kind of inequality.
  for (const Case c : {Case{window.notBefore - 1, false}, Case{window.notBefore, true}, Case{window.notAfter - 1, true},
                       Case{window.notAfter, false}}) {
    auto clock = ManualClock::AtUnix(c.at);
    // The files stay the same through the loop and only the clock moves, so nothing but the
    // validity check can change the result.
    auto r = loadInstallation(f.configPath, clock);
    EXPECT_EQ(r.has_value(), c.ok) << c.at;
    // The EXPECT above does not stop the test, so the error is read only if there is one.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().text(), "TLS certificate is not currently valid");
    }
  }
}

TEST(LoadInstallation, SecretsTheEnabledServicesNeed) {
  struct Case {
    const char* drop;  // a room.env key to remove
    const char* want;
  };
  // Each key is dropped from a room.env whose other keys are intact. Either owner claim key
  // missing gives the same message, while a missing ROOM_HASH is not called missing: it is
  // reported as not matching the signing key.
  const Case cases[] = {
      {"CALLS_TURN_SECRET", "missing private TURN secret"},
      {"ACCESS_OWNER_CLAIM_EXPIRES", "missing owner activation settings"},
      {"ACCESS_OWNER_CLAIM_SHA256", "missing owner activation settings"},
      {"ROOM_HASH", "room hash does not match signing key"},
  };
  for (const auto& c : cases) {
    installationFixture f;
    std::string env = f.roomEnv();
    // The newline in front and the equals sign behind pin the match to a whole key at the start of
    // a line, so a longer key with the same ending is not hit.
    const auto at = env.find(std::string("\n") + c.drop + "=");
    ASSERT_NE(at, std::string::npos) << c.drop;
    // Removes the line with its closing newline and keeps the newline before it. In
    // "A=1\nB=2\nC=3\n", dropping B finds at = 3 and the next newline at 7, so 4 characters from
    // position 4 go, which is "B=2\n".
    env.erase(at + 1, env.find('\n', at + 1) - at);
    f.setRoomEnv(env);
    auto r = loadInstallation(f.configPath, f.clock);
    ASSERT_FALSE(r) << c.drop;
    EXPECT_EQ(r.error().text(), c.want) << c.drop;
  }
  // Without the relay and access control, neither is needed.
  homeinit::initOptions plain = installationFixture::defaults();
  plain.turn = false;
  plain.access = false;
  installationFixture f(plain);
  // Confirms that the key is absent from the file, so the load below does not succeed merely
  // because a secret was written anyway.
  EXPECT_EQ(f.roomEnv().find("CALLS_TURN_SECRET"), std::string::npos);
  EXPECT_TRUE(loadInstallation(f.configPath, f.clock));
  // A room.env that is missing is reported with the system's words.
  std::filesystem::remove(f.roomEnvPath());
  // The same installation loaded a moment ago, so the removed file is the sole difference.
  auto missing = loadInstallation(f.configPath, f.clock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + f.roomEnvPath() + ": No such file or directory");
}

TEST(ReadConfig, ReadsOneObjectFromTheFirst32KiB) {
  installationFixture f;
  const std::string valid = testutil::readAll(f.configPath);
  // 4000 levels take 8000 bytes, well inside the 32 KiB that are read, so the row must fail for
  // its depth and not because the text was cut off.
  const std::string deep = std::string(4000, '[') + std::string(4000, ']');
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // "" when readConfig must succeed; "*" for any decoding error
  };
  // 10 << 20 is 10,485,760 characters. Reading ends after 32,768 bytes, in the middle of the
  // string, so the decoder sees an unfinished object.
  std::string bigString = "{\"public_url\":\"" + std::string(10 << 20, 'a') + "\"}";
  // Spaces fill the text to exactly kMaxConfigBytes, which puts the second object on the first
  // unread byte. The "second object" row has the same kind of remainder within the limit and is
  // refused. The subtraction is unsigned, so valid must not be longer than the limit.
  std::string padded = valid + std::string(kMaxConfigBytes - valid.size(), ' ') + "{\"more\":1}";
  const Case cases[] = {
      {"as written", valid, ""},
      {"trailing white space", valid + " \n\t\r\n", ""},
      {"second object", valid + "{}", "trailing configuration data"},
      {"trailing garbage", valid + "x", "trailing configuration data"},
      {"10 MB string", bigString, "*"},
      {"nested arrays", "{\"turn\":" + deep + "}", "*"},
      {"array at the top", "[]", "*"},
      {"duplicate key", "{\"listen\":\"0.0.0.0:1\",\"listen\":\"0.0.0.0:2\"}", "invalid json: duplicate key"},
      {"duplicate key inside turn", "{\"turn\":{\"min_port\":1,\"min_port\":2}}", "invalid json: duplicate key"},
      {"not UTF-8", "{\"bin_dir\":\"\xff\xfe\"}", "*"},
      {"empty", "", "*"},
      // Whatever lies beyond the first 32 KiB is never read.
      {"object, then padding to 32 KiB, then more", padded, ""},
  };
  // One fixture serves all rows, since each overwrites the whole file and readConfig looks at
  // nothing else of the installation.
  for (const auto& c : cases) {
    testutil::writeAll(f.configPath, c.text);
    auto cfg = readConfig(f.configPath);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(cfg) << c.name << ": " << (cfg ? "" : cfg.error().text());
    } else if (std::string_view(c.want) == "*") {
      ASSERT_FALSE(cfg) << c.name;
      // The wording is left open for these rows, but it must fit on one line.
      EXPECT_EQ(cfg.error().text().find('\n'), std::string::npos) << c.name;
    } else {
      ASSERT_FALSE(cfg) << c.name;
      EXPECT_EQ(cfg.error().text(), c.want) << c.name;
    }
  }
}

TEST(ReadConfig, PathThatIsNoFile) {
  vinu::testutil::TempDir tmp;
  // A link may be created to a target that does not exist. Opening it follows the link and fails,
  // and the message must name the link's path, not the target's.
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
  struct Case {
    std::string path;
    std::string want;
  };
  // The verbs differ because the failures come at different steps: a directory can be opened for
  // reading and fails at the read, while an absent file already fails at the open.
  const Case cases[] = {
      {tmp.path(), "read " + tmp.path() + ": is a directory"},
      {tmp / "dangling", "open " + (tmp / "dangling") + ": No such file or directory"},
      {tmp / "absent.json", "open " + (tmp / "absent.json") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = readConfig(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(EncodeConfig, WritesMembersInOrderAndLeavesOutTheUnset) {
  // Turn, Acme, LocalCertificate and AccessEnabled keep their defaults here, and the expected text
  // shows that all four are left out.
  Config cfg;
  cfg.PublicURL = "https://203.0.113.7";
  cfg.Listen = "0.0.0.0:443";
  cfg.MessengerListen = "127.0.0.1:8080";
  cfg.DiscoveryListen = "127.0.0.1:8081";
  cfg.DataDir = "C:/VINU <data> & more";
  cfg.CertFile = "c.pem";
  cfg.KeyFile = "k.pem";
  cfg.BinDir = "bin";
  // Compared whole, which also fixes the two-space indentation and the absence of a newline after
  // the closing brace.
  EXPECT_EQ(EncodeConfig(cfg),
            "{\n"
            "  \"public_url\": \"https://203.0.113.7\",\n"
            "  \"listen\": \"0.0.0.0:443\",\n"
            "  \"messenger_listen\": \"127.0.0.1:8080\",\n"
            "  \"discovery_listen\": \"127.0.0.1:8081\",\n"
            "  \"data_dir\": \"C:/VINU \\u003cdata\\u003e \\u0026 more\",\n"
            "  \"cert_file\": \"c.pem\",\n"
            "  \"key_file\": \"k.pem\",\n"
            "  \"bin_dir\": \"bin\"\n"
            "}");
  // The range counts both ends: 49160 to 49200 is 41 ports, one for each of the 41 allocations.
  cfg.Turn = relay::Config{.Listen = "0.0.0.0:3478", .PublicIP = "203.0.113.7", .MinPort = 49160, .MaxPort = 49200,
                           .MaxAllocations = 41};
  cfg.Acme = certificates::Config{.Email = "a@b", .Directory = "d", .AcceptTerms = true, .HTTPPort = 0};
  cfg.LocalCertificate = "ca";
  cfg.AccessEnabled = true;
  const std::string text = EncodeConfig(cfg);
  // HTTPPort is 0 above, and a zero port is left out inside acme just as unset members are at the
  // top level.
  EXPECT_EQ(text.find("http_port"), std::string::npos);
  // A member missing on the left makes find return npos, the largest size, so the comparison fails
  // for absence as well as for wrong order.
  EXPECT_LT(text.find("\"turn\""), text.find("\"acme\""));
  EXPECT_LT(text.find("\"acme\""), text.find("\"local_certificate\""));
  EXPECT_LT(text.find("\"local_certificate\""), text.find("\"access_enabled\""));
  EXPECT_LT(text.find("\"access_enabled\""), text.find("\"public_url\""));
  // What is written reads back the same.
  vinu::testutil::TempDir tmp;
  testutil::writeAll(tmp / "home.json", text);
  auto back = readConfig(tmp / "home.json");
  ASSERT_TRUE(back) << back.error().text();
  // Encoding the decoded record again and comparing texts covers every written member at once,
  // including the omitted port, which must come back as 0.
  EXPECT_EQ(EncodeConfig(*back), text);
}

TEST(ReserveAddresses, BusyPortClosesWhatWasOpened) {
  installationFixture f;
  auto cfg = readConfig(f.configPath);
  ASSERT_TRUE(cfg);
  // Binds the public listener to loopback for this test, with its port unchanged.
  cfg->Listen = "127.0.0.1:" + std::to_string(f.publicPort);
  {
    auto held = reserveAddresses(*cfg);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_TRUE(testutil::listening(f.publicPort));
    EXPECT_TRUE(testutil::listening(f.portOf("messenger_listen")));
    EXPECT_TRUE(testutil::listening(f.portOf("discovery_listen")));
    // Must free the ports at once, not when held is destroyed: the next check runs while held is
    // still in scope, and the second half needs the same ports again.
    held->CloseAll();
    EXPECT_FALSE(testutil::listening(f.publicPort));
  }
  // Another program holds the messenger's port.
  auto other = platform::tcpListener::Open(cfg->MessengerListen);
  ASSERT_TRUE(other);
  // other stays open to the end of the test, so the messenger's address is certain to be refused.
  auto held = reserveAddresses(*cfg);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(), "port unavailable: " + cfg->MessengerListen);
  // Neither of the other two ports may remain open after the failure, in whatever order they were
  // tried. The messenger's port is not checked, because other is listening there.
  EXPECT_FALSE(testutil::listening(f.publicPort));
  EXPECT_FALSE(testutil::listening(f.portOf("discovery_listen")));
}

}  // namespace
}  // namespace vinu::home
