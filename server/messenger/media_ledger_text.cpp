#include "messenger/media_ledger_text.h"

#include <algorithm>

namespace vinu::messenger {

mediaLedgerText::mediaLedgerText(const std::map<std::string, std::string>& members) {
  std::size_t bytes = 2;
  for (const auto& [_, text] : members) bytes += text.size() + 1;
  body_.clear();
  body_.reserve(bytes);
  body_.push_back('{');
  segments_.reserve(members.size());
  for (const auto& [id, text] : members) {
    if (body_.size() > 1) body_.push_back(',');
    segments_.push_back({id, body_.size(), text.size()});
    body_.append(text);
  }
  body_.push_back('}');
}

std::vector<mediaLedgerText::segment>::iterator mediaLedgerText::find(const std::string& id) {
  return std::lower_bound(segments_.begin(), segments_.end(), id,
                          [](const segment& s, const std::string& key) { return s.id < key; });
}

std::vector<mediaLedgerText::segment>::const_iterator mediaLedgerText::find(const std::string& id) const {
  return std::lower_bound(segments_.begin(), segments_.end(), id,
                          [](const segment& s, const std::string& key) { return s.id < key; });
}

void mediaLedgerText::splice(std::size_t offset, std::size_t length, std::string_view text,
                             std::vector<segment>::iterator from) {
  body_.replace(offset, length, text);
  // Unsigned arithmetic wraps, so a shorter text moves the offsets back.
  const std::size_t delta = text.size() - length;
  for (auto it = from; it != segments_.end(); ++it) it->offset += delta;
}

void mediaLedgerText::set(const std::string& id, std::string_view member) {
  auto at = find(id);
  if (at != segments_.end() && at->id == id) {
    splice(at->offset, at->length, member, at + 1);
    at->length = member.size();
    return;
  }
  if (segments_.empty()) {
    splice(1, 0, member, segments_.end());
    segments_.push_back({id, 1, member.size()});
    return;
  }
  if (at == segments_.end()) {
    // After the last member: the separator goes before it.
    const segment& last = segments_.back();
    const std::size_t offset = last.offset + last.length;
    std::string piece = ",";
    piece.append(member);
    body_.insert(offset, piece);
    segments_.push_back({id, offset + 1, member.size()});
    return;
  }
  // Before a member: the separator goes after it.
  const std::size_t offset = at->offset;
  std::string piece(member);
  piece.push_back(',');
  splice(offset, 0, piece, at);
  segments_.insert(at, segment{id, offset, member.size()});
}

void mediaLedgerText::erase(const std::string& id) {
  auto at = find(id);
  if (at == segments_.end() || at->id != id) return;
  if (segments_.size() == 1) {
    body_ = "{}";
  } else if (at + 1 == segments_.end()) {
    // The last member takes the separator before it.
    body_.erase(at->offset - 1, at->length + 1);
  } else {
    splice(at->offset, at->length + 1, {}, at + 1);
  }
  segments_.erase(at);
}

std::string_view mediaLedgerText::member(const std::string& id) const {
  auto at = find(id);
  if (at == segments_.end() || at->id != id) return {};
  return std::string_view(body_).substr(at->offset, at->length);
}

}  // namespace vinu::messenger
