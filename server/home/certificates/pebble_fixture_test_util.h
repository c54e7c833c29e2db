// For tests: a real ACME authority, Debian's pebble, started on loopback ports
// of its own with a TLS certificate made by the test, and killed when the
// fixture goes. Its HTTP-01 validator fetches challenges from 127.0.0.1 at
// httpPort, where the test's client runs its responder (or deliberately not).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http/client.h"
#include "core/http/testing/test_cert.h"
#include "core/http/tls.h"
#include "core/json_writer.h"
#include "core/test_ports.h"
#include "core/test_temp_dir.h"

namespace vinu::home::certificates::testutil {

inline constexpr const char* kPebble = "/usr/bin/pebble";

struct pebbleOptions {
  // PEBBLE_WFE_NONCEREJECT: the percentage of good nonces refused as bad.
  int nonceRejectPercent = 0;
  // Where the validator fetches HTTP-01 challenges on 127.0.0.1; 0: a free port.
  int httpPort = 0;
};

class pebbleServer {
 public:
  static constexpr std::int64_t kValiditySeconds = 576000;

  explicit pebbleServer(pebbleOptions o = {}) : httpPort(o.httpPort != 0 ? o.httpPort : vinu::testutil::anyFreePort()) {
    const auto cert = http::testing::MakeSelfSigned({"localhost"}, {"127.0.0.1"});
    tlsCertificatePem = cert.certPem;
    write(tmp / "cert.pem", cert.certPem);
    write(tmp / "key.pem", cert.keyPem);
    listenPort_ = vinu::testutil::anyFreePort();
    managementPort_ = vinu::testutil::anyFreePort();
    const int tlsPort = vinu::testutil::anyFreePort();

    json::Writer w(2);
    w.BeginObject().Key("pebble").BeginObject();
    w.Member("listenAddress", "127.0.0.1:" + std::to_string(listenPort_));
    w.Member("managementListenAddress", "127.0.0.1:" + std::to_string(managementPort_));
    w.Member("certificate", tmp / "cert.pem").Member("privateKey", tmp / "key.pem");
    w.Member("httpPort", httpPort).Member("tlsPort", tlsPort);
    w.Member("ocspResponderURL", "").Member("externalAccountBindingRequired", false);
    w.Key("certificateValidityPeriod").Int(kValiditySeconds);
    w.EndObject().EndObject();
    write(tmp / "pebble.json", w.str());

    start(o.nonceRejectPercent);
  }

  ~pebbleServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pebbleServer(const pebbleServer&) = delete;
  pebbleServer& operator=(const pebbleServer&) = delete;

  // Empty when pebble runs and listens; otherwise why not, with its output.
  const std::string& startError() const { return startError_; }

  std::string directoryUrl() const { return "https://127.0.0.1:" + std::to_string(listenPort_) + "/dir"; }
  http::TlsRoots roots() const { return *http::TlsRoots::FromPem(tlsCertificatePem); }

  // The root that issues pebble's certificates (it makes a new one at every start).
  std::string issuingRootPem() const {
    auto client = http::Client::Make({.timeout = std::chrono::seconds(10), .roots = roots()});
    if (!client) return {};
    http::ClientRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(managementPort_) + "/roots/0";
    auto r = client->Do(req);
    return r && r->status == 200 ? r->body : std::string();
  }

  // What pebble printed, for failure messages.
  std::string output() const {
    std::ifstream in(tmp / "pebble.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  vinu::testutil::TempDir tmp{"vinu-pebble-"};
  const int httpPort;
  std::string tlsCertificatePem;

 private:
  static void write(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }

  void start(int nonceRejectPercent) {
    const std::string config = tmp / "pebble.json";
    const std::string log = tmp / "pebble.log";
    const std::string reject = "PEBBLE_WFE_NONCEREJECT=" + std::to_string(nonceRejectPercent);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Dies with the test process even when the test crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const char* argv[] = {kPebble, "-config", config.c_str(), nullptr};
      const char* envp[] = {"PEBBLE_VA_NOSLEEP=1", reject.c_str(), "PATH=/usr/bin:/bin", nullptr};
      ::execve(kPebble, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      ::_exit(127);
    }
    if (pid_ < 0) {
      startError_ = "fork failed";
      return;
    }
    // Ready when both listeners accept; a pebble that ends first has failed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(vinu::testutil::listening(listenPort_) && vinu::testutil::listening(managementPort_))) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        startError_ = "pebble ended at start: " + output();
        return;
      }
      if (std::chrono::steady_clock::now() > until) {
        startError_ = "pebble did not listen within 20 s: " + output();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  int listenPort_ = 0;
  int managementPort_ = 0;
  pid_t pid_ = 0;
  std::string startError_;
};

}  // namespace vinu::home::certificates::testutil
