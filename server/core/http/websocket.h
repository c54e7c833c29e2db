// A server-side WebSocket connection as the programs' logic sees it. The logic
// never waits on it: Send only queues, Close and Drop only ask, and everything
// the peer does arrives through callbacks. The runtime's implementation runs one
// reader and one writer per connection; tests of the logic can implement this
// interface with a fake that records what was sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http/duration.h"

namespace vinu::http {

enum class MessageKind { Text, Binary };

// Settings fixed when a request is upgraded. Durations of zero mean "none".
struct WebSocketOptions {
  // Largest incoming message in bytes; a larger one ends the connection.
  // Zero: no limit. SetReadLimit changes it later.
  std::size_t readLimit = 0;
  // Frames that may wait for the writer. A Send that finds the queue full
  // drops the connection at once instead of waiting.
  std::size_t sendQueueCapacity = 64;
  // Bytes that may wait for the writer; a Send that would take the queue
  // beyond them drops the connection like a full queue. A message that finds
  // the queue empty is always taken, so no single message is refused for its
  // size. Zero: no byte limit.
  std::size_t sendQueueBytes = 0;
  // Deadline for writing one queued frame.
  Duration writeTimeout = std::chrono::seconds(10);
  // Deadline for writing one ping.
  Duration pingWriteTimeout = std::chrono::seconds(5);
};

// Why a connection ended, as given to Callbacks::onEnd.
enum class EndReason {
  PeerClosed,     // the peer sent a close frame
  ReadFailed,     // the peer went away or the transport failed
  ReadTimeout,    // the read deadline passed
  ReadLimit,      // a message was larger than the read limit
  WriteFailed,    // a write failed or missed its deadline
  QueueFull,      // Send found the queue full
  Closed,         // Close was called
  Dropped,        // Drop was called or the server shut down
};
std::string_view EndReasonText(EndReason reason);

class WebSocket {
 public:
  struct Callbacks {
    // One call per complete message, never two at once for one connection. The
    // payload is valid only during the call.
    std::function<void(std::string_view payload, MessageKind kind)> onMessage;
    // A pong frame arrived (typically: move the read deadline).
    std::function<void()> onPong;
    // Exactly once, after reading has stopped and the connection is closed or
    // closing; no onMessage follows. peerCloseCode is the code of the peer's
    // close frame (0 when none arrived).
    std::function<void(EndReason reason, std::uint16_t peerCloseCode)> onEnd;
  };

  virtual ~WebSocket() = default;

  // Begins reading. Call once; until then incoming data waits in the kernel.
  // Messages queued with Send before Start are written anyway.
  virtual void Start(Callbacks callbacks) = 0;

  // Queues one text message for the writer. Never waits. Returns false when
  // the connection is closing or closed, or when the queue is full, in which
  // case the connection is dropped at once. The text is copied.
  virtual bool Send(std::string_view text) = 0;

  // Writes a ping with an empty payload every interval (each with the ping
  // write deadline). Zero stops pinging.
  virtual void StartPings(Duration interval) = 0;

  virtual void SetReadLimit(std::size_t bytes) = 0;
  // Moves the read deadline to now + timeout; zero removes it. When the
  // deadline passes with no call moving it, the connection is dropped.
  virtual void SetReadTimeout(Duration timeout) = 0;

  // Sends a close frame with the code and reason, bypassing the send queue (so
  // it may be called from any thread while the writer is busy), then closes the
  // connection. The frame must be written within writeTimeout, and the
  // connection is closed no later than that either way. Queued messages not yet
  // written are discarded.
  virtual void Close(std::uint16_t code, std::string_view reason, Duration writeTimeout) = 0;

  // Closes the connection without a close frame. Safe to call more than once and
  // from any thread.
  virtual void Drop() = 0;

  // Called from onMessage: nothing more is read or delivered (pings and pongs
  // included, so the read deadline keeps running) until the returned function
  // is called, from any thread, once. Lets the logic finish a message on
  // another thread without giving up the order of the connection's messages.
  virtual std::function<void()> HoldReading() = 0;

  // The client's "ip:port" as the server saw it.
  virtual const std::string& RemoteAddress() const = 0;
};

}  // namespace vinu::http
