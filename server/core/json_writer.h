// Our JSON writer. Clients and stored files rely on the exact bytes: records in
// the order the code writes their keys, maps in byte order of their keys (callers
// sort, or use WriteSortedObject), "<" ">" "&" and U+2028/U+2029 escaped,
// invalid UTF-8 written as \ufffd, integers in plain decimal and doubles in the
// shortest form that reads back to the same value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vinu::json {

class Writer {
 public:
  // indent 0 writes everything on one line; 2 writes one member per line with
  // two spaces per level and ": " between key and value.
  explicit Writer(int indent = 0) : indent_(indent) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(std::int64_t value);
  Writer& Uint(std::uint64_t value);
  Writer& Double(double value);
  Writer& Bool(bool value);
  Writer& Null();
  // Inserts an already encoded JSON value as it stands.
  Writer& Raw(std::string_view encoded);

  // Shorthands for one member of an object.
  Writer& Member(std::string_view key, std::string_view value) { return Key(key).String(value); }
  Writer& Member(std::string_view key, const char* value) { return Key(key).String(value); }
  Writer& Member(std::string_view key, std::int64_t value) { return Key(key).Int(value); }
  Writer& Member(std::string_view key, int value) { return Key(key).Int(value); }
  Writer& Member(std::string_view key, bool value) { return Key(key).Bool(value); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline(std::size_t depth);
  Writer& close(char c);
  template <class Integer>
  Writer& integer(Integer value);

  struct Level {
    bool empty = true;
  };
  std::string out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
  int indent_;
};

// Appends s as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);
std::string Quote(std::string_view s);
// Shortest decimal that reads back exactly: plain for 1e-6 <= |v| < 1e21 (and 0),
// exponent form such as 1e+21 or 1e-7 outside. NaN and infinities as null.
void AppendDouble(std::string& out, double v);
std::string FormatDouble(double v);

}  // namespace vinu::json
