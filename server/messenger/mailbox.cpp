#include "messenger/mailbox.h"


#include <algorithm>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/json.h"
#include "core/json_writer.h"

namespace vinu::messenger {
namespace {
// Record files being written; never read back.
constexpr std::string_view kPendingPrefix = ".pending-";
}  // namespace

std::string QueueID(std::string_view sender, std::string_view recipient, std::string_view frame) {
  std::string text;
  text.reserve(sender.size() + recipient.size() + frame.size() + 2);
  text.append(sender).append("|").append(recipient).append("|").append(frame);
  return crypto::Sha256Hex(text);
}

Result<std::string> wire(const queuedPacket& p) {
  auto obj = json::ParseObject(p.Frame, {.mode = json::Mode::Strict});
  if (!obj) return Fail(obj.error());
  (*obj)["queue_id"] = p.ID;
  return json::Serialize(boost::json::value(std::move(*obj)), {.sortKeys = true, .numbersAsDouble = true});
}

std::string EncodeRecord(const queuedPacket& p) {
  json::Writer w;
  w.BeginObject()
      .Member("ID", p.ID)
      .Member("Sender", p.Sender)
      .Member("Recipient", p.Recipient)
      .Member("Frame", Base64Encode(p.Frame))
      .Member("Expires", FormatRfc3339(p.Expires, Zone::Local))
      .Key("Sequence")
      .Uint(p.Sequence)
      .EndObject();
  return w.Take();
}

Result<queuedPacket> DecodeRecord(std::string_view text) {
  auto obj = json::ParseObject(text, {.mode = json::Mode::Strict});
  if (!obj) return Fail(obj.error());
  queuedPacket p;
  std::string frame, expires;
  json::ObjectReader r(*obj, json::Mode::Lenient);
  r.Field("ID", p.ID).Field("Sender", p.Sender).Field("Recipient", p.Recipient).Field("Frame", frame)
      .Field("Expires", expires).Field("Sequence", p.Sequence);
  if (auto done = r.Finish(); !done) return Fail(done.error());
  auto bytes = Base64Decode(frame);
  if (!bytes) return Fail(bytes.error());
  p.Frame = ToString(*bytes);
  auto at = ParseRfc3339(expires);
  if (!at) return Fail(at.error());
  p.Expires = *at;
  return p;
}

mailbox::mailbox(const Clock& clock, mailboxLimits limits, std::function<Result<void>()> folderSync)
    : clock_(clock), limits_(limits), folderSync_(std::move(folderSync)) {}

Result<void> mailbox::open(const std::string& directory) {
  std::lock_guard lock(mu_);
  directory_ = directory;
  if (directory_.empty()) return {};
  if (auto made = files::MakeDirs(directory_, files::Access::Secret, true); !made) return made;
  writer_ = std::make_unique<files::BatchWriter>(directory_, files::Access::Secret, std::string(kPendingPrefix),
                                                 folderSync_);
  auto entries = files::ListDir(directory_);
  if (!entries) return Fail(entries.error());
  const TimePoint now = clock_.Now();
  for (const auto& e : *entries) {
    if (e.kind == files::EntryKind::File && e.relative.starts_with(kPendingPrefix)) {
      (void)files::RemoveFile(e.path);
      continue;
    }
    const auto dot = e.relative.rfind('.');
    if (dot == std::string::npos || e.relative.substr(dot) != ".json") continue;
    auto text = files::ReadFileLimited(e.path, limits_.maxBytes * 2 + 4096);
    if (!text) return Fail(text.error());
    auto p = DecodeRecord(*text);
    if (!p || p->ID.size() != 64 || e.relative != p->ID + ".json") return Fail("invalid queue record");
    if (now < p->Expires) {
      sequence_ = std::max(sequence_, p->Sequence);
      insertLocked(std::move(*p));
    } else {
      (void)files::RemoveFile(e.path);
    }
  }
  if (bytes_ > limits_.maxBytes) return Fail("queue exceeds configured capacity");
  return {};
}

void mailbox::insertLocked(queuedPacket p) {
  std::string id = p.ID;
  auto [it, fresh] = packets_.try_emplace(std::move(id), std::move(p));
  if (!fresh) return;  // callers look the id up first; never index a frame twice
  const queuedPacket* q = &it->second;
  bytes_ += q->Frame.size();
  senderBytes_[q->Sender] += q->Frame.size();
  byRecipient_[q->Recipient][q->Sequence] = q;
  byExpiry_.emplace(q->Expires, q);
}

void mailbox::eraseLocked(const std::string& id) {
  auto it = packets_.find(id);
  if (it == packets_.end()) return;
  const queuedPacket& p = it->second;
  if (!directory_.empty()) (void)files::RemoveFile(files::JoinPath(directory_, p.ID + ".json"));
  bytes_ -= p.Frame.size();
  take(senderBytes_, p.Sender, p.Frame.size());
  byExpiry_.erase({p.Expires, &p});
  if (auto r = byRecipient_.find(p.Recipient); r != byRecipient_.end()) {
    r->second.erase(p.Sequence);
    if (r->second.empty()) byRecipient_.erase(r);
  }
  packets_.erase(it);
}

void mailbox::take(std::unordered_map<std::string, std::size_t>& bytes, const std::string& key, std::size_t n) {
  auto it = bytes.find(key);
  if (it == bytes.end()) return;
  it->second -= std::min(it->second, n);
  if (it->second == 0) bytes.erase(it);
}

bool mailbox::overSenderShare(const std::string& sender, std::size_t more) const {
  if (limits_.maxPerSender == 0) return false;
  std::size_t held = more;
  if (auto it = senderBytes_.find(sender); it != senderBytes_.end()) held += it->second;
  if (auto it = senderWriting_.find(sender); it != senderWriting_.end()) held += it->second;
  return held > limits_.maxPerSender;
}

void mailbox::gcLocked(TimePoint now) {
  while (!byExpiry_.empty() && !(now < byExpiry_.begin()->first)) {
    const std::string id = byExpiry_.begin()->second->ID;
    eraseLocked(id);
  }
}

std::size_t mailbox::reservedFor(std::string_view recipient) const {
  return static_cast<std::size_t>(
      std::count_if(writing_.begin(), writing_.end(), [&](const auto& kv) { return kv.second.recipient == recipient; }));
}

mailbox::putResult mailbox::put(std::string_view sender, std::string_view recipient, std::string_view raw) {
  const putRequest one{recipient, raw};
  return putMany(sender, std::span(&one, 1)).front();
}

std::vector<mailbox::putResult> mailbox::putMany(std::string_view sender, std::span<const putRequest> frames) {
  const TimePoint now = clock_.Now();
  std::vector<putResult> out(frames.size());
  // Hash and copy outside the lock: it is shared by every device's reader, and
  // holding it for a SHA-256 and a frame copy made them queue up behind it.
  std::vector<queuedPacket> prepared;
  prepared.reserve(frames.size());
  for (const auto& f : frames) {
    prepared.push_back({QueueID(sender, f.recipient, f.raw), std::string(sender), std::string(f.recipient),
                        std::string(f.raw), TimePoint{}, 0});
  }
  std::unique_lock lock(mu_);
  gcLocked(now);
  std::size_t next = 0;
  while (next < frames.size()) {
    // Reserve a run of frames, then write the run. A frame that another call
    // is writing ends the run: its outcome is waited for only while this call
    // holds no reservation, so two calls can never wait for each other.
    std::vector<queuedPacket> run;
    std::vector<std::size_t> runIndex;
    std::vector<std::pair<std::size_t, std::size_t>> twins;  // (frame, earlier identical frame of the run)
    for (; next < frames.size(); ++next) {
      const auto& f = frames[next];
      const std::string& id = prepared[next].ID;
      if (auto twin = std::find_if(run.begin(), run.end(), [&](const queuedPacket& p) { return p.ID == id; });
          twin != run.end()) {
        twins.emplace_back(next, runIndex[static_cast<std::size_t>(twin - run.begin())]);
        continue;
      }
      if (writing_.contains(id)) {
        if (!run.empty()) break;
        while (writing_.contains(id)) written_.wait(lock);
      }
      if (auto it = packets_.find(id); it != packets_.end()) {
        out[next] = {true, it->second.Expires};
        continue;
      }
      if (f.readAt && (revokedSince(sender, *f.readAt) || revokedSince(f.recipient, *f.readAt))) {
        out[next] = {true, now + limits_.ttl};
        continue;
      }
      auto r = byRecipient_.find(prepared[next].Recipient);
      const std::size_t count = (r == byRecipient_.end() ? 0 : r->second.size()) + reservedFor(f.recipient);
      if (count >= limits_.maxPerRecipient || bytes_ + writingBytes_ + f.raw.size() > limits_.maxBytes ||
          overSenderShare(prepared[next].Sender, f.raw.size()))
        continue;
      queuedPacket& p = prepared[next];
      p.Expires = now + limits_.ttl;
      p.Sequence = ++sequence_;
      out[next] = {true, p.Expires};
      if (directory_.empty()) {
        insertLocked(std::move(p));
        continue;
      }
      writing_.emplace(p.ID, reservation{p.Sender, p.Recipient, p.Frame.size()});
      writingBytes_ += p.Frame.size();
      senderWriting_[p.Sender] += p.Frame.size();
      run.push_back(std::move(p));
      runIndex.push_back(next);
    }
    if (!run.empty()) {
      lock.unlock();
      std::vector<std::string> names, records;
      std::vector<files::BatchWriter::File> files;
      for (const auto& p : run) {
        names.push_back(p.ID + ".json");
        records.push_back(EncodeRecord(p));
      }
      for (std::size_t k = 0; k < run.size(); ++k) files.push_back({names[k], records[k]});
      const auto written = writer_->WriteAll(files);
      lock.lock();
      for (std::size_t k = 0; k < run.size(); ++k) {
        auto done = writing_.extract(run[k].ID);
        writingBytes_ -= run[k].Frame.size();
        take(senderWriting_, run[k].Sender, run[k].Frame.size());
        if (!written[k]) {
          out[runIndex[k]] = {};
        } else if (done.mapped().revoked) {
          // Queued, then revoked while its file was written: as if the
          // revocation had come just after.
          (void)files::RemoveFile(files::JoinPath(directory_, names[k]));
        } else {
          insertLocked(std::move(run[k]));
        }
      }
      written_.notify_all();
    }
    for (const auto& [frame, earlier] : twins) out[frame] = out[earlier];
  }
  for (const auto& f : frames) {
    if (!f.readAt) continue;
    if (auto it = readers_.find(*f.readAt); it != readers_.end() && --it->second == 0) readers_.erase(it);
  }
  return out;
}

std::vector<queuedPacket> mailbox::list(std::string_view recipient) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  gcLocked(now);
  std::vector<queuedPacket> out;
  auto r = byRecipient_.find(std::string(recipient));
  if (r == byRecipient_.end()) return out;
  out.reserve(r->second.size());
  for (const auto& [seq, q] : r->second) out.push_back(*q);
  return out;
}

