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
  EXPECT_EQ(s.readDeadlineSec, 60);  // out of range: the default
  EXPECT_EQ(s.mediaStateFile, "/q/media/registry.json");
  EXPECT_TRUE(load({{"ADMIN_PUBKEY_B64", key}}).admin.has_value());
  EXPECT_TRUE(load({{"MEMBER_PUBKEYS_B64", "AAAA"}}).members.empty());
}

// Out-of-range numbers give the default, never an unlimited or overflowing
// value; the bounds themselves are accepted.
TEST(MessengerSettings, NumbersOutOfRangeGiveDefaults) {
  struct Case {
    std::string name;
    std::string value;
    std::int64_t settings::*field;
    std::int64_t want;
  } cases[] = {
      {"READ_DEADLINE_SEC", "9223372036854775807", &settings::readDeadlineSec, 60},
      {"READ_DEADLINE_SEC", "31536001", &settings::readDeadlineSec, 60},
      {"READ_DEADLINE_SEC", "31536000", &settings::readDeadlineSec, 31536000},
      {"READ_DEADLINE_SEC", "0", &settings::readDeadlineSec, 60},
      {"HANDSHAKE_TTL_SEC", "9223372036854775806", &settings::handshakeTTLSec, 30},
      {"HANDSHAKE_TTL_SEC", "-30", &settings::handshakeTTLSec, 30},
      {"HANDSHAKE_TTL_SEC", "1", &settings::handshakeTTLSec, 1},
      {"PING_INTERVAL_SEC", "0", &settings::pingIntervalSec, 20},
      {"WS_READ_LIMIT_HEAVY", "-1", &settings::wsReadLimitHeavy, 65536},
      {"WS_READ_LIMIT_HEAVY", "0", &settings::wsReadLimitHeavy, 65536},
      {"WS_READ_LIMIT_HEAVY", "1073741825", &settings::wsReadLimitHeavy, 65536},
      {"WS_READ_LIMIT_HEAVY", "1", &settings::wsReadLimitHeavy, 1},
      {"WS_READ_LIMIT_LIGHT", "-5242880", &settings::wsReadLimitLight, 5242880},
      {"PRESIGN_TTL_SEC", "604801", &settings::presignTtlSec, 900},
      {"PRESIGN_TTL_SEC", "604800", &settings::presignTtlSec, 604800},
      {"MEDIA_QUOTA_BYTES", "-1", &settings::mediaQuotaBytes, 536870912},
  };
  for (const auto& c : cases) EXPECT_EQ(load({{c.name, c.value}}).*c.field, c.want) << c.name << "=" << c.value;
}

TEST(MessengerSettings, FloodBounds) {
  auto s = load({});
  EXPECT_EQ(s.handshakePendingLimit, 1024u);
  EXPECT_EQ(s.sendQueueBytes, 8388608u);
  EXPECT_EQ(s.queueSenderLimitBytes, 16777216u);
  s = load({{"HANDSHAKE_PENDING_LIMIT", "0"}, {"WS_SEND_QUEUE_BYTES", "-1"}, {"QUEUE_SENDER_LIMIT_BYTES", "67108865"}});
  EXPECT_EQ(s.handshakePendingLimit, 1024u);
  EXPECT_EQ(s.sendQueueBytes, 8388608u);
  EXPECT_EQ(s.queueSenderLimitBytes, 16777216u);
  // The send budget never falls below one message of the read limit.
  s = load({{"SERVER_MODE", "LIGHT"}, {"WS_SEND_QUEUE_BYTES", "1000"}});
  EXPECT_EQ(s.sendQueueBytes, 5242880u);
  EXPECT_EQ(load({{"WS_SEND_QUEUE_BYTES", "100000"}}).sendQueueBytes, 100000u);
  EXPECT_EQ(load({{"HANDSHAKE_PENDING_LIMIT", "7"}}).handshakePendingLimit, 7u);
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
