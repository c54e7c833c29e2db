// One accepted device (or call channel) connection: its identity from the
// handshake and its bounded send queue. Sending never waits: a frame either goes
// into the queue at once or the device is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/http/websocket.h"
#include "messenger/settings.h"

namespace vinu::messenger {

constexpr std::size_t kSendQueueCapacity = 64;
constexpr auto kCloseWriteTimeout = std::chrono::seconds(1);

class clientConn {
 public:
  clientConn(std::shared_ptr<http::WebSocket> conn, PublicKey pub, std::string pubB64, std::string session,
             bool queueAware, bool queueReset, TimePoint joined);

  const PublicKey pub;
  const std::string pubB64;
  const std::string session;
  const bool queueAware;
  const bool queueReset;
  const TimePoint joined;
  // Set by the call channel when the device wants inbox status messages.
  std::atomic<bool> inboxAware{false};

  // Queued frames delivered and not yet acknowledged, at most one per sender.
  std::mutex mailMu;
  std::map<std::string, std::string, std::less<>> mailInFlight;

  // Queued frames of this device on their way to the disk, in the order they
  // were read. One blocking job at a time writes them (server::writeQueued);
  // reading goes on meanwhile, so frames that arrive during a write go to disk
  // together in the next one.
  struct queuedWrite {
    std::string recipient;
    std::string msgID;
    std::string frame;
    std::uint64_t readAt = 0;  // mailbox::beginRead() when read
  };
  struct diskLane {
    std::mutex mu;
    std::vector<queuedWrite> waiting;
    bool busy = false;  // a job is writing or about to take `waiting`
    // Set while reading is held: too many frames waiting, or a message that
    // must not overtake them (kept in `deferred`).
    std::function<void()> resume;
    std::optional<std::string> deferred;
  };
  diskLane disk;

  // Queues a copy of the frame. False when the record is stopped or the queue
  // was full, in which case the connection has been dropped.
  bool enqueue(std::string_view frame);
  // Writes first ahead of everything enqueued so far and lets the writer go on
  // with the rest. Until then frames wait here, so the accepted message is
  // always the first frame a device sees after its challenge.
  bool open(std::string_view first);
  // Closes the queue and drops the connection. Safe to call more than once.
  void stop();
  // A close frame with the code and reason (1 s to write it), then the
  // connection closes.
  void closeWith(std::uint16_t code, std::string_view reason);

  http::WebSocket& conn() const { return *conn_; }
  const void* connId() const { return conn_.get(); }

 private:
  std::shared_ptr<http::WebSocket> conn_;
  std::mutex queueMu_;
  bool closed_ = false;
  bool opened_ = false;
  std::deque<std::string> early_;
};

using clientRef = std::shared_ptr<clientConn>;

}  // namespace vinu::messenger
