// The offline mailbox: frames a sender asked to queue for one recipient, kept
// until that recipient acknowledges them or 24 hours pass. With a directory each
// frame is also one small JSON file, written atomically before the sender hears
// "accepted", so an accepted frame survives a crash.
//
// One lock guards the frames and their files. Indexes by recipient and by expiry
// keep put, list and clean-up proportional to what they touch.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "messenger/hub.h"

namespace vinu::messenger {

struct queuedPacket {
  std::string ID;
  std::string Sender;
  std::string Recipient;
  std::string Frame;
  TimePoint Expires;
  std::uint64_t Sequence = 0;
};

// The frame as a device receives it: decoded, "queue_id" added, keys in byte
// order at every level, numbers as doubles. Error for a frame that is not a JSON
// object.
Result<std::string> wire(const queuedPacket& p);

// Lower-case hex SHA-256 of sender, "|", recipient, "|", frame.
std::string QueueID(std::string_view sender, std::string_view recipient, std::string_view frame);

// The record file's JSON and its reader.
std::string EncodeRecord(const queuedPacket& p);
Result<queuedPacket> DecodeRecord(std::string_view text);

struct mailboxLimits {
  std::chrono::seconds ttl{86400};
  std::size_t maxBytes = 67108864;
  std::size_t maxPerRecipient = 512;
};

class mailbox final : public mailHooks {
 public:
  explicit mailbox(const Clock& clock, mailboxLimits limits = {});

  // Loads the directory at start; empty keeps frames in memory only.
  Result<void> open(const std::string& directory);

  struct putResult {
    bool accepted = false;
    TimePoint expires;
  };
  putResult put(std::string_view sender, std::string_view recipient, std::string_view raw);
  std::vector<queuedPacket> list(std::string_view recipient);
  void ack(std::string_view recipient, std::string_view id);
  void revoke(std::string_view keyText) override;
  void gc() override;

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  void gcLocked(TimePoint now);
  void eraseLocked(const std::string& id);
  Result<void> persist(const queuedPacket& p);
  void insertLocked(queuedPacket p);

  const Clock& clock_;
  const mailboxLimits limits_;
  std::string directory_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, queuedPacket> packets_;
  std::unordered_map<std::string, std::map<std::uint64_t, std::string>> byRecipient_;
  std::set<std::pair<TimePoint, std::string>> byExpiry_;
  std::size_t bytes_ = 0;
  std::uint64_t sequence_ = 0;
};

}  // namespace vinu::messenger