void mailbox::visit(std::string_view recipient, const std::function<bool(const queuedPacket&)>& visit) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  gcLocked(now);
  auto r = byRecipient_.find(std::string(recipient));
  if (r == byRecipient_.end()) return;
  for (const auto& [seq, q] : r->second)
    if (!visit(*q)) return;
}

void mailbox::ack(std::string_view recipient, std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = packets_.find(std::string(id));
  if (it != packets_.end() && it->second.Recipient == recipient) eraseLocked(it->first);
}

std::uint64_t mailbox::beginRead() {
  std::lock_guard lock(mu_);
  ++readers_[revocations_];
  return revocations_;
}

std::size_t mailbox::revocationEntries() const {
  std::lock_guard lock(mu_);
  return revokedAt_.size();
}

std::uint64_t mailbox::revocations() const {
  std::lock_guard lock(mu_);
  return revocations_;
}

bool mailbox::revokedSince(std::string_view key, std::uint64_t readAt) const {
  if (revocations_ <= readAt) return false;  // nothing revoked since: no lookup
  auto it = revokedAt_.find(std::string(key));
  return it != revokedAt_.end() && it->second > readAt;
}

void mailbox::revoke(std::string_view keyText) {
  std::lock_guard lock(mu_);
  revokedAt_[std::string(keyText)] = ++revocations_;
  std::vector<std::string> doomed;
  for (const auto& [id, p] : packets_) {
    if (p.Sender == keyText || p.Recipient == keyText) doomed.push_back(id);
  }
  for (const auto& id : doomed) eraseLocked(id);
  for (auto& [id, w] : writing_) {
    if (w.sender == keyText || w.recipient == keyText) w.revoked = true;
  }
}

void mailbox::gc() {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  gcLocked(now);
  // Under open enrolment every new key's queue reset adds an entry; keep only
  // those a frame read earlier may still be checked against.
  const std::uint64_t oldestRead = readers_.empty() ? revocations_ : readers_.begin()->first;
  std::erase_if(revokedAt_, [oldestRead](const auto& kv) { return kv.second <= oldestRead; });
}

std::size_t mailbox::size() const {
  std::lock_guard lock(mu_);
  return packets_.size();
}

std::size_t mailbox::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace vinu::messenger
