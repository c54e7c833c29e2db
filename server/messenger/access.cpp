#include "messenger/access.h"

#include <algorithm>
#include <cstring>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace vinu::messenger {
namespace {

namespace bj = boost::json;

constexpr std::string_view kInvalid = "invalid access state";

// Length of the well-formed UTF-8 sequence at the start of s, or 0 when the
// first byte does not begin one (lone continuation bytes, overlong forms,
// surrogates, values above U+10FFFF, sequences cut short).
std::size_t utf8Length(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

Result<void> readDevice(const bj::value& v, accessDevice& d) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(std::string(kInvalid));
  json::ObjectReader r(v.as_object(), json::Mode::Lenient);
  r.Field("pub", d.pub)
      .Field("name", d.name)
      .Field("status", d.status)
      .Field("requested_at", d.requestedAt)
      .Field("expires", d.expires)
      .Field("invited_by", d.invitedBy)
      .Field("demo", d.demo);
  return r.Finish();
}

Result<void> readInvite(const bj::value& v, accessInvite& inv) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(std::string(kInvalid));
  json::ObjectReader r(v.as_object(), json::Mode::Lenient);
  r.Field("issuer", inv.issuer)
      .Field("id", inv.id)
      .Field("hash", inv.hash)
      .Field("expires", inv.expires)
      .Field("used_by", inv.usedBy)
      .Field("revoked", inv.revoked);
  return r.Finish();
}

// Reads every member of a JSON object into the map through read.
template <class T, class Read>
Result<void> readMap(const bj::value* v, std::map<std::string, T>& out, Read read) {
  if (v == nullptr) return {};
  if (!v->is_object()) return Fail(std::string(kInvalid));
  for (const auto& member : v->as_object()) {
    T& entry = out[std::string(member.key())];
    if (auto ok = read(member.value(), entry); !ok) return ok;
  }
  return {};
}

// Creates dir and every missing parent, each owner-only.
Result<void> makeOwnerDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return {};
  auto absent = files::NotExists(dir);
  if (!absent) return Fail(absent.error());
  if (*absent) {
    const std::string parent(files::DirName(dir));
    if (parent != dir) {
      if (auto made = makeOwnerDirs(parent); !made) return made;
    }
  }
  return files::MakeDirs(dir, files::Access::Secret);
}

}  // namespace

void WriteAccessDevice(json::Writer& w, const accessDevice& d) {
  w.BeginObject()
      .Member("pub", d.pub)
      .Member("name", d.name)
      .Member("status", d.status)
      .Member("requested_at", d.requestedAt);
  if (d.expires != 0) w.Member("expires", d.expires);
  if (!d.invitedBy.empty()) w.Member("invited_by", d.invitedBy);
  w.Member("demo", d.demo).EndObject();
}

void WriteAccessInvite(json::Writer& w, const accessInvite& inv) {
  w.BeginObject();
  if (!inv.issuer.empty()) w.Member("issuer", inv.issuer);
  w.Member("id", inv.id).Member("hash", inv.hash).Member("expires", inv.expires);
  if (!inv.usedBy.empty()) w.Member("used_by", inv.usedBy);
  w.Member("revoked", inv.revoked).EndObject();
}

