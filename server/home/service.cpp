#include "home/service.h"

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "home/check.h"
#include "home/platform.h"
#include "home/supervisor.h"

namespace vinu::home {
namespace {

std::string extendTimeout(std::chrono::milliseconds ms) {
  return "EXTEND_TIMEOUT_USEC=" + std::to_string(std::chrono::microseconds(ms).count());
}

}  // namespace

void serviceHandler::RequestStop() {
  std::lock_guard lock(mu_);
  stopRequested_ = true;
  cv_.notify_all();
}

int serviceHandler::Run(const serviceStart& start) {
  using steady = std::chrono::steady_clock;
  std::optional<Result<void>> result;
  bool readyPosted = false;
  stopSignal stop;

  // 1. Starting, with room for a slow first certificate or backend.
  platform::NotifyService("STATUS=starting\n" + extendTimeout(std::chrono::seconds(30)));

  // 2. The run, on a thread of its own; its ready call and its result come
  // back here.
  std::thread run([&] {
    auto r = start(stop, [&] {
      std::lock_guard lock(mu_);
      readyPosted = true;
      cv_.notify_all();
    });
    std::lock_guard lock(mu_);
    result = std::move(r);
    cv_.notify_all();
  });

  bool running = false;
  bool stopping = false;
  std::optional<steady::time_point> deadline;
  auto nextReport = steady::now() + options_.startReport;
  auto due = [&] { return result || (readyPosted && !running) || (stopRequested_ && !stopping); };
  std::unique_lock lock(mu_);
  for (;;) {
    if (deadline) {
      cv_.wait_until(lock, *deadline, due);
    } else if (!running) {
      cv_.wait_until(lock, nextReport, due);
    } else {
      cv_.wait(lock, due);
    }
    // 6. The run ended.
    if (result) break;
    // 5. A stop request: acknowledged at once, then at most the deadline.
    if (stopRequested_ && !stopping) {
      stopping = true;
      lock.unlock();
      platform::NotifyService("STOPPING=1\n" + extendTimeout(options_.stopDeadline));
      stop.Fire(Error("service stop requested"));
      lock.lock();
      deadline = steady::now() + options_.stopDeadline;
      continue;
    }
    // 4. Ready, unless stopping has begun.
    if (readyPosted && !running) {
      running = true;
      if (!stopping) {
        lock.unlock();
        platform::NotifyService("READY=1\nSTATUS=serving");
        lock.lock();
      }
      continue;
    }
    const auto now = steady::now();
    // 7. The stop took too long: the process ends without waiting for the
    // run; its backends go with it.
    if (deadline && now >= *deadline) {
      lock.unlock();
      run.detach();
      if (options_.abandon) {
        options_.abandon(kServiceStopTimedOut);
      } else {
        std::cout.flush();
        std::_Exit(kServiceStopTimedOut);
      }
      return kServiceStopTimedOut;
    }
    // 3. Still starting.
    if (!running && !stopping && now >= nextReport) {
      lock.unlock();
      platform::NotifyService(extendTimeout(std::chrono::seconds(30)));
      lock.lock();
      nextReport = now + options_.startReport;
    }
  }
  const bool failed = !*result && !stop.Fired();
  lock.unlock();
  run.join();
  return failed ? kServiceFailed : 0;
}

Result<serviceOutcome> maybeService(const std::string& configPath, std::string_view serviceName, const Clock& clock) {
  auto asService = platform::RunningAsService();
  if (!asService) return Fail(asService.error());
  if (!*asService) return serviceOutcome{};
  (void)serviceName;  // the systemd unit names the instance; the Windows service manager needs it

  auto start = [&](const stopSignal& stop, const std::function<void()>& onReady) -> Result<void> {
    auto cfg = readConfig(configPath);
    if (cfg && cfg->Acme) return Fail("IP certificate renewal is not available in this build");
    auto inst = loadInstallation(configPath, clock);
    if (!inst) return Fail(inst.error());
    auto listeners = reserveAddresses(inst->config);
    if (!listeners) return Fail(listeners.error());
    return runWithReady(stop, *inst, *listeners, onReady, {.out = &std::cout});
  };
  serviceHandler handler;
  // Watching before the run's threads start, so that none of them takes
  // SIGTERM's default action.
  auto watcher = platform::stopRequests::Watch([&handler] { handler.RequestStop(); });
  if (!watcher) return Fail(watcher.error());
  const int status = handler.Run([&](const stopSignal& stop, const std::function<void()>& onReady) {
    auto ran = start(stop, onReady);
    // The journal keeps what a service writes; this line is the operator's
    // only clue why it stopped.
    if (!ran) std::cerr << ran.error().text() << std::endl;
    return ran;
  });
  return serviceOutcome{.ranAsService = true, .status = status};
}

}  // namespace vinu::home
