/*
 * Reads JSON text into Boost values, takes typed fields out of objects and writes values back as
 * text. Parsing drives Boost's basic parser with a handler that builds the value itself, so that
 * it can convert doubles from their text and refuse duplicate keys. ObjectReader notes each key
 * asked for and keeps the first type error, so calls can be chained and the outcome is known only
 * from Finish. Writing walks the value with an explicit stack and sends each piece to a Writer.
 */
#include "core/json.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace vinu::json {
namespace {

namespace bj = boost::json;

// Builds values like Boost's own parser, except that doubles are converted from
// their text with std::from_chars, which rounds correctly in every case.
struct PreciseHandler {
  // The basic parser requires these four constants from its handler and enforces them while
  // reading.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // Finished values wait here until their container closes; push_array(n) and push_object(n) then
  // replace the last n entries with one value.
  bj::value_stack st;
  // Collects the text of a number that arrives in pieces. Each final number callback must clear
  // it, or the digits would run into the next number.
  std::string number;
  bool outOfRange = false;
  // With refuseDuplicates, the keys seen so far in each object being read.
  bool refuseDuplicates = false;
  // Like outOfRange, records that the handler itself stopped the parser, so that Parse can give a
  // more exact message than the error code would.
  bool duplicateKey = false;
  // A stack with one set per open object, so a key only clashes within its own object:
  // {"a":{"a":1}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string, std::less<>>> openKeys;
  std::string key;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    if (refuseDuplicates) openKeys.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    // Must match the emplace_back in on_object_begin, so that back() is again the set of the
    // enclosing object.
    if (refuseDuplicates) openKeys.pop_back();
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (refuseDuplicates) key.append(s.data(), s.size());
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (refuseDuplicates) {
      // Here s is only the last piece of the key; earlier ones were added by on_key_part.
      key.append(s.data(), s.size());
      const bool fresh = openKeys.back().insert(std::move(key)).second;
      // The move may or may not have emptied the string, so it is cleared before the next key
      // starts.
      key.clear();
      if (!fresh) {
        duplicateKey = true;
        // Returning false stops the parser, and the error code must be set along with it.
        ec = bj::error::syntax;
        return false;
      }
    }
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    // Only the last piece comes in s, so the conversion must run on the joined text.
    number.append(s.data(), s.size());
    double precise = d;
    auto r = std::from_chars(number.data(), number.data() + number.size(), precise);
    // Out-of-range texts keep the parser's result: zero for "1e-400", which is
    // right, but infinity for "1e400".
    if (r.ec != std::errc()) precise = d;
    number.clear();
    // Infinity has no JSON form, so it would be written back as null: a number
    // we pass on would silently become another value.
    if (!std::isfinite(precise)) {
      outOfRange = true;
      ec = bj::error::exponent_overflow;
      return false;
    }
    st.push_double(precise);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Turns one text into one value. Handler errors are looked at first, then the parser's own, then
// whether a complete value was read, and in strict mode also what follows it.
Result<boost::json::value> Parse(std::string_view text, ParseOptions options) {
  bj::parse_options po;
  po.max_depth = options.maxDepth;
  bj::basic_parser<PreciseHandler> parser(po, bj::storage_ptr());
  // Prepares the value stack for a new document, which it needs before the first push.
  parser.handler().st.reset();
  parser.handler().refuseDuplicates = options.refuseDuplicateKeys;
  bj::error_code ec;
  // The false says that no further input will come, so a text that breaks off counts as an error.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (parser.handler().outOfRange) return Fail("invalid json: number out of range");
    if (parser.handler().duplicateKey) return Fail("invalid json: duplicate key");
    // Lenient mode reads one value and ignores what follows it.
    if (!(options.mode == Mode::Lenient && ec == bj::error::extra_data && parser.done()))
      return Fail("invalid json: " + ec.message());
  }
  if (!parser.done()) return Fail("invalid json: unexpected end of input");
  if (options.mode == Mode::Strict) {
    // Trailing white space is fine: "1 \n" passes, while "1 2" fails at the 2.
    for (std::size_t i = used; i < text.size(); ++i) {
      if (!isSpace(text[i])) return Fail("invalid json: data after top-level value");
    }
  }
  // Allowed only now that the document is complete and the stack holds just the top-level value.
  return parser.handler().st.release();
}

Result<boost::json::object> ParseObject(std::string_view text, ParseOptions options) {
  auto v = Parse(text, options);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("invalid json: not an object");
  // Moves the object out of the local value, which avoids a deep copy.
  return std::move(v->as_object());
}

// Accepts integers only: 1.0 is held as a double and gives std::nullopt, even though its value is
// whole.
std::optional<std::int64_t> ToInt64(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // Compared as unsigned, before the cast: 9223372036854775808 is refused here, where casting
  // first would have made it negative.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get_uint64());
  return std::nullopt;
}

std::optional<std::uint64_t> ToUint64(const boost::json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  // Small positive numbers are parsed as int64, so this is the usual path. The sign check keeps -1
  // from turning into a huge unsigned number.
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// Notes the key even when it is absent or its value turns out wrong. Finish treats a member whose
// key was never noted as unknown.
const boost::json::value* ObjectReader::find(std::string_view key) {
  seen_.emplace_back(key);
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &it->value();
}

void ObjectReader::fail(std::string_view key, std::string_view want) {
  // Only the first failure is kept; later reads still run and may still fill their fields.
  if (!error_) error_ = Error("json: field \"" + std::string(key) + "\" is not " + std::string(want));
}

// Does not note the key as seen, so in strict mode a member that was only tested here still counts
// as unknown.
bool ObjectReader::IsNull(std::string_view key) const {
  auto it = object_.find(key);
  return it != object_.end() && it->value().is_null();
}

// Reads one member with a conversion that gives std::nullopt for a value of the
// wrong kind; absent and null members leave the field as it was.
template <class T, class Convert>
ObjectReader& ObjectReader::read(std::string_view key, T& out, std::string_view want, Convert convert) {
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (std::optional<T> got = convert(*v)) {
    // Reached only after a successful conversion, so a value of the wrong kind leaves the caller's
    // default in place.
    out = std::move(*got);
  } else {
    fail(key, want);
  }
  return *this;
}

ObjectReader& ObjectReader::Field(std::string_view key, std::string& out) {
  return read(key, out, "a string", [](const bj::value& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    return std::string(v.get_string().data(), v.get_string().size());
  });
}

ObjectReader& ObjectReader::Field(std::string_view key, std::int64_t& out) {
  return read(key, out, "a 64-bit integer", ToInt64);
}

ObjectReader& ObjectReader::Field(std::string_view key, std::uint64_t& out) {
  return read(key, out, "an unsigned 64-bit integer", ToUint64);
}

ObjectReader& ObjectReader::Field(std::string_view key, int& out) {
  // Goes through ToInt64 and then checks the range, so 2147483648 is an error and is not cut down
  // to a negative int.
  return read(key, out, "a 32-bit integer", [](const bj::value& v) -> std::optional<int> {
    auto i = ToInt64(v);
    if (!i || *i < std::numeric_limits<int>::min() || *i > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*i);
  });
}

ObjectReader& ObjectReader::Field(std::string_view key, double& out) {
  return read(key, out, "a number", [](const bj::value& v) -> std::optional<double> {
    if (!v.is_number()) return std::nullopt;
    // Integers count as numbers too: 3 is read as 3.0.
    return v.to_number<double>();
  });
}

ObjectReader& ObjectReader::Field(std::string_view key, bool& out) {
  return read(key, out, "a boolean", [](const bj::value& v) -> std::optional<bool> {
    if (!v.is_bool()) return std::nullopt;
    return v.get_bool();
  });
}

ObjectReader& ObjectReader::Field(std::string_view key, std::vector<std::string>& out) {
  return read(key, out, "an array of strings", [](const bj::value& v) -> std::optional<std::vector<std::string>> {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> items;
    for (const auto& item : v.get_array()) {
      // One item of another kind refuses the whole array. The items gathered so far are local, so
      // the caller's vector stays as it was.
      if (!item.is_string()) return std::nullopt;
      items.emplace_back(item.get_string().data(), item.get_string().size());
    }
    return items;
  });
}

// Hands out the raw value without any type check. Unlike the typed overloads it overwrites the
// output for an absent key, with nullptr, while a JSON null gives a pointer to a null value. The
// pointer leads into the object being read, so it must not outlive that.
ObjectReader& ObjectReader::Field(std::string_view key, const boost::json::value*& out) {
  out = find(key);
  return *this;
}

// Call this after the last Field, since in strict mode keys not yet asked for are reported as
// unknown. A type error takes precedence over an unknown field.
Result<void> ObjectReader::Finish() const {
  if (error_) return Fail(*error_);
  if (mode_ == Mode::Strict) {
    for (const auto& member : object_) {
      std::string_view k(member.key().data(), member.key().size());
      if (std::find(seen_.begin(), seen_.end(), k) == seen_.end())
        return Fail("json: unknown field \"" + std::string(k) + "\"");
    }
  }
  return {};
}

namespace {

void writeScalar(Writer& w, const bj::value& v, ValueStyle style) {
  switch (v.kind()) {
    case bj::kind::null: w.Null(); break;
    case bj::kind::bool_: w.Bool(v.get_bool()); break;
    case bj::kind::int64:
      // A double holds whole numbers exactly only up to 2 to the power 53, so in this style larger
      // ones may be rounded: 9007199254740993 becomes 9007199254740992.
      if (style.numbersAsDouble) w.Double(static_cast<double>(v.get_int64()));
      else w.Int(v.get_int64());
      break;
    case bj::kind::uint64:
      if (style.numbersAsDouble) w.Double(static_cast<double>(v.get_uint64()));
      else w.Uint(v.get_uint64());
      break;
    case bj::kind::double_: w.Double(v.get_double()); break;
    case bj::kind::string: w.String(std::string_view(v.get_string().data(), v.get_string().size())); break;
    // Containers never get here, because WriteValue opens them on its stack.
    case bj::kind::array:
    case bj::kind::object: break;
  }
}

// One array or object being written: its members in writing order and how
// many of them are done.
struct openContainer {
  bool object = false;
  // Pointers into the value being written, which must stay unchanged until the writing ends.
  std::vector<const bj::value*> values;
  std::vector<std::string_view> keys;  // objects only
  std::size_t next = 0;
};

// Writes the opening bracket and lists the members; the matching end is written by WriteValue once
// they are done.
openContainer open(Writer& w, const bj::value& v, ValueStyle style) {
  openContainer c;
  if (v.is_array()) {
    w.BeginArray();
    for (const auto& item : v.get_array()) c.values.push_back(&item);
    return c;
  }
  c.object = true;
  w.BeginObject();
  const auto& obj = v.get_object();
  // Sorting works on pointers, so the object itself keeps its order.
  std::vector<const bj::key_value_pair*> members;
  members.reserve(obj.size());
  for (const auto& m : obj) members.push_back(&m);
  if (style.sortKeys) {
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
      // Compares bytes, not letters of a language: "B" comes before "a".
      return std::string_view(a->key().data(), a->key().size()) < std::string_view(b->key().data(), b->key().size());
    });
  }
  for (const auto* m : members) {
    // Keys and values are added in pairs, so one index serves both lists.
    c.keys.emplace_back(m->key().data(), m->key().size());
    c.values.push_back(&m->value());
  }
  return c;
}

}  // namespace

