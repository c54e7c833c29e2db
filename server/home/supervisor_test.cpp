// The supervisor with real backends (the built vinu-discovery and
// vinu-messenger) and with small stand-in scripts where a backend must
// misbehave: a run is started in-process, observed from outside (ports,
// /proc, a TLS client) and stopped.
#include "home/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/http/client.h"
#include "core/http/testing/raw_conn.h"
#include "home/certificate_runtime.h"
#include "home/certificates/pebble_fixture_test_util.h"
#include "home/installation_fixture_test_util.h"

namespace vinu::home {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The processes this test process started, by id, with their program names.
std::map<int, std::string> children() {
  std::map<int, std::string> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string status = testutil::readAll(e.path() / "status");
    std::string comm, ppid;
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Name:\t")) comm = line.substr(6);
      if (line.starts_with("PPid:\t")) ppid = line.substr(6);
    }
    if (ppid == me) out[std::stoi(name)] = comm;
  }
  return out;
}

int childNamed(const std::string& comm) {
  for (const auto& [pid, name] : children())
    if (name == comm) return pid;
  return 0;
}

void writeScript(const std::string& path, const std::string& body) {
  testutil::writeAll(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// A loaded installation whose backends are the real programs, the relay on a
// loopback port of its own; tests swap bin_dir for stand-ins.
struct supervisorFixture {
  // The real time: the gateway's certificate is checked by a real TLS client.
  explicit supervisorFixture(homeinit::initOptions o = testutil::installationFixture::defaults())
      : f(o, std::time(nullptr)) {
    auto loaded = loadInstallation(f.configPath, f.clock);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text());
    inst = std::move(*loaded);
    inst.config.BinDir = VINU_TEST_BIN_DIR;
    if (inst.config.Turn) {
      // Outside the relay range the installation was made with, free for UDP too.
      int port = 0;
      do port = vinu::testutil::anyFreeTcpAndUdpPort();
      while (port >= inst.config.Turn->MinPort && port <= inst.config.Turn->MaxPort);
      inst.config.Turn->Listen = "127.0.0.1:" + std::to_string(port);
    }
    stand = f.tmp / "stand-ins";
    fs::create_directories(stand);
  }

  // Backends from the stand-in folder; a missing one is linked to the real program.
  void useStandIns() {
    for (const char* name : {"vinu-discovery", "vinu-messenger"}) {
      if (!fs::exists(stand + "/" + name)) fs::create_symlink(std::string(VINU_TEST_BIN_DIR) + "/" + name, stand + "/" + name);
    }
    inst.config.BinDir = stand;
  }

  reservedListeners reserve() {
    auto l = reserveAddresses(inst.config);
    EXPECT_TRUE(l) << (l ? "" : l.error().text());
    return l ? std::move(*l) : reservedListeners{};
  }

  supervisorOptions options(std::ostream* out = nullptr) {
    supervisorOptions o;
    o.out = out;
    o.threads = 2;
    o.environment = [](std::string_view name) -> std::optional<std::string> {
      if (name == "PATH") return "/usr/bin:/bin";
      if (name == "HOME") return "/nonexistent-home";
      if (name == "TMP") return "";  // set but empty: left out
      if (name == "SECRET_OF_THE_SUPERVISOR") return "do not pass on";
      return std::nullopt;
    };
    return o;
  }

  testutil::installationFixture f;
  installation inst;
  std::string stand;
};

// A run on its own thread; Started() waits for its ready callback.
struct backgroundRun {
  backgroundRun(supervisorFixture& fx, reservedListeners& l, supervisorOptions o) {
    result = std::async(std::launch::async, [&fx, &l, o, this] {
      return runWithReady(parent, fx.inst, l, [this] { ready.set_value(); }, o);
    });
  }
  bool Started() { return ready.get_future().wait_for(20s) == std::future_status::ready; }
  Result<void> Get() {
    if (result.wait_for(30s) != std::future_status::ready) return Fail("run did not return");
    return result.get();
  }

  stopSignal parent;
  std::promise<void> ready;
  std::future<Result<void>> result;
};

http::Client tlsClient(const supervisorFixture& fx) {
  auto roots = http::TlsRoots::FromPem(testutil::readAll(fx.inst.config.CertFile));
  EXPECT_TRUE(roots);
  const int port = fx.f.publicPort;
  auto client = http::Client::Make({.timeout = 5s,
                                    .roots = *roots,
                                    .dialAddress = [port](std::string_view, std::string_view) {
                                      return "127.0.0.1:" + std::to_string(port);
                                    }});
  EXPECT_TRUE(client);
  return *client;
}

TEST(Supervisor, GatewayLoopsAreTwoInFiveProcessorsAndAtLeastTwo) {
  for (auto [processors, loops] : {std::pair{1u, 2u}, {2u, 2u}, {4u, 2u}, {5u, 2u}, {8u, 3u}, {15u, 6u}, {64u, 25u}})
    EXPECT_EQ(gatewayLoops(processors), loops) << processors;
}

TEST(Supervisor, Environments) {
  supervisorFixture fx;
  auto env = fx.options().environment;
  EXPECT_EQ(systemEnv(env), (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/nonexistent-home"}));
  EXPECT_EQ(discoveryEnv(fx.inst, env),
            (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/nonexistent-home",
                                      "LISTEN_ADDR=" + fx.inst.config.DiscoveryListen}));

  const auto& s = fx.inst.secrets;
  const std::string queue = fx.inst.config.DataDir + "/queue";
  fx.inst.config.Turn->PublicIP = "203.0.113.7";
  fx.inst.config.Turn->Listen = "0.0.0.0:3478";
  std::vector<std::string> full = {
      "PATH=/usr/bin:/bin",
      "HOME=/nonexistent-home",
      "ROOM_HASH=" + s.Get("ROOM_HASH"),
      "ADMIN_PUBKEY_B64=" + s.Get("ADMIN_PUBKEY_B64"),
      "ADMIN_PRIVKEY_B64=" + s.Get("ADMIN_PRIVKEY_B64"),
      "CALLS_ACCESS_KEY_B64=" + s.Get("CALLS_ACCESS_KEY_B64"),
      "CALLS_TURN_URLS=turn:203.0.113.7:3478?transport=udp,turn:203.0.113.7:3478?transport=tcp",
      "CALLS_TURN_SECRET=" + s.Get("CALLS_TURN_SECRET"),
      "CALLS_RELAY_ONLY=true",
      "ACCESS_STATE_FILE=" + queue + "/access/state.json",
      "ACCESS_OWNER_CLAIM_SHA256=" + s.Get("ACCESS_OWNER_CLAIM_SHA256"),
      "ACCESS_OWNER_CLAIM_EXPIRES=" + s.Get("ACCESS_OWNER_CLAIM_EXPIRES"),
      "SERVER_MODE=LIGHT",
      "LISTEN_ADDR=" + fx.inst.config.MessengerListen,
      "DISCOVERY_URL=http://" + fx.inst.config.DiscoveryListen,
      "PUBLIC_ENDPOINT=203.0.113.7:" + std::to_string(fx.f.publicPort),
      "OFFLINE_QUEUE_DIR=" + queue,
  };
  EXPECT_EQ(backendEnv(fx.inst, env), full);
  for (const auto& key : {"ROOM_HASH", "CALLS_TURN_SECRET", "ACCESS_OWNER_CLAIM_SHA256"})
    EXPECT_FALSE(s.Get(key).empty()) << key;

  // Without the relay and without access control; IPv6 addresses in brackets.
  fx.inst.config.Turn.reset();
  fx.inst.config.AccessEnabled = false;
  fx.inst.publicUrl = *net::ParseUrl("https://[2001:db8::7]:8443");
  auto bare = backendEnv(fx.inst, env);
  EXPECT_EQ(bare.size(), 11u);
  for (const auto& e : bare) {
    EXPECT_FALSE(e.starts_with("CALLS_TURN") || e.starts_with("ACCESS_") || e.starts_with("CALLS_RELAY")) << e;
  }
  EXPECT_EQ(bare[9], "PUBLIC_ENDPOINT=[2001:db8::7]:8443");
  fx.inst.config.Turn = relay::Config{.Listen = "[::]:3479", .PublicIP = "2001:db8::9"};
  EXPECT_EQ(backendEnv(fx.inst, env)[6],
            "CALLS_TURN_URLS=turn:[2001:db8::9]:3479?transport=udp,turn:[2001:db8::9]:3479?transport=tcp");
}

TEST(Supervisor, ServesThroughTheGatewayAndStopsInOrder) {
  supervisorFixture fx;
  // The discovery stand-in records the environment it was given, then
  // becomes the real program.
  const std::string envFile = fx.f.tmp / "discovery.env";
  writeScript(fx.stand + "/vinu-discovery", "tr '\\0' '\\n' < /proc/$$/environ > " + envFile + "\nexec " +
                                                std::string(VINU_TEST_BIN_DIR) + "/vinu-discovery");
  fx.useStandIns();
  auto listeners = fx.reserve();
  std::ostringstream out;
  backgroundRun run(fx, listeners, fx.options(&out));
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(out.str(), "VINU Home ready at " + fx.inst.config.PublicURL +
                           " (LIGHT). Ctrl+C stops its own backends and native relay.\n");

  EXPECT_EQ(testutil::readAll(envFile),
            "PATH=/usr/bin:/bin\nHOME=/nonexistent-home\nLISTEN_ADDR=" + fx.inst.config.DiscoveryListen + "\n");
  auto kids = children();
  EXPECT_NE(childNamed("vinu-discovery"), 0);
  EXPECT_NE(childNamed("vinu-messenger"), 0);

  // The directory answers through the gateway; the messenger registered
  // itself there with the public endpoint.
  auto client = tlsClient(fx);
  const std::string base = "https://203.0.113.7:" + std::to_string(fx.f.publicPort);
  // The heartbeat is sent at the messenger's start, so the room shows up
  // shortly after the ready line.
  std::string online;
  for (int i = 0; i < 100 && online.empty(); ++i) {
    auto lookup = client.Do({.url = base + "/api/v1/rooms/lookup?hash=" + fx.inst.secrets.Get("ROOM_HASH")});
    ASSERT_TRUE(lookup) << lookup.error().text();
    if (lookup->status == 200) online = lookup->body;
    else std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(online.find("\"endpoint\":\"203.0.113.7:" + std::to_string(fx.f.publicPort) + "\""), std::string::npos)
      << online;
  auto join = client.Do({.url = base + "/i/"});
  ASSERT_TRUE(join) << join.error().text();
  EXPECT_EQ(join->status, 200);
  EXPECT_EQ(join->headers.Get("Cache-Control"), "no-store");

  const auto asked = std::chrono::steady_clock::now();
  run.parent.Fire(Error("interrupted"));
  auto ended = run.Get();
  EXPECT_TRUE(ended) << ended.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_TRUE(children().empty());
  for (int port : {fx.f.publicPort, fx.f.portOf("messenger_listen"), fx.f.portOf("discovery_listen")})
    EXPECT_FALSE(testutil::listening(port)) << port;
  // The lock went with the run: the next one may start.
  EXPECT_TRUE(instanceGuard(fx.inst));
}

TEST(Supervisor, ABackendThatDiesStopsTheInstallation) {
  supervisorFixture fx;
  auto listeners = fx.reserve();
  backgroundRun run(fx, listeners, fx.options());
  ASSERT_TRUE(run.Started());
  const int messenger = childNamed("vinu-messenger");
  ASSERT_NE(messenger, 0);
  ::kill(messenger, SIGKILL);
  auto ended = run.Get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "vinu-messenger exited unexpectedly");
  EXPECT_TRUE(children().empty());
  EXPECT_FALSE(testutil::listening(fx.f.publicPort));
}

// Start-up failures: each with its message, nothing left running, every port
// given back.
TEST(Supervisor, StartupFailures) {
  struct row {
    const char* name;
    std::string messengerScript;  // empty: the real program
    std::string discoveryScript;
    std::string want;
  };
  std::vector<row> rows = {
      {"messenger never listens", "exec sleep 60", "", "vinu-messenger: backend startup timed out"},
      {"messenger exits while starting", "exit 3", "", "vinu-messenger: vinu-messenger exited unexpectedly"},
      {"discovery exits while starting", "", "exit 0", "vinu-discovery: vinu-discovery exited unexpectedly"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    supervisorFixture fx;
    if (!r.messengerScript.empty()) writeScript(fx.stand + "/vinu-messenger", r.messengerScript);
    if (!r.discoveryScript.empty()) writeScript(fx.stand + "/vinu-discovery", r.discoveryScript);
    fx.useStandIns();
    auto listeners = fx.reserve();
    auto o = fx.options();
    o.readiness.deadline = 1500ms;
    stopSignal parent;
    const auto began = std::chrono::steady_clock::now();
    auto ran = runWithReady(parent, fx.inst, listeners, {}, o);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text(), r.want);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_TRUE(children().empty());
    for (int port : {fx.f.publicPort, fx.f.portOf("messenger_listen"), fx.f.portOf("discovery_listen")})
      EXPECT_FALSE(testutil::listening(port)) << port;
  }

  // A program that cannot be run, and a relay port that is taken.
  supervisorFixture fx;
  testutil::writeAll(fx.stand + "/vinu-discovery", "not a program");
  fx.useStandIns();
  auto listeners = fx.reserve();
  stopSignal parent;
  auto ran = runWithReady(parent, fx.inst, listeners, {}, fx.options());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "cannot start vinu-discovery");

  auto taken = platform::tcpListener::Open(fx.inst.config.Turn->Listen);
  ASSERT_TRUE(taken);
  listeners = fx.reserve();
  ran = runWithReady(parent, fx.inst, listeners, {}, fx.options());
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().text().starts_with("native TURN startup: ")) << ran.error().text();
  EXPECT_FALSE(testutil::listening(fx.f.publicPort));
}

