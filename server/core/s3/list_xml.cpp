#include "core/s3/list_xml.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/text.h"

namespace vinu::s3 {

namespace {

// A page of 1,000 objects has about 8,000 elements; the limit keeps a hostile
// answer from turning 16 MB of "<a/>" into gigabytes of nodes.
constexpr std::size_t kMaxElements = 100'000;

struct Node {
  std::string name;  // local name: any "prefix:" removed
  std::string text;  // character data of this element alone, entities decoded
  std::vector<Node> children;
};

bool nameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '.' || c == '-' || c >= 0x80;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  Result<Node> document() {
    if (in_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    if (auto r = miscellany(); !r) return std::unexpected(r.error());
    if (!more() || in_[pos_] != '<') return Fail("no root element");
    auto root = element(1);
    if (!root) return root;
    if (auto r = miscellany(); !r) return std::unexpected(r.error());
    if (more()) return Fail("text after the root element");
    return root;
  }

 private:
  bool more() const { return pos_ < in_.size(); }
  bool at(std::string_view s) const { return in_.substr(pos_).starts_with(s); }
  void skipSpace() {
    while (more() && space(in_[pos_])) ++pos_;
  }

  // Skips up to and past `end`; an error when it never comes.
  Result<void> skipPast(std::string_view end, std::string_view what) {
    const auto found = in_.find(end, pos_);
    if (found == std::string_view::npos) return Fail("unclosed " + std::string(what));
    pos_ = found + end.size();
    return {};
  }

  // White space, comments and processing instructions (the declaration among
  // them) before and after the root.
  Result<void> miscellany() {
    for (;;) {
      skipSpace();
      if (at("<!--")) {
        pos_ += 4;
        if (auto r = skipPast("-->", "comment"); !r) return r;
      } else if (at("<?")) {
        pos_ += 2;
        if (auto r = skipPast("?>", "processing instruction"); !r) return r;
      } else if (at("<!")) {
        // A document type could declare entities that expand without bound.
        return Fail("document type not allowed");
      } else {
        return {};
      }
    }
  }

  Result<std::string> name() {
    const std::size_t start = pos_;
    while (more() && nameChar(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    if (pos_ == start) return Fail("missing name");
    return std::string(in_.substr(start, pos_ - start));
  }

  // After "&": one entity or character reference, appended to out.
  Result<void> reference(std::string& out) {
    const auto semi = in_.find(';', pos_);
    if (semi == std::string_view::npos || semi - pos_ > 12) return Fail("bad entity");
    const std::string_view ref = in_.substr(pos_, semi - pos_);
    pos_ = semi + 1;
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entity, c] : kNamed) {
      if (ref == entity) {
        out.push_back(c);
        return {};
      }
    }
    if (ref.empty() || ref[0] != '#') return Fail("unknown entity &" + std::string(ref) + ";");
    const bool hex = ref.size() > 1 && ref[1] == 'x';
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty()) return Fail("bad character reference");
    std::uint32_t cp = 0;
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return Fail("bad character reference");
      }
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      if (cp > 0x10FFFF) return Fail("bad character reference");
    }
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return Fail("bad character reference");
    appendUtf8(out, cp);
    return {};
  }

  // Attributes are read for well-formedness and thrown away: no field a store
  // sends in them matters here.
  Result<void> attributes() {
    for (;;) {
      const std::size_t before = pos_;
      skipSpace();
      if (!more()) return Fail("unclosed tag");
      if (in_[pos_] == '>' || at("/>")) return {};
      if (pos_ == before) return Fail("bad tag");
      if (auto n = name(); !n) return std::unexpected(n.error());
      skipSpace();
      if (!more() || in_[pos_] != '=') return Fail("attribute without value");
      ++pos_;
      skipSpace();
      if (!more() || (in_[pos_] != '"' && in_[pos_] != '\'')) return Fail("attribute value not quoted");
      const char quote = in_[pos_++];
      std::string ignored;
      for (;;) {
        if (!more()) return Fail("unclosed attribute value");
        const char c = in_[pos_];
        if (c == quote) break;
        if (c == '<') return Fail("'<' in attribute value");
        ++pos_;
        if (c == '&') {
          if (auto r = reference(ignored); !r) return r;
        }
      }
      ++pos_;
    }
  }

  Result<Node> element(int depth) {
    if (depth > kMaxXmlDepth) return Fail("elements nested too deep");
    if (++elements_ > kMaxElements) return Fail("too many elements");
    ++pos_;  // '<'
    auto qname = name();
    if (!qname) return std::unexpected(qname.error());
    if (auto r = attributes(); !r) return std::unexpected(r.error());
    Node node;
    const auto colon = qname->rfind(':');
    node.name = colon == std::string::npos ? *qname : qname->substr(colon + 1);
    if (at("/>")) {
      pos_ += 2;
      return node;
    }
    ++pos_;  // '>'
    for (;;) {
      if (!more()) return Fail("unclosed element <" + *qname + ">");
      const char c = in_[pos_];
      if (c == '&') {
        ++pos_;
        if (auto r = reference(node.text); !r) return std::unexpected(r.error());
      } else if (c != '<') {
        node.text.push_back(c);
        ++pos_;
      } else if (at("</")) {
        pos_ += 2;
        auto end = name();
        if (!end) return std::unexpected(end.error());
        if (*end != *qname) return Fail("<" + *qname + "> closed by </" + *end + ">");
        skipSpace();
        if (!more() || in_[pos_] != '>') return Fail("bad end tag");
        ++pos_;
        return node;
      } else if (at("<!--")) {
        pos_ += 4;
        if (auto r = skipPast("-->", "comment"); !r) return std::unexpected(r.error());
      } else if (at("<![CDATA[")) {
        pos_ += 9;
        const auto endAt = in_.find("]]>", pos_);
        if (endAt == std::string_view::npos) return Fail("unclosed CDATA section");
        node.text.append(in_.substr(pos_, endAt - pos_));
        pos_ = endAt + 3;
      } else if (at("<?")) {
        pos_ += 2;
        if (auto r = skipPast("?>", "processing instruction"); !r) return std::unexpected(r.error());
      } else if (at("<!")) {
        return Fail("markup declaration inside an element");
      } else {
        auto child = element(depth + 1);
        if (!child) return child;
        node.children.push_back(std::move(*child));
      }
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t elements_ = 0;
};

// The text of a field element: it must have no elements inside.
Result<std::string> fieldText(const Node& n) {
  if (!n.children.empty()) return Fail("<" + n.name + "> holds elements");
  return n.text;
}

// A field that must appear once and only once in its parent.
Result<void> setOnce(std::optional<std::string>& slot, const Node& n) {
  if (slot) return Fail("<" + n.name + "> given twice");
  auto t = fieldText(n);
  if (!t) return std::unexpected(t.error());
  slot = std::move(*t);
  return {};
}

Result<ObjectInfo> contents(const Node& c) {
  std::optional<std::string> key, size, modified;
  for (const auto& f : c.children) {
    Result<void> r;
    if (f.name == "Key") {
      r = setOnce(key, f);
    } else if (f.name == "Size") {
      r = setOnce(size, f);
    } else if (f.name == "LastModified") {
      r = setOnce(modified, f);
    }
    if (!r) return std::unexpected(r.error());
  }
  if (!key || key->empty()) return Fail("object without a key");
  if (!size) return Fail("object without a size");
  if (!modified) return Fail("object without a modification time");
  ObjectInfo info;
  info.key = std::move(*key);
  const std::string_view sizeText = text::TrimSpace(*size);
  long long n = 0;
  if (sizeText.empty() || sizeText.find_first_not_of("0123456789") != std::string_view::npos ||
      !text::ParseInt64(sizeText, n)) {
    return Fail("bad object size \"" + *size + "\"");
  }
  info.size = n;
  auto when = ParseRfc3339(text::TrimSpace(*modified));
  if (!when) return Fail("bad modification time \"" + *modified + "\"");
  info.lastModified = ToUnixSeconds(*when);
  return info;
}

}  // namespace

