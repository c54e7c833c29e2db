#include "messenger/media_ledger.h"

#include <optional>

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

std::string EncodeMediaLease(const std::string& id, const mediaLease& l) {
  json::Writer w;
  w.BeginObject();
  w.Key(id).BeginObject().Member("owner", l.Owner).Member("group", l.Group).Member("expires", l.Expires)
      .Member("size", l.Size);
  if (l.Retention != 0) w.Member("retention", l.Retention);
  if (l.Staged) w.Member("staged", true);
  w.EndObject();
  w.EndObject();
  std::string text = w.Take();
  return text.substr(1, text.size() - 2);  // the member, without the braces around it
}

namespace {
std::int64_t totalSize(const mediaLeases& files) {
  std::int64_t used = 0;
  for (const auto& [_, l] : files) used += l.Size;
  return used;
}

std::map<std::string, std::string> encodeMembers(const mediaLeases& files) {
  std::map<std::string, std::string> members;
  for (const auto& [id, l] : files) members.emplace(id, EncodeMediaLease(id, l));
  return members;
}
}  // namespace

std::string EncodeMediaLedger(const mediaLeases& files) { return mediaLedgerText(encodeMembers(files)).text(); }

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
  ledger->used_ = totalSize(ledger->files_);
  ledger->text_ = mediaLedgerText(encodeMembers(ledger->files_));
  return ledger;
}

Result<mediaLease> ReuseMediaLease(const mediaLease& l, const std::string& group, const std::string& owner,
                                   std::int64_t size, std::int64_t now) {
  if (l.Expires >= 1 && now >= l.Expires) return Fail("expired");
  if (l.Owner != owner) return Fail("owner");
  if (l.Group == group && (size <= 0 || size == l.Size)) return l;
  return Fail("mismatch");
}

Result<mediaLease> mediaLedger::reserve(const std::string& id, const std::string& group, const std::string& owner,
                                        std::int64_t size, std::int64_t retention, std::int64_t now, bool staged) {
  std::lock_guard lock(mu_);
  return reserveLocked(id, group, owner, size, retention, now, staged);
}

Result<mediaLease> mediaLedger::reserveLocked(const std::string& id, const std::string& group,
                                              const std::string& owner, std::int64_t size, std::int64_t retention,
                                              std::int64_t now, bool staged) {
  if (auto it = files_.find(id); it != files_.end()) return ReuseMediaLease(it->second, group, owner, size, now);
  if (files_.size() >= kMediaMaxLeases) return Fail("capacity");
  if (size < 1 || size > kMediaMaxSize) return Fail("size");
  if (used_ + size > quota_) return Fail("quota");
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

// One lease changes in place, and its text in the file's text: a change costs
// the write and not a copy and encoding of the whole map. A failed write puts
// the lease back as it was.
Result<void> mediaLedger::commit(const std::string& id, const mediaLease* lease) {
  std::optional<mediaLease> before;
  std::string beforeText;
  if (auto it = files_.find(id); it != files_.end()) {
    before = it->second;
    beforeText = text_.member(id);
  }
  place(id, lease, lease != nullptr ? EncodeMediaLease(id, *lease) : std::string());
  if (auto written = write(text_); !written) {
    place(id, before ? &*before : nullptr, beforeText);
    return written;
  }
  return {};
}

void mediaLedger::place(const std::string& id, const mediaLease* lease, std::string_view member) {
  if (auto it = files_.find(id); it != files_.end()) used_ -= it->second.Size;
  if (lease == nullptr) {
    files_.erase(id);
    text_.erase(id);
    return;
  }
  files_[id] = *lease;
  text_.set(id, member);
  used_ += lease->Size;
}

Result<void> mediaLedger::commitMap(mediaLeases next) {
  mediaLedgerText text(encodeMembers(next));
  if (auto written = write(text); !written) return written;
  files_ = std::move(next);
  text_ = std::move(text);
  used_ = totalSize(files_);
  return {};
}

Result<void> mediaLedger::write(const mediaLedgerText& text) const {
  if (path_.empty()) return {};
  const std::string dir(files::DirName(path_));
  if (auto made = files::MakeDirs(dir, files::Access::Secret); !made) return made;
  if (text.text().size() > kMediaLedgerBytes) return Fail("media capacity");
  return files::WriteAtomic(path_, text.text(), files::Access::Secret, ".media-ledger-");
}

}  // namespace vinu::messenger
