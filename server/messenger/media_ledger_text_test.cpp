#include "messenger/media_ledger_text.h"

#include <gtest/gtest.h>

#include <random>

namespace vinu::messenger {
namespace {

std::string joined(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  for (const auto& [_, text] : members) {
    if (out.size() > 1) out.push_back(',');
    out.append(text);
  }
  return out + "}";
}

// Members set, replaced (longer and shorter) and removed at the front, the
// middle and the end, in a fixed pseudo-random order: after every change the
// text is exactly the members joined afresh.
TEST(MediaLedgerText, EveryChangeGivesTheJoinedMembers) {
  std::mt19937 random(7);
  std::map<std::string, std::string> expected;
  mediaLedgerText text;
  EXPECT_EQ(text.text(), "{}");
  for (int step = 0; step < 3000; ++step) {
    const std::string id = "id" + std::to_string(random() % 40);
    if (random() % 3 == 0) {
      expected.erase(id);
      text.erase(id);
    } else {
      const std::string member = "\"" + id + "\":" + std::string(random() % 30, 'x');
      expected[id] = member;
      text.set(id, member);
    }
    ASSERT_EQ(text.text(), joined(expected)) << "step " << step;
    ASSERT_EQ(text.member(id), expected.contains(id) ? expected[id] : "") << "step " << step;
  }
  EXPECT_EQ(mediaLedgerText(expected).text(), joined(expected));
  for (const auto& [id, member] : expected) EXPECT_EQ(mediaLedgerText(expected).member(id), member);
}

TEST(MediaLedgerText, EdgesOfTheObject) {
  mediaLedgerText text;
  text.erase("absent");
  EXPECT_EQ(text.text(), "{}");
  text.set("b", "B");
  EXPECT_EQ(text.text(), "{B}");
  text.set("a", "A");  // before the only member
  text.set("c", "C");  // after the last
  EXPECT_EQ(text.text(), "{A,B,C}");
  text.set("b", "");  // an empty text is still a member
  EXPECT_EQ(text.text(), "{A,,C}");
  text.erase("c");
  EXPECT_EQ(text.text(), "{A,}");
  text.erase("a");
  EXPECT_EQ(text.text(), "{}");
  text.erase("b");
  EXPECT_EQ(text.text(), "{}");
  EXPECT_EQ(mediaLedgerText(std::map<std::string, std::string>{}).text(), "{}");
}

}  // namespace
}  // namespace vinu::messenger
