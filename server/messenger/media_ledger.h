// The media ledger: every object the messenger has allowed into the object
// store, who reserved it, its group, size and expiry, and whether its group is
// still staged. It enforces the count, size and quota limits and is written
// whole, atomically, on every change. What is not in the ledger can neither be
// uploaded through the messenger nor be given a download link.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "messenger/media_ledger_text.h"

namespace vinu::messenger {

constexpr std::size_t kMediaMaxLeases = 4096;
constexpr std::int64_t kMediaMaxSize = 20'971'548;  // 20 MiB and the 28 bytes of the encryption
constexpr std::size_t kMediaLedgerBytes = 2'097'152;
constexpr std::int64_t kMediaStagedSec = 86'400;
constexpr std::int64_t kMediaDefaultQuota = 536'870'912;

struct mediaLease {
  std::string Owner;  // empty for objects imported from the store
  std::string Group;
  std::int64_t Expires = 0;  // 0: never
  std::int64_t Size = 0;
  std::int64_t Retention = 0;
  bool Staged = false;

  friend bool operator==(const mediaLease&, const mediaLease&) = default;
};

using mediaLeases = std::map<std::string, mediaLease>;

// 36 characters, "-" at 8, 13, 18 and 23, hexadecimal digits of either case
// elsewhere. Used as received: another case is another identifier.
bool IsUUIDText(std::string_view text);

std::string EncodeMediaLedger(const mediaLeases& files);
// One lease as a member of the ledger's object: "id":{...}.
std::string EncodeMediaLease(const std::string& id, const mediaLease& lease);
// "invalid media ledger" for text that is not an object of lease objects,
// "invalid media lease" for an entry that breaks the rules.
Result<mediaLeases> DecodeMediaLedger(std::string_view text);

class mediaLedger {
 public:
  // The lock every reader and writer of files() holds.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  // The lock when it is free at once; a lock that owns nothing otherwise.
  std::unique_lock<std::mutex> tryLock() { return std::unique_lock(mu_, std::try_to_lock); }
  const mediaLeases& files() const { return files_; }
  std::int64_t quota() const { return quota_; }
  bool inMemory() const { return path_.empty(); }

  // Gives the caller's existing lease unchanged, or creates and commits a new
  // one, or refuses with one word ("expired", "mismatch", "owner",
  // "capacity", "size", "quota", "group", "group mismatch", "media
  // capacity"). Takes the lock itself.
  Result<mediaLease> reserve(const std::string& id, const std::string& group, const std::string& owner,
                             std::int64_t size, std::int64_t retention, std::int64_t now, bool staged);
  // reserve, for a caller that holds the lock.
  Result<mediaLease> reserveLocked(const std::string& id, const std::string& group, const std::string& owner,
                                   std::int64_t size, std::int64_t retention, std::int64_t now, bool staged);
  // The map with one entry set (or removed), committed. The caller holds the lock.
  Result<void> commit(const std::string& id, const mediaLease* lease);
  // Writes the map and only then makes it the ledger's. The caller holds the lock.
  Result<void> commitMap(mediaLeases next);

 private:
  friend Result<std::unique_ptr<mediaLedger>> openMediaLedger(const std::string& path, std::int64_t quota);
  mediaLedger(std::string path, std::int64_t quota) : path_(std::move(path)), quota_(quota) {}
  // The ledger file of this text; nothing when the ledger lives in memory.
  Result<void> write(const mediaLedgerText& text) const;
  // Sets (or with nullptr removes) one lease with its text, and the sum.
  void place(const std::string& id, const mediaLease* lease, std::string_view member);

  std::mutex mu_;
  const std::string path_;
  const std::int64_t quota_;
  mediaLeases files_;
  mediaLedgerText text_;  // the file's text, kept with files_
  std::int64_t used_ = 0;  // the sizes of files_ added up
};

// What reserve gives for an identifier that already has this lease: the
// lease itself, unchanged and without a write, or "expired", "owner" or
// "mismatch". A pure rule, so that a caller holding the lock can apply it
// without the trip to reserve.
Result<mediaLease> ReuseMediaLease(const mediaLease& existing, const std::string& group, const std::string& owner,
                                   std::int64_t size, std::int64_t now);

// A missing file gives an empty ledger; an empty path one that lives in
// memory only.
Result<std::unique_ptr<mediaLedger>> openMediaLedger(const std::string& path, std::int64_t quota);

}  // namespace vinu::messenger
