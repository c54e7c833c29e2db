/*
 * Keeps frames in early_ until open() sends the first one, then passes later frames straight to
 * the socket; stop() ends both phases. queueMu_ covers the flags and the list, so a frame enqueued
 * during open() follows the early ones.
 */
#include "messenger/client_conn.h"

namespace vinu::messenger {

clientConn::clientConn(std::shared_ptr<http::WebSocket> conn, PublicKey pubKey, std::string keyText,
                       std::string token, bool aware, bool reset, TimePoint at)
    : pub(pubKey),
      pubB64(std::move(keyText)),
      session(std::move(token)),
      queueAware(aware),
      queueReset(reset),
      joined(at),
      conn_(std::move(conn)) {}

bool clientConn::enqueue(std::string_view frame) {
  std::lock_guard lock(queueMu_);
  if (closed_) return false;
  if (!opened_) {
    // The 64 frame limit applies to this waiting list; one more drops the connection.
    if (early_.size() >= kSendQueueCapacity) {
      conn_->Drop();
      return false;
    }
    early_.emplace_back(frame);
    return true;
  }
  return conn_->Send(frame);
}

bool clientConn::open(std::string_view first) {
  std::lock_guard lock(queueMu_);
  if (closed_ || opened_) return false;
  opened_ = true;
  bool ok = conn_->Send(first);
  // After a failed Send the remaining frames are skipped.
  for (const auto& frame : early_) ok = ok && conn_->Send(frame);
  early_.clear();
  return ok;
}

void clientConn::stop() {
  {
    std::lock_guard lock(queueMu_);
    closed_ = true;
    early_.clear();
  }
  conn_->Drop();
}

void clientConn::closeWith(std::uint16_t code, std::string_view reason) {
  conn_->Close(code, reason, kCloseWriteTimeout);
}

}  // namespace vinu::messenger