std::string EncodeAccessState(const accessState& s) {
  json::Writer w;
  w.BeginObject()
      .Member("version", s.version)
      .Member("room", s.room)
      .Member("owner", s.owner)
      .Member("strict", s.strict)
      .Member("cascade", s.cascade);
  w.Key("devices").BeginObject();
  for (const auto& [key, d] : s.devices) WriteAccessDevice(w.Key(key), d);
  w.EndObject();
  w.Key("invites").BeginObject();
  for (const auto& [key, inv] : s.invites) WriteAccessInvite(w.Key(key), inv);
  w.EndObject();
  w.Key("nonces").BeginObject();
  for (const auto& [key, expiry] : s.nonces) w.Member(key, expiry);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

Result<void> DecodeAccessState(std::string_view text, accessState& into) {
  // Strict parsing refuses data after the object; the reader below still
  // ignores keys it does not know, so a newer file's extra keys do not stop
  // an older messenger.
  auto obj = json::ParseObject(text, {.mode = json::Mode::Strict});
  if (!obj) return Fail(std::string(kInvalid));
  json::ObjectReader r(*obj, json::Mode::Lenient);
  // A null map would read as "no entries" and silently drop every device.
  if (r.IsNull("devices") || r.IsNull("invites") || r.IsNull("nonces")) return Fail(std::string(kInvalid));
  accessState s = into;
  const bj::value* devices = nullptr;
  const bj::value* invites = nullptr;
  const bj::value* nonces = nullptr;
  r.Field("version", s.version)
      .Field("room", s.room)
      .Field("owner", s.owner)
      .Field("strict", s.strict)
      .Field("cascade", s.cascade)
      .Field("devices", devices)
      .Field("invites", invites)
      .Field("nonces", nonces);
  if (!r.Finish()) return Fail(std::string(kInvalid));
  if (!readMap(devices, s.devices, readDevice) || !readMap(invites, s.invites, readInvite)) return Fail(std::string(kInvalid));
  auto readNonce = [](const bj::value& v, std::int64_t& expiry) -> Result<void> {
    if (v.is_null()) return {};
    auto n = json::ToInt64(v);
    if (!n) return Fail(std::string(kInvalid));
    expiry = *n;
    return {};
  };
  if (!readMap(nonces, s.nonces, readNonce)) return Fail(std::string(kInvalid));
  into = std::move(s);
  return {};
}

std::string digest(std::string_view text) { return crypto::Sha256Hex(text); }

std::string cleanName(std::string_view text) {
  text = text::TrimSpace(text);
  std::string out;
  out.reserve(std::min(text.size(), kAccessNameChars * 4));
  for (std::size_t chars = 0; !text.empty() && chars < kAccessNameChars; ++chars) {
    if (const std::size_t n = utf8Length(text); n > 0) {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    } else {
      out.append("\xEF\xBF\xBD");
      text.remove_prefix(1);
    }
  }
  return out;
}

std::string accessText(std::string_view room, std::string_view action, std::string_view pub, std::int64_t timestamp,
                       std::string_view nonce, std::string_view data) {
  std::string out = "VINU access v1\n";
  out.append(room).append("\n");
  out.append(action).append("\n");
  out.append(pub).append("\n");
  out.append(std::to_string(timestamp)).append("\n");
  out.append(nonce).append("\n");
  out.append(digest(data));
  return out;
}

std::string accessNonceKey(std::string_view pub, std::string_view nonce) {
  std::string key(pub);
  key.append("|").append(nonce);
  return digest(key);
}

std::size_t liveNonces(const accessState& s, std::int64_t now) {
  std::size_t n = 0;
  for (const auto& [key, expiry] : s.nonces) n += expiry >= now ? 1 : 0;
  return n;
}

std::size_t liveInvites(const accessState& s, std::int64_t now) {
  std::size_t n = 0;
  for (const auto& [key, inv] : s.invites) n += inv.expires > now ? 1 : 0;
  return n;
}

accessStore::accessStore(std::string path, std::string claimHash, std::int64_t claimExpires, const Clock& clock)
    : path_(std::move(path)), claimHash_(std::move(claimHash)), claimExpires_(claimExpires), clock_(clock) {}

accessState accessStore::snapshot() {
  std::lock_guard lock(mu_);
  return state_;
}

std::int64_t accessStore::countRequest(std::int64_t second) {
  std::lock_guard lock(rateMu_);
  if (second != rateSecond_) {
    rateSecond_ = second;
    rateCount_ = 0;
  }
  return ++rateCount_;
}

// Writes text to path + ".new" (owner-only), syncs it, renames it over the
// state file and syncs the folder so that the rename itself survives a crash.
// `replaced` tells the caller that the rename happened: after a failing
// folder sync the file already holds the new text.
Result<void> accessStore::writeText(const std::string& text, bool& replaced) {
  replaced = false;
  const std::string dir(files::DirName(path_));
  if (auto made = makeOwnerDirs(dir); !made) return made;
  const std::string temp = path_ + ".new";
  // A file left by an earlier attempt (with whatever access it had), or a
  // link planted under the temporary name, goes first: the new file is
  // created afresh, owner-only, and never written through a link. Whatever
  // cannot be removed (a folder) makes the creation fail and is reported so.
  // A partial file is removed by WriteNewFile; the next save starts afresh.
  (void)files::RemoveFile(temp);
  if (auto written = files::WriteNewFile(temp, text, files::Access::Secret); !written) return written;
  if (auto renamed = files::Rename(temp, path_); !renamed) {
    (void)files::RemoveFile(temp);
    return renamed;
  }
  replaced = true;
  stored_ = true;
  return folderSync_ ? folderSync_(dir) : files::SyncDir(dir);
}

Result<void> accessStore::store(bool& replaced) {
  replaced = false;
  const std::string text = EncodeAccessState(state_);
  if (text.size() > kAccessMaxBytes) return Fail("access capacity");
  return writeText(text, replaced);
}

Result<void> accessStore::save() {
  // A failure after the rename leaves the file holding state_, as memory
  // does; mutate undoes it when it rolls memory back.
  bool replaced = false;
  return store(replaced);
}

Result<void> accessStore::mutate(const std::function<Result<void>(accessState&)>& change) {
  accessState before = state_;
  const bool wasStored = stored_;
  Result<void> result = change(state_);
  bool replaced = false;
  if (result) result = store(replaced);
  if (result) return result;
  state_ = std::move(before);
  if (replaced) {
    // The rename went through but its folder sync failed: the file shows the
    // change that is being reported as failed. Put the previous content back
    // (or remove the file the change created) so that file and memory agree;
    // the first error is what the caller hears.
    if (wasStored) {
      bool again = false;
      (void)writeText(EncodeAccessState(state_), again);
    } else if (files::RemoveFile(path_)) {
      stored_ = false;
      (void)files::SyncDir(std::string(files::DirName(path_)));
    }
  }
  return result;
}

bool accessStore::authorize(std::string_view keyText, bool allowDemo) {
  std::lock_guard lock(mu_);
  const std::string key(keyText);
  if (auto it = state_.devices.find(key); it != state_.devices.end()) return it->second.status == "approved";
  if (!allowDemo || state_.strict || state_.devices.size() >= kAccessMaxDevices) return false;
  const std::int64_t now = clock_.UnixSeconds();
  auto enrolled = mutate([&](accessState& s) -> Result<void> {
    accessDevice d;
    d.pub = key;
    d.status = "approved";
    d.requestedAt = now;
    d.demo = true;
    s.devices[key] = std::move(d);
    return {};
  });
  return enrolled.has_value();
}

bool accessStore::setMember(std::string_view keyText, bool approved) {
  std::lock_guard lock(mu_);
  const std::string key(keyText);
  // The owner cannot be revoked, not even by the hub.
  if (key == state_.owner && !approved) return false;
  auto changed = mutate([&](accessState& s) -> Result<void> {
    accessDevice& d = s.devices[key];
    d.pub = key;
    if (approved) {
      d.status = "approved";
      d.expires = 0;
    } else {
      d.status = "revoked";
    }
    return {};
  });
  return changed.has_value();
}

Result<std::unique_ptr<accessStore>> openAccess(const std::string& path, const std::string& room,
                                                const std::string& claimHash, std::int64_t claimExpires,
                                                const Clock& clock) {
  auto store = std::make_unique<accessStore>(path, claimHash, claimExpires, clock);
  store->state_.room = room;
  auto text = files::ReadFileLimited(path, kAccessMaxBytes);
  if (!text) {
    if (text.error().text() == "file too large") return Fail(std::string(kInvalid));
    if (auto absent = files::NotExists(path); absent && *absent) return store;
    return Fail(text.error());
  }
  accessState loaded = store->state_;
  if (!DecodeAccessState(*text, loaded)) return Fail(std::string(kInvalid));
  if (loaded.version != 1 || loaded.room != room) return Fail(std::string(kInvalid));
  store->state_ = std::move(loaded);
  store->stored_ = true;
  return store;
}

}  // namespace vinu::messenger
