// Object-store answers in XML (listing pages and error documents) come from
// whatever answers at the configured address. The reader refuses or accepts
// any text without crashing; a page it accepts keeps its promises (a token
// exactly when truncated, keys never empty, sizes never negative) and, written
// out again as XML with every special character escaped, reads as the same page.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/clock.h"
#include "core/s3/list_xml.h"
#include "fuzz_check.h"

namespace {

using namespace vinu;
using namespace vinu::s3;

std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string write(const ListPage& page) {
  std::string out = "<?xml version=\"1.0\"?><ListBucketResult>";
  out += page.truncated ? "<IsTruncated>true</IsTruncated>" : "<IsTruncated>false</IsTruncated>";
  if (page.truncated) out += "<NextContinuationToken>" + escaped(page.nextContinuationToken) + "</NextContinuationToken>";
  for (const auto& o : page.objects) {
    out += "<Contents><Key>" + escaped(o.key) + "</Key><Size>" + std::to_string(o.size) + "</Size><LastModified>" +
           FormatRfc3339(FromUnixSeconds(o.lastModified), Zone::Utc) + "</LastModified></Contents>";
  }
  return out + "</ListBucketResult>";
}

bool same(const ListPage& a, const ListPage& b) {
  if (a.truncated != b.truncated || a.nextContinuationToken != b.nextContinuationToken) return false;
  if (a.objects.size() != b.objects.size()) return false;
  for (std::size_t i = 0; i < a.objects.size(); ++i) {
    const auto& x = a.objects[i];
    const auto& y = b.objects[i];
    if (x.key != y.key || x.size != y.size || x.lastModified != y.lastModified) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto page = parseListPage(text)) {
    FUZZ_CHECK(page->truncated == !page->nextContinuationToken.empty());
    for (const auto& o : page->objects) FUZZ_CHECK(!o.key.empty() && o.size >= 0);
    auto again = parseListPage(write(*page));
    FUZZ_CHECK(again && same(*page, *again));
    if (fuzz::Tracing()) std::fprintf(stderr, "page: %zu objects, truncated %d\n", page->objects.size(), page->truncated);
  } else {
    FUZZ_CHECK(page.error().text().starts_with("listing"));
    if (fuzz::Tracing()) std::fprintf(stderr, "refused: %s\n", page.error().text().c_str());
  }
  if (auto code = parseErrorCode(text)) {
    FUZZ_CHECK(!code->empty() && code->front() != ' ' && code->back() != ' ');
  }
  return 0;
}
