#include "messenger/media_ledger.h"

#include "core/files.h"
#include "core/json.h"
#include "core/json_writer.h"

namespace vinu::messenger {

namespace {
constexpr std::string_view kInvalidLedger = "invalid media ledger";
constexpr std::string_view kInvalidLease = "invalid media lease";

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

bool IsUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !hexDigit(text[i])) return false;
  }
  return true;
}

std::string EncodeMediaLedger(const mediaLeases& files) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [id, l] : files) {
    w.Key(id).BeginObject().Member("owner", l.Owner).Member("group", l.Group).Member("expires", l.Expires)
        .Member("size", l.Size);
    if (l.Retention != 0) w.Member("retention", l.Retention);
    if (l.Staged) w.Member("staged", true);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

Result<mediaLeases> DecodeMediaLedger(std::string_view text) {
  auto obj = json::ParseObject(text, {.mode = json::Mode::Strict});
  if (!obj) return Fail(std::string(kInvalidLedger));
  mediaLeases out;
  for (const auto& [key, value] : *obj) {
    if (!value.is_object()) return Fail(std::string(kInvalidLedger));
    mediaLease l;
    json::ObjectReader r(value.get_object(), json::Mode::Strict);
    r.Field("owner", l.Owner).Field("group", l.Group).Field("expires", l.Expires).Field("size", l.Size)
        .Field("retention", l.Retention).Field("staged", l.Staged);
    if (!r.Finish()) return Fail(std::string(kInvalidLedger));
    if (!IsUUIDText(key) || !IsUUIDText(l.Group) || l.Size < 0 || l.Size > kMediaMaxSize || l.Expires < 0)
      return Fail(std::string(kInvalidLease));
    out.emplace(std::string(key), std::move(l));
  }
  return out;
}

Result<std::unique_ptr<mediaLedger>> openMediaLedger(const std::string& path, std::int64_t quota) {
  std::unique_ptr<mediaLedger> ledger(new mediaLedger(path, quota));
  if (path.empty()) return ledger;
  auto text = files::ReadFileLimited(path, kMediaLedgerBytes);
  if (!text) {
    if (text.error().text() == "file too large") return Fail(std::string(kInvalidLedger));
    if (auto absent = files::NotExists(path); absent && *absent) return ledger;
    return Fail(text.error());
  }
  auto files = DecodeMediaLedger(*text);
  if (!files) return Fail(files.error());
  ledger->files_ = std::move(*files);
  return ledger;
}

Result<mediaLease> mediaLedger::reserve(const std::string& id, const std::string& group, const std::string& owner,
                                        std::int64_t size, std::int64_t retention, std::int64_t now, bool staged) {
  std::lock_guard lock(mu_);
  if (auto it = files_.find(id); it != files_.end()) {
    const mediaLease& l = it->second;
    if (l.Expires >= 1 && now >= l.Expires) return Fail("expired");
    if (l.Owner != owner) return Fail("owner");
    if (l.Group == group && (size <= 0 || size == l.Size)) return l;
    return Fail("mismatch");
  }
  if (files_.size() >= kMediaMaxLeases) return Fail("capacity");
  if (size < 1 || size > kMediaMaxSize) return Fail("size");
  std::int64_t used = 0;
  for (const auto& [_, l] : files_) used += l.Size;
  if (used + size > quota_) return Fail("quota");
  mediaLease lease{.Owner = owner, .Group = group, .Size = size, .Retention = retention, .Staged = staged};
  if (id == group) {
    lease.Expires = staged ? now + kMediaStagedSec : (retention > 0 ? now + retention : 0);
  } else {
    auto first = files_.find(group);
    if (first == files_.end() || first->second.Owner != owner) return Fail("group");
    if (first->second.Expires > 0 && now >= first->second.Expires) return Fail("expired");
    if (first->second.Staged != staged || (staged && first->second.Retention != retention))
      return Fail("group mismatch");
    lease.Expires = first->second.Expires;
  }
  if (auto done = commit(id, &lease); !done) return Fail(done.error());
  return lease;
}

Result<void> mediaLedger::commit(const std::string& id, const mediaLease* lease) {
  mediaLeases next = files_;
  if (lease != nullptr) next[id] = *lease;
  else next.erase(id);
  return commitMap(std::move(next));
}

Result<void> mediaLedger::commitMap(mediaLeases next) {
  if (!path_.empty()) {
    const std::string dir(files::DirName(path_));
    if (auto made = files::MakeDirs(dir, files::Access::Secret); !made) return made;
    const std::string text = EncodeMediaLedger(next);
    if (text.size() > kMediaLedgerBytes) return Fail("media capacity");
    if (auto written = files::WriteAtomic(path_, text, files::Access::Secret, ".media-ledger-"); !written)
      return written;
  }
  files_ = std::move(next);
  return {};
}

}  // namespace vinu::messenger
