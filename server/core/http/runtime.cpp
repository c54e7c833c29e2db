/*
 * Runs a group of asio event loops, each on its own thread, plus a thread pool for blocking jobs
 * that is created on first use. Posted functions and timers go to the core's first loop, while
 * loopForConnection takes the loops in turn. A timer's state is shared between its handle and its
 * pending wait, and is driven through a strand. Shutdown needs Stop before Join, because the work
 * guards keep idle loops running.
 */
#include "core/http/runtime.h"

#include <algorithm>

#include "core/http/internal/asio.h"
#include "core/process_limits.h"

namespace vinu::http {
namespace detail {

namespace {
// Which runtime, if any, owns the current thread.
thread_local const RuntimeCore* currentRuntime = nullptr;
}  // namespace

bool currentRuntimeIs(const RuntimeCore& core) { return currentRuntime == &core; }

RuntimeCore::RuntimeCore(unsigned n) : threadCount(n) {
  work.push_back(asio::make_work_guard(io));
  // Starts at 1 because io is itself the first loop, so n threads need only n - 1 more.
  for (unsigned i = 1; i < n; ++i) {
    more.push_back(std::make_unique<Loop>());
    work.push_back(asio::make_work_guard(*more.back()));
  }
}

RuntimeCore::~RuntimeCore() {
  // The guards refer to the loops, so they are released while all loops still exist.
  work.clear();
  io.DestroyHandlers();
  for (auto& loop : more) loop->DestroyHandlers();
}

asio::io_context& RuntimeCore::loopForConnection() {
  // Only the counter's own atomicity matters here, hence relaxed order. With 4 loops, a counter
  // value of 5 picks loop 1.
  return loop(nextLoop.fetch_add(1, std::memory_order_relaxed) % threadCount);
}

struct TimerState : std::enable_shared_from_this<TimerState> {
  TimerState(asio::io_context& io, Duration p, std::function<void()> f)
      : timer(asio::make_strand(io)), period(p), fn(std::move(f)) {}

  void Arm(SteadyTime at) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // Cancelling the wait sets ec, but a wait that had already expired is queued without an
      // error; the flag catches that case.
      if (ec || self->cancelled.load()) {
        self->fn = nullptr;  // callbacks often hold their own timer: break the cycle
        return;
      }
      self->fn();
      if (self->period <= Duration::zero() || self->cancelled.load()) {
        self->done.store(true);
        self->fn = nullptr;
        return;
      }
      // The next tick keeps the rhythm, but one that is already due runs
      // once rather than catching up with every missed period.
      const auto now = std::chrono::steady_clock::now();
      // With a 100 ms period and a tick due at 1000, a callback ending at 1030 is followed by one
      // at 1100; ending at 1350, by one at once, and the rhythm continues from 1350.
      self->Arm(std::max(self->timer.expiry() + self->period, now));
    });
  }

  asio::steady_timer timer;
  Duration period;
  std::function<void()> fn;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};
};

}  // namespace detail

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

Timer::~Timer() { Cancel(); }

void Timer::Cancel() {
  if (!state_) return;
  // Emptying the handle first makes a second Cancel do nothing.
  auto s = std::move(state_);
  s->cancelled.store(true);
  // The asio timer is not thread-safe, so it is cancelled on its strand; the captured pointer
  // keeps it alive until then.
  detail::asio::post(s->timer.get_executor(), [s] { s->timer.cancel(); });
}

bool Timer::Active() const { return state_ && !state_->cancelled.load() && !state_->done.load(); }

Runtime::Runtime(unsigned threads)
    : core_(std::make_unique<detail::RuntimeCore>(threads != 0 ? threads : UsableProcessors())) {}

Runtime::~Runtime() {
  Stop();
  Join();
}

void Runtime::Start() {
  std::lock_guard lock(core_->mu);
  if (core_->started) return;
  core_->started = true;
  for (unsigned i = 0; i < core_->threadCount; ++i) {
    auto& loop = core_->loop(i);
    core_->threads.emplace_back([core = core_.get(), &loop] {
      detail::currentRuntime = core;
      // Handlers report failures as values; an exception escaping one is a
      // bug, and letting it end the process is the honest outcome.
      loop.run();
      detail::currentRuntime = nullptr;
    });
  }
}

void Runtime::Stop() {
  for (auto& w : core_->work) w.reset();
  core_->io.stop();
  for (auto& loop : core_->more) loop->stop();
  std::lock_guard lock(core_->mu);
  // Set under the lock that Blocking takes, so no pool can be created after this point.
  core_->stopped = true;
  if (core_->blocking) core_->blocking->stop();
}

void Runtime::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(core_->mu);
    // Joining happens outside the lock, since a running job may call Blocking, which needs it.
    threads.swap(core_->threads);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  // Blocking jobs may still post to the loop; after it stopped that is harmless.
  std::unique_ptr<detail::asio::thread_pool> blocking;
  {
    std::lock_guard lock(core_->mu);
    blocking.swap(core_->blocking);
  }
  if (blocking) blocking->join();
}

bool Runtime::OnRuntimeThread() const { return detail::currentRuntime == core_.get(); }

unsigned Runtime::Threads() const { return core_->threadCount; }

void Runtime::Post(std::function<void()> fn) { detail::asio::post(core_->io, std::move(fn)); }

void Runtime::Blocking(std::function<void()> fn) {
  std::lock_guard lock(core_->mu);
  if (core_->stopped) return;
  if (!core_->blocking) core_->blocking = std::make_unique<detail::asio::thread_pool>(kBlockingThreads);
  detail::asio::post(*core_->blocking, std::move(fn));
}

Timer Runtime::After(Duration delay, std::function<void()> fn) {
  auto s = std::make_shared<detail::TimerState>(core_->io, Duration::zero(), std::move(fn));
  // Taken before posting, so time spent in the queue does not lengthen the delay.
  const auto at = std::chrono::steady_clock::now() + delay;
  detail::asio::post(s->timer.get_executor(), [s, at] { s->Arm(at); });
  return Timer(s);
}

Timer Runtime::Every(Duration period, std::function<void()> fn) {
  // A stored period of zero would mean one-shot, so it is raised to at least one tick of Duration.
  auto s = std::make_shared<detail::TimerState>(core_->io, std::max(period, Duration(1)), std::move(fn));
  const auto at = std::chrono::steady_clock::now() + period;
  detail::asio::post(s->timer.get_executor(), [s, at] { s->Arm(at); });
  return Timer(s);
}

}  // namespace vinu::http