TEST(Supervisor, OneSupervisorPerDataFolder) {
  supervisorFixture fx;
  auto listeners = fx.reserve();
  backgroundRun run(fx, listeners, fx.options());
  ASSERT_TRUE(run.Started());
  const auto before = children();

  // The same folder spelled differently, on other ports, with backends that
  // would leave a mark if they were ever started.
  supervisorFixture other;
  other.inst.config.DataDir = fx.inst.config.DataDir + "/./queue/..";
  const std::string mark = other.f.tmp / "started";
  writeScript(other.stand + "/vinu-discovery", "touch " + mark);
  writeScript(other.stand + "/vinu-messenger", "touch " + mark);
  other.useStandIns();
  auto second = other.reserve();
  stopSignal parent;
  auto refused = runWithReady(parent, other.inst, second, {}, other.options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "installation is already running or its lock cannot be acquired");
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_FALSE(testutil::listening(other.f.publicPort));
  EXPECT_EQ(children(), before);

  run.parent.Fire(Error("interrupted"));
  EXPECT_TRUE(run.Get());
}

TEST(Supervisor, ReadinessWaitsForTheListenerAndTheSignal) {
  stopSignal signal;
  const int port = testutil::freePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto late = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    return platform::tcpListener::Open(address);
  });
  EXPECT_TRUE(ready(signal, address, {.deadline = 5s}));
  auto quiet = ready(signal, "127.0.0.1:" + std::to_string(testutil::freePort()), {.deadline = 300ms});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().text(), "backend startup timed out");
  signal.Fire(Error("interrupted"));
  auto stopped = ready(signal, "127.0.0.1:" + std::to_string(testutil::freePort()), {.deadline = 5s});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "interrupted");
}

