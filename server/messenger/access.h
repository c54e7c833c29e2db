// The access state: who may use the room (the owner, every device that asked
// to join with its status, the invitations, the recently seen request nonces of
// the access API), kept in memory in full and written through to one JSON file
// on every change.
//
// One mutex guards the state. authorize and setMember take it themselves; the
// access API takes it (lock()) around the processing of a request and calls
// mutate with it held. The access API's rate window has a lock of its own, so
// that counting (and refusing) a request never waits for a save. The hub
// may hold its own lock while it calls authorize; the store never calls the
// hub, so the order is always hub first, store second.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "messenger/hub.h"

namespace vinu::messenger {

// Both the state file on load and the serialized state on save.
constexpr std::size_t kAccessMaxBytes = 1'048'576;
// Enrolment is refused once this many device records exist, revoked included.
constexpr std::size_t kAccessMaxDevices = 256;
// Limits the access API enforces at invitation creation and per recorded
// request.
constexpr std::size_t kAccessMaxInvites = 128;
constexpr std::size_t kAccessMaxNonces = 1024;
// How long a recorded request nonce is kept.
constexpr std::int64_t kAccessNonceTTLSec = 180;
// Display names are cut after this many Unicode characters.
constexpr std::size_t kAccessNameChars = 80;

struct accessDevice {
  std::string pub;
  std::string name;
  std::string status;  // "pending", "approved" or "revoked"
  std::int64_t requestedAt = 0;
  std::int64_t expires = 0;  // 0: none
  std::string invitedBy;
  bool demo = false;

  friend bool operator==(const accessDevice&, const accessDevice&) = default;
};

struct accessInvite {
  std::string issuer;
  std::string id;
  std::string hash;  // digest of the token; the token is never kept
  std::int64_t expires = 0;
  std::string usedBy;
  bool revoked = false;

  friend bool operator==(const accessInvite&, const accessInvite&) = default;
};

struct accessState {
  std::int64_t version = 1;
  std::string room;
  std::string owner;
  bool strict = false;
  bool cascade = false;
  // std::string orders by unsigned bytes, so the maps are written in byte
  // order of their keys as they are iterated.
  std::map<std::string, accessDevice> devices;
  std::map<std::string, accessInvite> invites;
  std::map<std::string, std::int64_t> nonces;  // nonce key → expiry

  friend bool operator==(const accessState&, const accessState&) = default;
};

// The records as they appear in the state file (the access API's list answer
// writes the same records).
void WriteAccessDevice(json::Writer& w, const accessDevice& d);
void WriteAccessInvite(json::Writer& w, const accessInvite& inv);
// The state file's text: compact JSON, keys in the record's order.
std::string EncodeAccessState(const accessState& s);
// Decodes text over `into` (absent keys keep their values, unknown keys are
// ignored, trailing data is refused). Any error is "invalid access state";
// so is a null "devices", "invites" or "nonces".
Result<void> DecodeAccessState(std::string_view text, accessState& into);

// Lower-case hex SHA-256 of the text's bytes.
std::string digest(std::string_view text);
// Unicode white space trimmed from both ends, then cut after the first 80
// characters; each byte of an invalid UTF-8 sequence is one U+FFFD.
std::string cleanName(std::string_view text);
// The text an access request signs; no newline at the end.
std::string accessText(std::string_view room, std::string_view action, std::string_view pub, std::int64_t timestamp,
                       std::string_view nonce, std::string_view data);
// digest(pub + "|" + nonce): the key under which a request nonce is recorded.
std::string accessNonceKey(std::string_view pub, std::string_view nonce);
// Live entries: nonces not expired before now, invitations expiring after now.
std::size_t liveNonces(const accessState& s, std::int64_t now);
std::size_t liveInvites(const accessState& s, std::int64_t now);

class accessStore final : public accessHooks {
 public:
  // Replaces the sync of the state file's folder after the rename (tests make
  // it fail); empty means the real one.
  using folderSyncFn = std::function<Result<void>(const std::string& dir)>;

  // Use openAccess.
  accessStore(std::string path, std::string claimHash, std::int64_t claimExpires, const Clock& clock);

  // Whole-store lock for the access API; save, mutate and state() need it held.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

  // Writes the state to the file. The caller holds the lock.
  Result<void> save();
  // Runs change on the state and writes the result, all or nothing: after any
  // error of the change or of the save, memory and file hold what they held
  // before. The caller holds the lock.
  Result<void> mutate(const std::function<Result<void>(accessState&)>& change);

  // The state as it stands; the caller holds the lock.
  const accessState& state() const { return state_; }
  // A copy of the state, taken under the lock.
  accessState snapshot();

  // The access API's rate window: the request counted in the Unix second
  // `second`, giving the number counted in that second so far. Takes only
  // the window's own lock.
  std::int64_t countRequest(std::int64_t second);

  const std::string& path() const { return path_; }
  const std::string& claimHash() const { return claimHash_; }
  std::int64_t claimExpires() const { return claimExpires_; }
  const Clock& clock() const { return clock_; }

  bool authorize(std::string_view keyText, bool allowDemo) override;
  bool setMember(std::string_view keyText, bool approved) override;

  void setFolderSync(folderSyncFn sync) { folderSync_ = std::move(sync); }

 private:
  friend Result<std::unique_ptr<accessStore>> openAccess(const std::string&, const std::string&, const std::string&,
                                                          std::int64_t, const Clock&);
  // Serializes and writes state_; `replaced`: the file was renamed in.
  Result<void> store(bool& replaced);
  Result<void> writeText(const std::string& text, bool& replaced);

  std::mutex rateMu_;
  std::int64_t rateSecond_ = 0;
  std::int64_t rateCount_ = 0;
  std::mutex mu_;
  const std::string path_;
  accessState state_;
  const std::string claimHash_;
  const std::int64_t claimExpires_;
  const Clock& clock_;
  // The file exists and holds state_ (it was loaded, or a save renamed it in).
  bool stored_ = false;
  folderSyncFn folderSync_;
};

// Loads the state file, or starts a fresh state for `room` when there is none
// (nothing is written until the first change).
Result<std::unique_ptr<accessStore>> openAccess(const std::string& path, const std::string& room,
                                                const std::string& claimHash, std::int64_t claimExpires,
                                                const Clock& clock = SystemClock::Instance());

}  // namespace vinu::messenger
