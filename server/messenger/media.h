// Media in HEAVY mode: devices upload encrypted files straight to an
// S3-compatible object store through presigned links and fetch them the same
// way; the messenger never carries media bytes. It hands out the links, binds
// each object to its uploader in the media ledger, finishes staged groups of
// files all at once, and deletes expired objects.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/http/duration.h"
#include "core/http/message.h"
#include "messenger/hub.h"
#include "messenger/media_ledger.h"

namespace vinu::messenger {

constexpr auto kMediaSweepEvery = std::chrono::seconds(60);
constexpr auto kMediaRemoveTimeout = std::chrono::seconds(5);
constexpr auto kMediaFinishTimeout = std::chrono::seconds(30);
constexpr auto kMediaImportTimeout = std::chrono::seconds(30);
constexpr std::int64_t kMediaGraceSec = 60;
constexpr std::int64_t kMediaImportedLifeSec = 86'400;

struct storedObject {
  std::string key;
  std::int64_t size = 0;
  std::int64_t lastModified = 0;  // Unix seconds
};

// The object store as media needs it: links signed for the host devices
// reach, and stat, remove and list through the store's internal address.
// Everything is in the one bucket of media objects.
class mediaObjects {
 public:
  virtual ~mediaObjects() = default;
  virtual Result<std::string> presignGet(const std::string& key, std::chrono::seconds lifetime, TimePoint now) = 0;
  // With a size the link accepts exactly that many bytes.
  virtual Result<std::string> presignPut(const std::string& key, std::chrono::seconds lifetime, TimePoint now,
                                         std::optional<std::int64_t> size) = 0;
  // The object's size; an error when it does not exist.
  virtual Result<std::int64_t> stat(const std::string& key, http::Duration timeout) = 0;
  // Success also when the object is already gone.
  virtual Result<void> remove(const std::string& key, http::Duration timeout) = 0;
  virtual Result<std::vector<storedObject>> list(http::Duration timeout) = 0;
};

class mediaStore {
 public:
  mediaStore(std::unique_ptr<mediaObjects> objects, std::unique_ptr<mediaLedger> ledger, std::chrono::seconds ttl,
             const Clock& clock);

  // Gives every object of the bucket that has a UUID name and no lease a
  // lease of its own without an owner. With a ledger that lives on disk it
  // expires a day after the object was last modified (objects from before the
  // ledger); with one in memory only, whose leases a restart forgets, it
  // never expires, so that no restart ever deletes media devices rely on.
  Result<void> importLegacy(http::Duration timeout);
  // Removes expired objects and, a grace period after the last link issued
  // for them ran out, their leases. A failed removal is tried again next time.
  void sweep();

  // "GET /api/v1/media/upload-url" and "POST /api/v1/media/finish", for a
  // caller known by its chat session. allowPermanent: files without expiry
  // may be asked for.
  http::Response uploadURL(const hub& h, const http::Request& req, bool allowPermanent);
  // The same answer when it needs no ledger write and the ledger's lock is
  // free at once: links asked for again, downloads and refusals, for a thread
  // that must not wait. std::nullopt: uploadURL has to run where it may wait.
  std::optional<http::Response> uploadURLWithoutWaiting(const hub& h, const http::Request& req, bool allowPermanent);
  http::Response finish(const hub& h, const http::Request& req);

  mediaLedger& ledger() { return *ledger_; }

 private:
  // uploadURL; with mayWait false, std::nullopt instead of waiting for the
  // ledger's lock or writing the ledger.
  std::optional<http::Response> link(const hub& h, const http::Request& req, bool allowPermanent, bool mayWait);
  // The group's new expiry, or a refusal word.
  Result<std::int64_t> finishGroup(const std::string& owner, const std::string& group, const std::string& action,
                                   std::int64_t count);

  std::unique_ptr<mediaObjects> objects_;
  std::unique_ptr<mediaLedger> ledger_;
  const std::chrono::seconds ttl_;
  const Clock& clock_;
};

// Both routes for a messenger without a media store (LIGHT mode, or none
// could be opened).
http::Response MediaUnavailable();

}  // namespace vinu::messenger
