/*
 * Checks LoadSettings against made-up environments, so the real process environment plays no part.
 * Table-driven cases cover the two numeric variables, and the last test covers the listen address
 * and the rule that both TLS variables are set together.
 */
#include "discovery/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace vinu::discovery {
namespace {

Environment envOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map's std::less<> allows a lookup by string_view without building a std::string.
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Settings, ReplayWindowFallsBackToThirtySeconds) {
  // The last two rows straddle the limit: 9223372036 seconds in nanoseconds still fits a signed
  // 64-bit count, while 9223372037 does not and gives 30.
  struct Case {
    std::optional<std::string> value;
    long long seconds;
  } cases[] = {
      {std::nullopt, 30}, {"45", 45}, {" 7\n", 7}, {"+9", 9}, {"0", 30}, {"-5", 30}, {"abc", 30},
      {"1.5", 30}, {"", 30}, {"99999999999999999999", 30}, {"9223372036", 9223372036}, {"9223372037", 30},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    // An unset variable is left out of the map, which keeps it distinct from the row with an empty
    // string.
    if (c.value) vars["REPLAY_WINDOW_SEC"] = *c.value;
    EXPECT_EQ(LoadSettings(envOf(vars))->replayWindow.count(), c.seconds) << c.value.value_or("(unset)");
  }
}

TEST(Settings, MaxRoomsFallsBackToAHundredThousand) {
  struct Case {
    std::optional<std::string> value;
    std::size_t rooms;
  } cases[] = {
      {std::nullopt, 100000}, {"50", 50}, {" 7\n", 7}, {"+9", 9}, {"1", 1}, {"0", 100000}, {"-5", 100000},
      {"abc", 100000}, {"1.5", 100000}, {"", 100000}, {"5e3", 100000}, {"99999999999999999999", 100000},
      {"100000000", 100000000}, {"100000001", 100000},
  };
  // The ceiling itself is accepted: 100000000 is kept, 100000001 gives 100000.
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["MAX_ROOMS"] = *c.value;
    EXPECT_EQ(LoadSettings(envOf(vars))->maxRooms, c.rooms) << c.value.value_or("(unset)");
  }
}

TEST(Settings, ListenAddressAndTlsPair) {
  EXPECT_EQ(LoadSettings(envOf({}))->listenAddr, ":8081");
  EXPECT_EQ(LoadSettings(envOf({{"LISTEN_ADDR", ""}}))->listenAddr, ":8081");
  EXPECT_EQ(LoadSettings(envOf({{"LISTEN_ADDR", "127.0.0.1:9"}}))->listenAddr, "127.0.0.1:9");
  // "c" and "k" need not be real files, because loading the settings only looks at whether the
  // paths are empty.
  EXPECT_TRUE(LoadSettings(envOf({{"TLS_CERT_FILE", "c"}, {"TLS_KEY_FILE", "k"}}))->tls());
  for (auto vars : {std::map<std::string, std::string, std::less<>>{{"TLS_CERT_FILE", "c"}},
                    std::map<std::string, std::string, std::less<>>{{"TLS_KEY_FILE", "k"}}}) {
    auto s = LoadSettings(envOf(vars));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "TLS_CERT_FILE and TLS_KEY_FILE must both be set");
  }
}

}  // namespace
}  // namespace vinu::discovery
