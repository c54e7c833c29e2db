// The service handler with stand-in runs: what the service manager is told
// (through a notification socket of the test's own) and the exit status for
// an orderly stop, a failure, and a stop that takes too long.
#include "home/service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/test_temp_dir.h"

namespace vinu::home {
namespace {

using namespace std::chrono_literals;

// Receives what NotifyService sends while it lives.
class notifySocket {
 public:
  notifySocket() {
    path_ = tmp_ / "notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval t{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~notifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  // The next report, or "" after 5 s.
  std::string Next() {
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  testutil::TempDir tmp_;
  std::string path_;
  int fd_ = -1;
};

TEST(Service, ReadyThenAnOrderlyStop) {
  notifySocket manager;
  serviceHandler handler({.startReport = 50ms});
  std::promise<void> stopSeen;
  auto status = std::async(std::launch::async, [&] {
    return handler.Run([&](const stopSignal& stop, const std::function<void()>& ready) -> Result<void> {
      std::this_thread::sleep_for(120ms);  // a slow start: reported again meanwhile
      ready();
      stop.Wait();
      stopSeen.set_value();
      return {};
    });
  });
  EXPECT_EQ(manager.Next(), "STATUS=starting\nEXTEND_TIMEOUT_USEC=30000000");
  EXPECT_EQ(manager.Next(), "EXTEND_TIMEOUT_USEC=30000000");
  std::string report;
  while ((report = manager.Next()) == "EXTEND_TIMEOUT_USEC=30000000") {
  }
  EXPECT_EQ(report, "READY=1\nSTATUS=serving");
  handler.RequestStop();
  EXPECT_EQ(manager.Next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=10000000");
  EXPECT_EQ(status.get(), 0);
  EXPECT_EQ(stopSeen.get_future().wait_for(0s), std::future_status::ready);
}

TEST(Service, ExitStatuses) {
  notifySocket manager;
  // A run that fails on its own: 1, so that the manager restarts it.
  serviceHandler failing;
  EXPECT_EQ(failing.Run([](const stopSignal&, const std::function<void()>& ready) -> Result<void> {
              ready();
              return Fail("vinu-messenger exited unexpectedly");
            }),
            kServiceFailed);

  // A failure caused by the stop itself is an orderly end.
  serviceHandler stopped;
  std::thread asker([&] {
    std::this_thread::sleep_for(50ms);
    stopped.RequestStop();
  });
  EXPECT_EQ(stopped.Run([](const stopSignal& stop, const std::function<void()>&) -> Result<void> {
              stop.Wait();
              return Fail("vinu-messenger: service stop requested");
            }),
            0);
  asker.join();

  // A run that ignores the stop: the service gives up after the deadline
  // with 2 and does not wait for it.
  std::atomic<int> abandoned{-1};
  std::promise<void> release;
  auto released = release.get_future().share();
  serviceHandler stuck({.stopDeadline = 200ms, .abandon = [&](int status) { abandoned = status; }});
  stuck.RequestStop();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(stuck.Run([released](const stopSignal&, const std::function<void()>&) -> Result<void> {
              released.wait();
              return {};
            }),
            kServiceStopTimedOut);
  EXPECT_EQ(abandoned, kServiceStopTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  // The abandoned run finishes later on its own, touching only what it shares.
  release.set_value();
}

TEST(Service, NotAServiceWithoutAManager) {
  ::unsetenv("NOTIFY_SOCKET");
  auto outcome = maybeService("/nonexistent/home.json", "VINUHome");
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->ranAsService);
}

}  // namespace
}  // namespace vinu::home
