// The offline mailbox: frames a sender asked to queue for one recipient, kept
// until that recipient acknowledges them or 24 hours pass. With a directory each
// frame is also one small JSON file, written atomically before the sender hears
// "accepted", so an accepted frame survives a crash.
//
// One lock guards the frames. Record files are written outside it: frames are
// first reserved (id, sequence number, bytes and place under the recipient's
// limit), then written and synced while other devices go on queueing, and
// entered once durable. Frames written at the same time go to disk as one
// batch with shared syncs (files::BatchWriter). Indexes by recipient and by
// expiry keep put, list and clean-up proportional to what they touch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/files.h"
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
  // The share of maxBytes one sender's frames may hold, so that one device
  // cannot fill the mailbox for everybody. Zero: no share of its own.
  std::size_t maxPerSender = 0;
};

class mailbox final : public mailHooks {
 public:
  // folderSync replaces the sync of the queue folder after renames (tests hold
  // a write there); empty means the real one.
  explicit mailbox(const Clock& clock, mailboxLimits limits = {}, std::function<Result<void>()> folderSync = {});

  // Loads the directory at start; empty keeps frames in memory only. Temporary
  // files left by a write that a crash interrupted are removed: they never
  // held a frame anybody was told was accepted.
  Result<void> open(const std::string& directory);

  struct putResult {
    bool accepted = false;
    TimePoint expires;
  };
  putResult put(std::string_view sender, std::string_view recipient, std::string_view raw);
  // Several frames of one sender in the order they arrived: sequence numbers
  // and limits are taken in that order, and the record files of the whole run
  // go to disk in one batch. One result per frame.
  // `readAt` is beginRead() when the frame was read: a revocation of its
  // sender or recipient since then has already swept the mailbox, so the frame
  // is answered "accepted" and not kept, as if it had come just before.
  struct putRequest {
    std::string_view recipient;
    std::string_view raw;
    std::optional<std::uint64_t> readAt;
  };
  std::vector<putResult> putMany(std::string_view sender, std::span<const putRequest> frames);
  // Marks a frame read for putMany: gives revocations() now and keeps what
  // later revocations need for it until putMany has taken the frame.
  std::uint64_t beginRead();
  // Counts revocations and queue resets.
  std::uint64_t revocations() const;
  // Revocations remembered for frames still between reading and putMany.
  std::size_t revocationEntries() const;
  std::vector<queuedPacket> list(std::string_view recipient);
  // Shows the recipient's frames in order under the mailbox's lock, without
  // copying them, until visit gives false. Expired frames are removed first.
  void visit(std::string_view recipient, const std::function<bool(const queuedPacket&)>& visit);
  void ack(std::string_view recipient, std::string_view id);
  void revoke(std::string_view keyText) override;
  void gc() override;

  // True when frames are kept as files (fixed by open, before any device).
  bool onDisk() const { return !directory_.empty(); }

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  void gcLocked(TimePoint now);
  void eraseLocked(const std::string& id);
  void insertLocked(queuedPacket p);
  bool overSenderShare(const std::string& sender, std::size_t more) const;
  static void take(std::unordered_map<std::string, std::size_t>& bytes, const std::string& key, std::size_t n);

  // A frame whose record file is being written: counted against the limits,
  // not yet listed. Revocation marks it so that it is removed once written.
  struct reservation {
    std::string sender;
    std::string recipient;
    std::size_t bytes = 0;
    bool revoked = false;
  };
  std::size_t reservedFor(std::string_view recipient) const;
  // The key was revoked after the count `readAt` was taken.
  bool revokedSince(std::string_view key, std::uint64_t readAt) const;

  const Clock& clock_;
  const mailboxLimits limits_;
  std::string directory_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, queuedPacket> packets_;
  // Indexes point into packets_, whose elements stay where they are until
  // erased, so a frame's id is stored once.
  std::unordered_map<std::string, std::map<std::uint64_t, const queuedPacket*>> byRecipient_;
  std::set<std::pair<TimePoint, const queuedPacket*>> byExpiry_;
  std::size_t bytes_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint64_t revocations_ = 0;
  std::unordered_map<std::string, std::uint64_t> revokedAt_;  // key → revocations_ after its last revocation
  // revocations() of the frames read and not yet taken by putMany, with their
  // numbers: revokedAt_ entries at or below the smallest can serve none of
  // them and are pruned with the expired frames.
  std::map<std::uint64_t, std::size_t> readers_;
  std::unordered_map<std::string, reservation> writing_;
  std::size_t writingBytes_ = 0;
  // Bytes per sender of the frames kept and of those being written.
  std::unordered_map<std::string, std::size_t> senderBytes_;
  std::unordered_map<std::string, std::size_t> senderWriting_;
  std::condition_variable written_;  // a reservation ended
  std::function<Result<void>()> folderSync_;
  std::unique_ptr<files::BatchWriter> writer_;
};

}  // namespace vinu::messenger
