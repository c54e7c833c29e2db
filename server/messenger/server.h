// The messenger's root: settings, the hub and the life of every device
// connection on "GET /ws" (challenge, signed response, attach, reading and
// dispatch, detach).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/ed25519_key_tables.h"
#include "core/http/message.h"
#include "core/http/websocket.h"
#include "messenger/client_conn.h"
#include "messenger/hub.h"
#include "messenger/mailbox.h"
#include "messenger/protocol.h"
#include "messenger/push.h"
#include "messenger/settings.h"

namespace vinu::messenger {

// A handshake response is read for the challenge's life plus this.
constexpr auto kHandshakeReadSlack = std::chrono::seconds(2);
// The largest handshake response read. A valid one is a few hundred bytes
// (the call channel adds a proof); until a device has proved its key it may
// make the server hold no more than this, not a whole chat frame.
constexpr std::size_t kHandshakeReadLimit = 4096;
// Call channel messages: the largest read, and how many a connection may send
// in one second.
constexpr std::size_t kCallReadLimit = 32'768;
constexpr int kCallFramesPerSecond = 64;

class server {
 public:
  server(const settings& s, hub& h, mailbox& mail, const Clock& clock);

  // The "GET /ws" upgrade handler: runs the whole life of a device connection.
  void serveWS(const http::Request& request, std::shared_ptr<http::WebSocket> conn);

  // The "GET /api/v1/calls/ws" upgrade handler: runs the whole life of a call
  // connection (challenge, handshake with a call proof, hellos and packets,
  // clean-up).
  void serveCalls(const http::Request& request, std::shared_ptr<http::WebSocket> conn);
  // Whether a handshake response carries a proof made with the room's call
  // access key, fresh within 90 s.
  bool validCallAccess(std::string_view raw) const;
  // Checks one frame of a current call connection and stores and forwards a
  // hello or hands a packet to its recipient; anything else is dropped.
  void relayCall(const clientRef& rec, std::string_view raw);

  // The inbox status of a device: its queued frames that asked for
  // notification, by queue id and conversation tag, 512 at most.
  std::string inboxStatus(std::string_view keyText);
  // Sends the device's inbox status on its call connection when it asked for
  // inbox updates there.
  void signalInbox(std::string_view keyText);
  // "PUSH_REGISTER": an endpoint inside the allowed origin and muted tags.
  void registerPush(const clientRef& rec, std::string_view raw);
  // A push for a frame marked for notification, when everything allows it.
  void notifyRecipient(std::string_view keyText, std::string_view raw);
  // How push requests go out; unset, none does.
  void setPushSender(pushState::sender send) { push_.setSender(std::move(send)); }
  pushState& Push() { return push_; }

  // Builds, remembers and sends a challenge; false when it could not be queued.
  bool sendChallenge(const std::shared_ptr<http::WebSocket>& conn);
  // Checks a handshake response against the connection's pending challenge;
  // the record of the accepted device, or null when refused.
  clientRef completeHandshake(const std::shared_ptr<http::WebSocket>& conn, std::string_view raw,
                              bool callOnly = false);
  // One "ONLINE_STATUS" message about rec to every record of the list.
  void announcePresence(const clientRef& rec, const std::vector<clientRef>& to, bool online);

  // Handles one message of an attached device: relay, queue, answer or drop.
  // Bad frames are dropped silently and reading always goes on.
  void dispatch(const clientRef& rec, std::string_view raw);
  // Delivers the device's waiting frames from the offline mailbox: oldest first,
  // one unacknowledged frame per sender, at most 32 unacknowledged in all.
  void drainMailbox(const clientRef& rec);
  bool validQueuedPacket(const clientRef& rec, const chatMessage& m) const;

  // Membership control by the room administrator.
  void handleJoin(const clientRef& rec, std::string_view raw, const boost::json::object& msg);
  void handleRevoke(const clientRef& rec, std::string_view raw, const boost::json::object& msg);
  void handleWipe(const clientRef& rec, std::string_view raw, const boost::json::object& msg);
  bool memberFresh(std::int64_t timestamp, std::string_view nonce, std::string_view kind);
  void kick(const clientRef& rec, std::uint16_t code);

  // Runs a job on threads that may wait on the disk. With the mailbox on disk,
  // queued frames are written there, so the event loop serves other devices
  // meanwhile and writes of several devices share their syncs. Unset: written
  // on the calling thread.
  using blockingWork = std::function<void(std::function<void()>)>;
  void setDiskWork(blockingWork run) { diskWork_ = std::move(run); }

  // Connections upgraded and not yet through their handshake, capped by
  // "HANDSHAKE_PENDING_LIMIT": false when the cap is reached.
  bool enterHandshake();
  void leaveHandshake();
  std::size_t handshaking() const { return handshaking_.load(); }
  // The largest message read from an attached device.
  std::size_t deviceReadLimit() const;

  hub& Hub() { return hub_; }
  mailbox& Mail() { return mail_; }
  const settings& Settings() const { return settings_; }
  const Clock& clock() const { return clock_; }

 private:
  class deviceLink;
  class callLink;
  void relayHello(const clientRef& rec, const boost::json::object& msg);
  void relayPacket(const clientRef& rec, std::string_view raw, const boost::json::object& msg);

  void handleChat(const clientRef& rec, std::string_view raw, const boost::json::object& msg);
  // Stores a checked queued frame in the memory mailbox, then handOff.
  void queueFrame(const clientRef& rec, const std::string& recipient, const std::string& msgID, std::string_view raw);
  // Answers "QUEUE_STATUS" for a stored (or refused) frame and hands an
  // accepted one on to its recipient.
  void handOff(const clientRef& rec, const std::string& recipient, std::string_view msgID, std::string_view raw,
               const mailbox::putResult& stored);
  // With the mailbox on disk: queues a checked frame on the device's disk lane
  // and starts its writer when idle.
  void queueOnDisk(const clientRef& rec, const std::string& recipient, const std::string& msgID, std::string_view raw);
  // The lane's writer, on a blocking thread: writes what waits, in runs, until
  // nothing does; then handles a message held back meanwhile and reads on.
  void writeQueued(const clientRef& rec);
  // True when frames of the device are being written and so the message must
  // wait for them (it is kept and reading is held until they are done).
  bool deferWhileWriting(const clientRef& rec, std::string_view raw);
  void handleQueueAck(const clientRef& rec, const boost::json::object& msg);
  bool validChatMeta(const clientRef& rec, std::string_view raw, const chatMessage& m) const;
  // Queues the device's inbox status on its own call connection.
  void queueInboxStatus(const clientRef& rec);

  const settings& settings_;
  hub& hub_;
  mailbox& mail_;
  const Clock& clock_;
  blockingWork diskWork_;
  std::atomic<std::size_t> handshaking_{0};
  // The signatures of handshakes and queued frames, the checks that bound
  // their rates. Members sign again and again, so the keys of the last few
  // hundred repeat signers keep precomputed tables (82.5 KiB each, 21 MiB at
  // most) that make a check about four times cheaper.
  mutable crypto::ed25519::VerifyCache signatures_{256};
  pushState push_;
};

}  // namespace vinu::messenger
