// The media ledger's file text kept whole between writes: a JSON object of
// members ("id":{...}) in byte order of their identifiers, changed one member
// at a time. Joining thousands of separately held member texts for every
// write cost more than the write itself; here a change moves the bytes after
// the member once, in one piece, and a write takes the text as it stands.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vinu::messenger {

class mediaLedgerText {
 public:
  mediaLedgerText() = default;
  // The object of these members (identifier -> member text), in map order.
  explicit mediaLedgerText(const std::map<std::string, std::string>& members);

  // Sets the member of this identifier, in its place by byte order.
  void set(const std::string& id, std::string_view member);
  // Removes the member; nothing happens when there is none.
  void erase(const std::string& id);
  // The member's text; empty when there is none.
  std::string_view member(const std::string& id) const;

  // The whole object: "{", the members joined by ",", "}".
  const std::string& text() const { return body_; }

 private:
  struct segment {
    std::string id;
    std::size_t offset = 0;  // of the member's first byte in body_
    std::size_t length = 0;
  };
  std::vector<segment>::iterator find(const std::string& id);
  std::vector<segment>::const_iterator find(const std::string& id) const;
  // Replaces length bytes at offset with text, and moves the offsets of the
  // segments from `from` on by the change in length.
  void splice(std::size_t offset, std::size_t length, std::string_view text, std::vector<segment>::iterator from);

  std::string body_ = "{}";
  std::vector<segment> segments_;  // in byte order of id
};

}  // namespace vinu::messenger
