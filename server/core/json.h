// JSON decoding on Boost.JSON, with the rules every program shares:
//  - a value of the wrong kind is an error; null leaves a field as it was;
//  - integers are exact 64-bit values; integer fields refuse fractions and
//    exponents, unsigned fields refuse negatives;
//  - a repeated key takes its last value;
//  - Strict refuses unknown keys and anything but white space after the value;
//    Lenient ignores unknown keys and whatever follows the first value;
//  - doubles are read correctly rounded from their text; a number beyond the
//    largest double is an error.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_writer.h"

namespace vinu::json {

enum class Mode { Strict, Lenient };

// The deepest nesting any reader accepts. Deeper values are refused outright:
// destroying or copying a value recurses once per level, and a thread of a
// server may have as little as 1 MiB of stack; 512 levels leave a wide margin
// while no message or file of ours nests more than a handful.
constexpr std::size_t kMaxDepth = 512;

struct ParseOptions {
  Mode mode = Mode::Lenient;
  std::size_t maxDepth = kMaxDepth;
  // Refuses an object that names a key twice instead of keeping the last value:
  // for files an operator edits by hand, where a repeated key is a mistake
  // whose outcome would otherwise depend on which copy comes last.
  bool refuseDuplicateKeys = false;
};

Result<boost::json::value> Parse(std::string_view text, ParseOptions options = {});
// Parse, then require an object at the top.
Result<boost::json::object> ParseObject(std::string_view text, ParseOptions options = {});

// Reads the members of one object into typed fields. Every Field call that finds
// its key with a value of the wrong kind records an error; Finish reports the
// first error, and in Strict mode also any key no Field call asked for.
//
//   ObjectReader r(obj, Mode::Strict);
//   r.Field("room", room).Field("version", version);
//   if (auto done = r.Finish(); !done) return Fail(done.error());
class ObjectReader {
 public:
  ObjectReader(const boost::json::object& object, Mode mode) : object_(object), mode_(mode) {}

  ObjectReader& Field(std::string_view key, std::string& out);
  ObjectReader& Field(std::string_view key, std::int64_t& out);
  ObjectReader& Field(std::string_view key, std::uint64_t& out);
  ObjectReader& Field(std::string_view key, int& out);
  ObjectReader& Field(std::string_view key, double& out);
  ObjectReader& Field(std::string_view key, bool& out);
  ObjectReader& Field(std::string_view key, std::vector<std::string>& out);
  // The raw member (object, array or any kind) for the caller to read further;
  // null when absent.
  ObjectReader& Field(std::string_view key, const boost::json::value*& out);
  template <class T>
  ObjectReader& Field(std::string_view key, std::optional<T>& out) {
    if (const auto* v = find(key); v != nullptr && !v->is_null()) {
      T value{};
      Field(key, value);
      out = std::move(value);
    }
    return *this;
  }

  bool Has(std::string_view key) const { return object_.contains(key); }
  bool IsNull(std::string_view key) const;
  Result<void> Finish() const;

 private:
  const boost::json::value* find(std::string_view key);
  template <class T, class Convert>
  ObjectReader& read(std::string_view key, T& out, std::string_view want, Convert convert);
  void fail(std::string_view key, std::string_view want);

  const boost::json::object& object_;
  Mode mode_;
  std::vector<std::string> seen_;
  std::optional<Error> error_;
};

// Reads one JSON number as an exact integer, refusing fractions and out-of-range
// values.
std::optional<std::int64_t> ToInt64(const boost::json::value& v);
std::optional<std::uint64_t> ToUint64(const boost::json::value& v);

struct ValueStyle {
  bool sortKeys = true;         // byte order of keys at every level
  bool numbersAsDouble = false;  // every number written as a double
};
// Writes a generic value; objects are maps, so their keys go in byte order.
// Iterative, so the depth of the value costs no stack.
void WriteValue(Writer& w, const boost::json::value& v, ValueStyle style = {});
std::string Serialize(const boost::json::value& v, ValueStyle style = {});

}  // namespace vinu::json
