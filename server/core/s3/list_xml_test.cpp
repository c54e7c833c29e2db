#include "core/s3/list_xml.h"

#include <gtest/gtest.h>

namespace vinu::s3 {
namespace {

std::string page(std::string_view inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
         std::string(inner) + "</ListBucketResult>";
}

std::string object(std::string_view key, std::string_view size = "1",
                   std::string_view modified = "2009-10-12T17:50:30.000Z") {
  return "<Contents><Key>" + std::string(key) + "</Key><LastModified>" + std::string(modified) +
         "</LastModified><ETag>&quot;fba9dede5f27731c9771645a39863328&quot;</ETag><Size>" + std::string(size) +
         "</Size><StorageClass>STANDARD</StorageClass></Contents>";
}

TEST(ListXml, ReadsObjectsTokenAndEntities) {
  const std::string xml = page(
      "<Name>media</Name><Prefix/><KeyCount>3</KeyCount><MaxKeys>1000</MaxKeys>"
      "<IsTruncated>true</IsTruncated>"
      "<NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</NextContinuationToken>\n  " +
      object("a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos;", "0") +
      "<!-- a comment between objects -->" +
      object("caf&#xE9;/&#128512;.bin", "9223372036854775807", "2024-02-29T23:59:59Z") +
      object("<![CDATA[raw <text> & more]]>", " 17 ", "2013-05-24T02:00:00.5+02:00") +
      "<CommonPrefixes><Prefix>photos/</Prefix></CommonPrefixes>");
  auto p = parseListPage(xml);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->truncated);
  EXPECT_EQ(p->nextContinuationToken, "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=");
  ASSERT_EQ(p->objects.size(), 3u);
  EXPECT_EQ(p->objects[0].key, "a&b <c> \"d\" 'e'");
  EXPECT_EQ(p->objects[0].size, 0);
  EXPECT_EQ(p->objects[0].lastModified, 1255369830);
  EXPECT_EQ(p->objects[1].key, "caf\xC3\xA9/\xF0\x9F\x98\x80.bin");
  EXPECT_EQ(p->objects[1].size, 9223372036854775807);
  EXPECT_EQ(p->objects[1].lastModified, 1709251199);
  EXPECT_EQ(p->objects[2].key, "raw <text> & more");
  EXPECT_EQ(p->objects[2].size, 17);
  EXPECT_EQ(p->objects[2].lastModified, 1369353600);
}

TEST(ListXml, LastPageAndEmptyBucket) {
  struct Case {
    std::string xml;
    std::size_t objects;
  };
  const Case cases[] = {
      {page("<IsTruncated>false</IsTruncated>" + object("k")), 1},
      {page("<IsTruncated>false</IsTruncated>"), 0},
      {page(""), 0},
      {"<ListBucketResult/>", 0},
      {"\xEF\xBB\xBF<s3:ListBucketResult xmlns:s3=\"x\"><s3:Contents><s3:Key>k</s3:Key><s3:Size>2</s3:Size>"
       "<s3:LastModified>2009-10-12T17:50:30Z</s3:LastModified></s3:Contents></s3:ListBucketResult>\n",
       1},
  };
  for (const auto& c : cases) {
    auto p = parseListPage(c.xml);
    ASSERT_TRUE(p) << c.xml << ": " << p.error().text();
    EXPECT_FALSE(p->truncated);
    EXPECT_EQ(p->objects.size(), c.objects) << c.xml;
  }
}

TEST(ListXml, RefusesBadInput) {
  struct Case {
    std::string xml;
    std::string error;  // a part of the error text
  };
  std::string nested;
  for (int i = 0; i < 20; ++i) nested += "<a>";
  for (int i = 0; i < 20; ++i) nested += "</a>";
  std::string many = "<ListBucketResult>";
  for (int i = 0; i < 100'001; ++i) many += "<a/>";
  many += "</ListBucketResult>";
  const Case cases[] = {
      {"", "no root element"},
      {"   ", "no root element"},
      {"text", "no root element"},
      {"<ListBucketResult>", "unclosed element"},
      {"<ListBucketResult></ListBucketResul>", "closed by"},
      {"<ListBucketResult></ListBucketResult>trailing", "text after the root element"},
      {"<ListBucketResult/><ListBucketResult/>", "text after the root element"},
      {"<!DOCTYPE x [<!ENTITY a \"aaaa\">]><ListBucketResult/>", "document type not allowed"},
      {"<ListBucketResult><!ENTITY a \"b\"></ListBucketResult>", "markup declaration"},
      {page(object("a&nbsp;b")), "unknown entity"},
      {page(object("a&amp b")), "bad entity"},
      {page(object("a&#0;b")), "bad character reference"},
      {page(object("a&#xD800;b")), "bad character reference"},
      {page(object("a&#x110000;b")), "bad character reference"},
      {page(object("a&#12a;b")), "bad character reference"},
      {page(object("a&#;b")), "bad character reference"},
      {page(object("<![CDATA[open")), "unclosed CDATA"},
      {"<ListBucketResult><!-- open</ListBucketResult>", "unclosed comment"},
      {"<?xml version=\"1.0\"<ListBucketResult/>", "unclosed processing instruction"},
      {"<ListBucketResult a=b/>", "not quoted"},
      {"<ListBucketResult a/>", "attribute without value"},
      {"<ListBucketResult a=\"<\"/>", "'<' in attribute value"},
      {"<ListBucketResult a=\"x/>", "unclosed attribute value"},
      {"<ListBucketResult a=\"&bad;\"/>", "unknown entity"},
      {"<ListBucketResult a=\"1\"b=\"2\"/>", "bad tag"},
      {"< ListBucketResult/>", "missing name"},
      {"<ListBucketResult", "unclosed tag"},
      {"<ListBucketResult></ >", "missing name"},
      {"<ListBucketResult></ListBucketResult x>", "bad end tag"},
      {"<ListBucketResult>" + nested + "</ListBucketResult>", "nested too deep"},
      {many, "too many elements"},
      {"<Error><Code>NoSuchBucket</Code></Error>", "root element <Error>"},
      {page("<Contents><Size>1</Size><LastModified>2009-10-12T17:50:30Z</LastModified></Contents>"),
       "object without a key"},
      {page(object("")), "object without a key"},
      {page("<Contents><Key>k</Key><LastModified>2009-10-12T17:50:30Z</LastModified></Contents>"),
       "object without a size"},
      {page("<Contents><Key>k</Key><Size>1</Size></Contents>"), "object without a modification time"},
      {page("<Contents><Key>k</Key><Key>k</Key><Size>1</Size></Contents>"), "<Key> given twice"},
      {page("<Contents><Key><b>k</b></Key><Size>1</Size></Contents>"), "<Key> holds elements"},
      {page(object("k", "-1")), "bad object size"},
      {page(object("k", "+1")), "bad object size"},
      {page(object("k", "")), "bad object size"},
      {page(object("k", "1.5")), "bad object size"},
      {page(object("k", "9223372036854775808")), "bad object size"},
      {page(object("k", "0x10")), "bad object size"},
      {page(object("k", "1", "yesterday")), "bad modification time"},
      {page(object("k", "1", "2009-10-12 17:50:30")), "bad modification time"},
      {page(object("k", "1", "2009-13-12T17:50:30Z")), "bad modification time"},
      {page(object("k", "1", "")), "bad modification time"},
      {page("<IsTruncated>yes</IsTruncated>"), "bad IsTruncated"},
      {page("<IsTruncated>true</IsTruncated>"), "truncated without a continuation token"},
      {page("<IsTruncated>true</IsTruncated><NextContinuationToken></NextContinuationToken>"),
       "truncated without a continuation token"},
      {page("<IsTruncated>false</IsTruncated><IsTruncated>false</IsTruncated>"), "<IsTruncated> given twice"},
  };
  for (const auto& c : cases) {
    auto p = parseListPage(c.xml);
    ASSERT_FALSE(p) << c.xml.substr(0, 200);
    EXPECT_NE(p.error().text().find(c.error), std::string::npos)
        << c.xml.substr(0, 200) << " gave \"" << p.error().text() << "\", expected \"" << c.error << "\"";
    EXPECT_TRUE(p.error().text().starts_with("listing")) << p.error().text();
  }
}

TEST(ListXml, ErrorCode) {
  struct Case {
    std::string xml;
    std::string code;  // empty: not an error document with a code
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The resource &lt;k&gt;</Message></Error>",
       "NoSuchKey"},
      {"<Error><Message>m</Message><Code> AccessDenied </Code></Error>", "AccessDenied"},
      {"<Error><Message>m</Message></Error>", ""},
      {"<Error><Code></Code></Error>", ""},
      {"<ListBucketResult/>", ""},
      {"", ""},
      {"<html>Bad Gateway</html>", ""},
      {"<Error><Code>x</Error>", ""},
  };
  for (const auto& c : cases) {
    auto code = parseErrorCode(c.xml);
    if (c.code.empty()) {
      EXPECT_FALSE(code) << c.xml;
    } else {
      ASSERT_TRUE(code) << c.xml << ": " << code.error().text();
      EXPECT_EQ(*code, c.code);
    }
  }
}

}  // namespace
}  // namespace vinu::s3