Result<ListPage> parseListPage(std::string_view xml) {
  auto root = Reader(xml).document();
  if (!root) return Wrap(root, "listing");
  if (root->name != "ListBucketResult") return Fail("listing: root element <" + root->name + ">");
  ListPage page;
  std::optional<std::string> truncated, token;
  for (const auto& child : root->children) {
    Result<void> r;
    if (child.name == "Contents") {
      auto info = contents(child);
      if (!info) return Wrap(info, "listing");
      page.objects.push_back(std::move(*info));
    } else if (child.name == "IsTruncated") {
      r = setOnce(truncated, child);
    } else if (child.name == "NextContinuationToken") {
      r = setOnce(token, child);
    }
    if (!r) return Wrap(r, "listing");
  }
  if (truncated) {
    const std::string_view t = text::TrimSpace(*truncated);
    if (t != "true" && t != "false") return Fail("listing: bad IsTruncated \"" + *truncated + "\"");
    page.truncated = t == "true";
  }
  if (page.truncated) {
    if (!token || token->empty()) return Fail("listing: truncated without a continuation token");
    page.nextContinuationToken = std::move(*token);
  }
  return page;
}

Result<std::string> parseErrorCode(std::string_view xml) {
  auto root = Reader(xml).document();
  if (!root) return Wrap(root, "error answer");
  if (root->name != "Error") return Fail("error answer: root element <" + root->name + ">");
  for (const auto& child : root->children) {
    if (child.name != "Code") continue;
    auto t = fieldText(child);
    if (!t) return Wrap(t, "error answer");
    const std::string_view code = text::TrimSpace(*t);
    if (code.empty()) break;
    return std::string(code);
  }
  return Fail("error answer: no code");
}

}  // namespace vinu::s3