// Uses a stack on the heap where recursion would use the call stack, so deep nesting cannot
// exhaust the latter. For {"a":[1,2]} it opens the object, writes key a, opens the array, writes 1
// and 2, then closes the array and the object.
void WriteValue(Writer& w, const boost::json::value& v, ValueStyle style) {
  if (!v.is_array() && !v.is_object()) {
    writeScalar(w, v, style);
    return;
  }
  std::vector<openContainer> stack;
  stack.push_back(open(w, v, style));
  while (!stack.empty()) {
    auto& top = stack.back();
    // Also true at once for an empty container, which is then closed straight after its opening.
    if (top.next == top.values.size()) {
      if (top.object) w.EndObject();
      else w.EndArray();
      stack.pop_back();
      continue;
    }
    // Advanced before a child is pushed, because the push may move the stack's elements; on return
    // to this container the next member is due.
    const std::size_t i = top.next++;
    if (top.object) w.Key(top.keys[i]);
    // Refers to the document and not to the stack, so it stays valid when the stack grows.
    const bj::value& item = *top.values[i];
    if (item.is_array() || item.is_object()) stack.push_back(open(w, item, style));  // `top` is stale from here
    else writeScalar(w, item, style);
  }
}

std::string Serialize(const boost::json::value& v, ValueStyle style) {
  Writer w;
  WriteValue(w, v, style);
  return w.Take();
}

}  // namespace vinu::json
