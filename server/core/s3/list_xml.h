// Reading what an object store answers in XML: one page of a ListObjectsV2
// listing, and the code of an error answer. The reader knows elements, text,
// attributes (skipped), comments, CDATA, the XML declaration and the five named
// entities plus numeric character references; anything else (a document type,
// an unknown entity, tags that do not match, text after the root) is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vinu::s3 {

struct ObjectInfo {
  std::string key;
  std::int64_t size = 0;
  std::int64_t lastModified = 0;  // Unix seconds
};

struct ListPage {
  std::vector<ObjectInfo> objects;
  bool truncated = false;
  std::string nextContinuationToken;  // present exactly when truncated
};

// Elements nest at most this deep; a store's answers use three levels.
inline constexpr int kMaxXmlDepth = 16;

Result<ListPage> parseListPage(std::string_view xml);

// The <Code> of an <Error> document, or an error when the text is not one.
Result<std::string> parseErrorCode(std::string_view xml);

}  // namespace vinu::s3
