#include "messenger/settings.h"

#include <gtest/gtest.h>

#include <map>

#include "core/encoding.h"

namespace vinu::messenger {
namespace {

settings load(std::map<std::string, std::string, std::less<>> vars) {
  return LoadSettings([vars](std::string_view n) -> std::optional<std::string> {
           auto it = vars.find(n);
           if (it == vars.end()) return std::nullopt;
           return it->second;
         }).value();
}

TEST(MessengerSettings, ModeAndReadLimit) {
  struct Case {
    std::optional<std::string> mode;
    std::string want;
    std::int64_t limit;
  } cases[] = {
      {std::nullopt, "HEAVY", 70}, {"light", "LIGHT", 80}, {"LIGHT", "LIGHT", 80},
      {" LIGHT", "HEAVY", 70},     {"medium", "HEAVY", 70}, {"", "HEAVY", 70},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> vars{{"WS_READ_LIMIT_HEAVY", "70"}, {"WS_READ_LIMIT_LIGHT", "80"}};
    if (c.mode) vars["SERVER_MODE"] = *c.mode;
    auto s = load(vars);
    EXPECT_EQ(s.mode, c.want) << c.mode.value_or("(unset)");
    EXPECT_EQ(s.readLimit, c.limit);
  }
  EXPECT_EQ(load({{"WS_READ_LIMIT_HEAVY", "x"}}).readLimit, 65536);
  EXPECT_EQ(load({{"SERVER_MODE", "LIGHT"}}).readLimit, 5242880);
}

TEST(MessengerSettings, KeysAndNumbers) {
  const std::string key = Base64Encode(std::string(32, 'k'));
  auto s = load({{"ADMIN_PUBKEY_B64", Base64Encode(std::string(64, 'a'))},
                 {"MEMBER_PUBKEYS_B64", " " + key + " ,,AAAA,not base64," + key},
                 {"HANDSHAKE_TTL_SEC", " 5"},
                 {"PING_INTERVAL_SEC", "7"},
                 {"READ_DEADLINE_SEC", "-3"},
                 {"OFFLINE_QUEUE_DIR", "/q"}});
  EXPECT_FALSE(s.admin.has_value());
  EXPECT_EQ(s.members.size(), 2u);
  EXPECT_EQ(s.handshakeTTLSec, 30);  // white space makes it unparsable
  EXPECT_EQ(s.pingIntervalSec, 7);
  EXPECT_EQ(s.readDeadlineSec, -3);
  EXPECT_EQ(s.mediaStateFile, "/q/media/registry.json");
  EXPECT_TRUE(load({{"ADMIN_PUBKEY_B64", key}}).admin.has_value());
  EXPECT_TRUE(load({{"MEMBER_PUBKEYS_B64", "AAAA"}}).members.empty());
}

TEST(MessengerSettings, TlsPairAndReadAtUse) {
  EXPECT_FALSE(LoadSettings([](std::string_view n) -> std::optional<std::string> {
    if (n == "TLS_KEY_FILE") return "k";
    return std::nullopt;
  }));
  std::string relay = "false";
  auto s = LoadSettings([&](std::string_view n) -> std::optional<std::string> {
             if (n == "CALLS_RELAY_ONLY") return relay;
             return std::nullopt;
           }).value();
  EXPECT_FALSE(s.callsRelayOnly());
  relay = "no";
  EXPECT_TRUE(s.callsRelayOnly());
}

}  // namespace
}  // namespace vinu::messenger