// With automatic certificates, against a real ACME authority: the hourly
// check (here every 50 ms, the clock moved past half the certificate's life)
// renews while the gateway serves; the next handshake gets the new
// certificate, and a connection made before keeps working.
TEST(Supervisor, RenewsItsCertificateWhileServing) {
  certificates::testutil::pebbleServer pebble;
  ASSERT_EQ(pebble.startError(), "");
  auto o = testutil::installationFixture::defaults();
  o.publicIp = "127.0.0.1";
  o.turn = false;
  supervisorFixture fx(o);
  fx.inst.config.Acme = certificates::Config{.Email = "ops@vinu-home.example",
                                             .Directory = pebble.directoryUrl(),
                                             .AcceptTerms = true,
                                             .HTTPPort = pebble.httpPort};
  certificates::acmePolicy policy;
  policy.validate = [](const certificates::Config&) { return Result<void>{}; };
  policy.certifiableIp = [](std::string_view ip) { return ip == "127.0.0.1"; };
  policy.authorityRoots = pebble.roots();
  // A little ahead of the real time: the authority dates a certificate from
  // the second it signs it, and the manager refuses one not valid yet.
  ManualClock clock = ManualClock::AtUnix(std::time(nullptr) + 60);

  // The first certificate, as -certificate-renew would get it.
  auto first = certificateManager(fx.inst.config, "127.0.0.1", clock, &policy)->Renew(true);
  ASSERT_TRUE(first) << first.error().text() << "\n" << pebble.output();
  const std::string root = pebble.issuingRootPem();
  ASSERT_FALSE(root.empty());

  auto listeners = fx.reserve();
  auto options = fx.options();
  options.clock = &clock;
  options.acmeTestPolicy = &policy;
  options.certificateCheck = 50ms;
  backgroundRun run(fx, listeners, options);
  ASSERT_TRUE(run.Started());
  auto connect = [&] {
    return http::testing::RawConn::Connect(static_cast<std::uint16_t>(fx.f.publicPort),
                                           http::testing::RawTlsOptions{.rootsPem = root, .serverName = "127.0.0.1"});
  };
  auto ask = [](http::testing::RawConn& c) {
    if (!c.Send("GET /i/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return 0;
    auto r = http::testing::ReadResponse(c, 5s);
    return r ? r->status : 0;
  };
  auto before = connect();
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(ask(*before), 200);
  const std::string firstLeaf = before->PeerCertificatePem();
  const std::string bundleBefore = testutil::readAll(fx.inst.config.CertFile);

  // Half the certificate's life later.
  clock.Advance(std::chrono::hours(81));
  const std::string status = files::JoinPath(fx.inst.config.DataDir, kCertificateStatusFile);
  for (int i = 0; i < 600 && testutil::readAll(fx.inst.config.CertFile) == bundleBefore; ++i)
    std::this_thread::sleep_for(50ms);
  clock.Set(FromUnixSeconds(std::time(nullptr) + 60));  // no further renewals
  ASSERT_NE(testutil::readAll(fx.inst.config.CertFile), bundleBefore) << pebble.output();

  auto after = connect();
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(ask(*after), 200);
  EXPECT_NE(after->PeerCertificatePem(), firstLeaf);
  EXPECT_NE(testutil::readAll(fx.inst.config.CertFile).find(after->PeerCertificatePem().substr(28, 64)),
            std::string::npos);
  EXPECT_EQ(ask(*before), 200);  // the old connection is still served
  for (int i = 0; i < 100 && testutil::readAll(status).find("\"renewal_ok\":true") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(testutil::readAll(status).find("\"renewal_ok\":true"), std::string::npos);

  run.parent.Fire(Error("interrupted"));
  EXPECT_TRUE(run.Get());
}

}  // namespace
}  // namespace vinu::home
