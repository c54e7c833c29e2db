/*
 * Keeps a flag, a reason and a list of callbacks behind one mutex in a shared state, where the
 * flag turns from false to true once. Firing stores the reason, wakes the blocked waiters and then
 * runs the callbacks on the firing thread. A child signal hangs on its parent through a callback
 * in the parent's state, which the child's destructor removes.
 */
#include "home/stop_signal.h"

#include <utility>

namespace vinu::home {

struct stopSignal::state {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  Error reason{""};
  std::uint64_t nextId = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;

  std::uint64_t add(std::function<void()> fn) {
    std::unique_lock lock(mu);
    if (fired) {
      lock.unlock();
      // Runs with mu released. The 0 tells the caller that nothing was registered, since real ids
      // start at 1.
      fn();
      return 0;
    }
    const std::uint64_t id = nextId++;
    callbacks.emplace_back(id, std::move(fn));
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    std::erase_if(callbacks, [id](const auto& c) { return c.first == id; });
  }

  void fire(const Error& why) {
    decltype(callbacks) toCall;
    {
      std::lock_guard lock(mu);
      if (fired) return;
      fired = true;
      reason = why;
      toCall.swap(callbacks);
    }
    cv.notify_all();
    // mu must be free here: a child's callback locks it again to read the reason, which would
    // deadlock on this non-recursive mutex.
    for (auto& [id, fn] : toCall) fn();
  }
};

stopSignal::stopSignal() : state_(std::make_shared<state>()) {}

stopSignal::stopSignal(const stopSignal& parent) : state_(std::make_shared<state>()), parent_(parent.state_) {
  // The callback holds the child's state, not the child, so a parent that
  // fires while the child is being destroyed touches nothing freed.
  std::weak_ptr<state> child = state_;
  std::weak_ptr<state> from = parent_;
  parentRegistration_ = parent_->add([child, from] {
    auto c = child.lock();
    auto p = from.lock();
    if (c && p) {
      Error why = [&] {
        std::lock_guard lock(p->mu);
        return p->reason;
      }();
      c->fire(why);
    }
  });
}

stopSignal::~stopSignal() {
  // Once the parent has fired its list is empty, and the removal finds nothing.
  if (parent_ && parentRegistration_ != 0) parent_->remove(parentRegistration_);
}

void stopSignal::Fire(const Error& reason) const { state_->fire(reason); }

bool stopSignal::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

Error stopSignal::Reason() const {
  std::lock_guard lock(state_->mu);
  return state_->reason;
}

bool stopSignal::WaitFor(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->fired; });
}

void stopSignal::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->fired; });
}

void stopSignal::OnFire(std::function<void()> fn) const { state_->add(std::move(fn)); }

}  // namespace vinu::home
