#include <gtest/gtest.h>

#include "tools/keygen/invite.h"

namespace vinu::keygen {
namespace {

TEST(TrustRecord, ReadsExactlyOneTrustValue) {
  const std::string pin(64, 'c');
  struct Case {
    std::string text;
    std::string ca;
    std::string pin;
  };
  const Case cases[] = {
      // As vinu-tls-tool writes it: two-space indent, no final line break.
      {"{\n  \"tls_pin\": \"" + pin + "\"\n}", "", pin},
      {R"({"tls_ca":"MIIBkTCB+w=="})", "MIIBkTCB+w==", ""},
      {"\n {\"tls_ca\": \"QUJD\"} \n", "QUJD", ""},
      // Members other than the two are ignored, null counts as absent.
      {R"({"tls_pin":"p","mode":"selfsigned","created":5,"more":{"a":[1]}})", "", "p"},
      {R"({"tls_ca":null,"tls_pin":"p"})", "", "p"},
      {R"({"tls_ca":"","tls_pin":"p"})", "", "p"},
  };
  for (const auto& c : cases) {
    auto trust = ParseTrustRecord(c.text);
    ASSERT_TRUE(trust) << c.text;
    EXPECT_EQ(trust->CA, c.ca) << c.text;
    EXPECT_EQ(trust->Pin, c.pin) << c.text;
  }
}

TEST(TrustRecord, RefusesEverythingElse) {
  const std::string cases[] = {
      // both or neither
      R"({"tls_ca":"QUJD","tls_pin":"p"})",
      R"({})",
      R"({"tls_ca":"","tls_pin":""})",
      R"({"other":"x"})",
      R"({"tls_ca":null})",
      // not a JSON object, or more than one value
      "",
      "   ",
      "tls_pin=abc",
      R"({"tls_pin":"p")",
      R"({"tls_pin":"p"} {"tls_pin":"q"})",
      R"({"tls_pin":"p"}x)",
      R"(["tls_pin","p"])",
      "null",
      R"("tls_pin")",
      // members of the wrong kind
      R"({"tls_pin":5})",
      R"({"tls_pin":["p"]})",
      R"({"tls_ca":true,"tls_pin":"p"})",
      // invalid UTF-8 inside a string
      "{\"tls_pin\":\"\xff\"}",
  };
  for (const auto& text : cases) {
    auto trust = ParseTrustRecord(text);
    ASSERT_FALSE(trust) << text;
    EXPECT_EQ(trust.error().text(), "invalid TLS trust file") << text;
  }
}

}  // namespace
}  // namespace vinu::keygen
