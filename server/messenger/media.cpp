#include "messenger/media.h"

#include <algorithm>

#include "core/json.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "core/url.h"
#include "messenger/util.h"

namespace vinu::messenger {

namespace {
constexpr std::int64_t kRetentionDay = 86'400;
constexpr std::int64_t kRetentionWeek = 604'800;
constexpr std::size_t kFinishBodyLimit = 1024;
constexpr std::int64_t kGroupMaxFiles = 11;

http::Response jsonAnswer(std::string body) {
  http::Response r;
  r.status = 200;
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

// The caller's key, from a chat session only: call tokens do not count here.
std::optional<std::string> caller(const hub& h, const http::Request& req) {
  const std::string_view token = BearerToken(req.headers.Get("Authorization"));
  if (token.empty()) return std::nullopt;
  return h.lookupSession(token);
}

std::optional<std::int64_t> decimal(std::string_view text) {
  long long v = 0;
  if (!text::ParseInt64(text, v)) return std::nullopt;
  return v;
}

struct linkRequest {
  std::string fileId, groupId;
  bool download = false;
  std::int64_t retention = kRetentionDay;
  std::int64_t size = kMediaMaxSize;
  bool sized = false;  // "bytes" was given: the upload link is bound to it
  bool staged = false;
};

std::optional<linkRequest> readLinkRequest(const http::Request& req, bool allowPermanent) {
  auto q = [&](std::string_view key) { return net::QueryValue(req.rawQuery, key); };
  linkRequest r;
  r.fileId = std::string(text::TrimSpace(q("file_id").value_or("")));
  if (!IsUUIDText(r.fileId)) return std::nullopt;
  const std::string intent = q("intent").value_or("");
  if (!intent.empty() && intent != "download") return std::nullopt;
  r.download = intent == "download";
  r.groupId = q("group_id").value_or(r.fileId);
  if (!IsUUIDText(r.groupId)) return std::nullopt;
  if (auto text = q("retention_sec")) {
    auto v = decimal(*text);
    if (!v || (*v != kRetentionDay && *v != kRetentionWeek && *v != 0)) return std::nullopt;
    r.retention = *v;
  }
  if (r.retention == 0 && !allowPermanent) return std::nullopt;
  if (auto text = q("bytes")) {
    auto v = decimal(*text);
    if (!v || *v < 1 || *v > kMediaMaxSize) return std::nullopt;
    r.size = *v;
    r.sized = true;
  }
  r.staged = q("staged").value_or("") == "true";
  return r;
}
}  // namespace

http::Response MediaUnavailable() { return http::TextError(404); }

mediaStore::mediaStore(std::unique_ptr<mediaObjects> objects, std::unique_ptr<mediaLedger> ledger,
                       std::chrono::seconds ttl, const Clock& clock)
    : objects_(std::move(objects)), ledger_(std::move(ledger)), ttl_(ttl), clock_(clock) {}

Result<void> mediaStore::importLegacy(http::Duration timeout) {
  auto listed = objects_->list(timeout);
  if (!listed) return Fail(listed.error());
  auto lock = ledger_->lock();
  mediaLeases next = ledger_->files();
  bool added = false;
  for (const auto& o : *listed) {
    if (!IsUUIDText(o.key) || next.contains(o.key)) continue;
    if (o.size > kMediaMaxSize || next.size() >= kMediaMaxLeases) continue;
    next[o.key] = mediaLease{.Owner = "",
                             .Group = o.key,
                             .Expires = ledger_->inMemory() ? 0 : o.lastModified + kMediaImportedLifeSec,
                             .Size = o.size};
    added = true;
  }
  // One write for the whole import rather than one per object.
  if (!added) return {};
  return ledger_->commitMap(std::move(next));
}

void mediaStore::sweep() {
  const std::int64_t now = clock_.UnixSeconds();
  std::vector<std::pair<std::string, mediaLease>> expired;
  {
    auto lock = ledger_->lock();
    for (const auto& [id, l] : ledger_->files())
      if (l.Expires > 0 && l.Expires <= now) expired.emplace_back(id, l);
  }
  std::vector<std::pair<std::string, mediaLease>> gone;
  for (auto& [id, l] : expired)
    if (objects_->remove(id, kMediaRemoveTimeout)) gone.emplace_back(std::move(id), std::move(l));
  if (gone.empty()) return;
  // One write for every lease that goes, rather than one per lease.
  auto lock = ledger_->lock();
  mediaLeases next = ledger_->files();
  bool changed = false;
  for (const auto& [id, l] : gone) {
    auto it = next.find(id);
    // Links issued before the expiry may still be in use: the identifier stays
    // taken until they have run out, and a minute more. A lease changed since
    // it was collected is left for the next sweep.
    if (it == next.end() || it->second != l || now < l.Expires + ttl_.count() + kMediaGraceSec) continue;
    next.erase(it);
    changed = true;
  }
  if (changed) (void)ledger_->commitMap(std::move(next));  // a failed write is tried again by the next sweep
}

http::Response mediaStore::uploadURL(const hub& h, const http::Request& req, bool allowPermanent) {
  return *link(h, req, allowPermanent, true);
}

std::optional<http::Response> mediaStore::uploadURLWithoutWaiting(const hub& h, const http::Request& req,
                                                                  bool allowPermanent) {
  return link(h, req, allowPermanent, false);
}

std::optional<http::Response> mediaStore::link(const hub& h, const http::Request& req, bool allowPermanent,
                                               bool mayWait) {
  auto owner = caller(h, req);
  if (!owner) return http::TextError(401);
  auto r = readLinkRequest(req, allowPermanent);
  if (!r) return http::TextError(400);
  const TimePoint nowPoint = clock_.Now();
  const std::int64_t now = ToUnixSeconds(nowPoint);

  std::optional<mediaLease> lease;
  bool upload = !r->download;
  {
    // One hold of the lock from the look-up to the reservation, so that
    // nothing can come in between.
    auto lock = mayWait ? ledger_->lock() : ledger_->tryLock();
    if (!lock.owns_lock()) return std::nullopt;
    if (auto it = ledger_->files().find(r->fileId); it != ledger_->files().end()) {
      // Another device's file can only be fetched.
      if (upload && it->second.Owner != *owner) upload = false;
      if (upload) {
        // The caller's own lease: what reserve gives for it, without a write.
        auto reused = ReuseMediaLease(it->second, r->groupId, *owner, r->size, now);
        if (!reused) return http::TextError(409);
        lease = std::move(*reused);
      } else {
        lease = it->second;
      }
    } else if (r->download) {
      return http::TextError(404);
    } else {
      // A new lease: the ledger is written and flushed before the answer.
      if (!mayWait) return std::nullopt;
      auto reserved =
          ledger_->reserveLocked(r->fileId, r->groupId, *owner, r->size, r->retention, now, r->staged);
      if (!reserved) return http::TextError(409);
      lease = std::move(*reserved);
    }
  }
  if (lease->Expires > 0 && now >= lease->Expires) return http::TextError(410);
  std::chrono::seconds lifetime = ttl_;
  if (lease->Expires > 0) lifetime = std::min(lifetime, std::chrono::seconds(lease->Expires - now));

  auto get = objects_->presignGet(r->fileId, lifetime, nowPoint);
  if (!get) return http::TextError(502);
  std::string put;
  if (upload) {
    auto signedPut =
        objects_->presignPut(r->fileId, lifetime, nowPoint, r->sized ? std::optional(r->size) : std::nullopt);
    if (!signedPut) return http::TextError(502);
    put = std::move(*signedPut);
  }
  json::Writer w;
  w.BeginObject()
      .Member("file_id", r->fileId)
      .Member("upload_url", put)
      .Member("download_url", *get)
      .Member("expires_at", now + lifetime.count())
      .Member("available_until", lease->Expires)
      .EndObject();
  return jsonAnswer(w.Take());
}

http::Response mediaStore::finish(const hub& h, const http::Request& req) {
  auto owner = caller(h, req);
  if (!owner) return http::TextError(401);
  auto body = http::LimitedBody(req, kFinishBodyLimit);
  if (!body) return http::TextError(400);
  auto obj = json::ParseObject(*body);
  if (!obj) return http::TextError(400);
  std::string group, action;
  std::int64_t count = 0;
  json::ObjectReader reader(*obj, json::Mode::Lenient);
  reader.Field("group_id", group).Field("action", action).Field("count", count);
  if (!reader.Finish() || !IsUUIDText(group) || (action != "commit" && action != "abort"))
    return http::TextError(400);
  auto expires = finishGroup(*owner, group, action, count);
  if (!expires) return http::TextError(409);
  json::Writer w;
  w.BeginObject().Member("available_until", *expires).EndObject();
  return jsonAnswer(w.Take());
}

Result<std::int64_t> mediaStore::finishGroup(const std::string& owner, const std::string& group,
                                             const std::string& action, std::int64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kMediaFinishTimeout;
  const std::int64_t now = clock_.UnixSeconds();
  // The lock is held across the store's answers, so that nothing changes the
  // group between its check and its release.
  auto lock = ledger_->lock();
  const mediaLeases& files = ledger_->files();
  auto first = files.find(group);
  if (first == files.end() || first->second.Owner != owner) return Fail("owner");
  if (first->second.Expires > 0 && now >= first->second.Expires) return Fail("expired");
  std::vector<std::string> members;
  for (const auto& [id, l] : files)
    if (l.Group == group) members.push_back(id);

  std::int64_t expires = now;
  if (action == "commit") {
    if (count != static_cast<std::int64_t>(members.size()) || count < 1 || count > kGroupMaxFiles) return Fail("parts");
    if (!first->second.Staged) return first->second.Expires;
    for (const auto& id : members) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= http::Duration::zero()) return Fail("incomplete");
      auto size = objects_->stat(id, left);
      if (!size || *size != files.at(id).Size) return Fail("incomplete");
    }
    expires = first->second.Retention > 0 ? now + first->second.Retention : 0;
  } else if (action != "abort") {
    return Fail("action");
  }
  mediaLeases next = files;
  for (const auto& id : members) {
    next[id].Expires = expires;
    next[id].Staged = false;
  }
  if (auto written = ledger_->commitMap(std::move(next)); !written) return Fail(written.error());
  return expires;
}

}  // namespace vinu::messenger
