// The room directory: which public endpoint a room hash is reachable at, proved
// by the room administrator's Ed25519 signature. Everything is in memory; the
// messenger re-registers every five minutes, so a restart heals itself.
//
// Anyone can make a new room (a fresh key is a new room hash), so the table is
// capped: a new room that finds it full pushes out the rooms seen longest ago.
// A room pushed out reads as unknown until its next registration, which brings
// the administrator key and so is accepted as a new room.
//
// The checks of a registration run in a fixed order, and each failure has its
// own status, because clients tell "try again" (401: clock, signature, replay)
// from "fix your request" (400) and "not your room" (403) apart.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "discovery/sharded_map.h"

namespace vinu::discovery {

constexpr std::size_t kMaxRegisterBody = 65536;
constexpr std::chrono::seconds kDefaultReplayWindow{30};
constexpr std::chrono::seconds kRoomTTL{420};
constexpr std::chrono::seconds kSweepInterval{60};
constexpr std::size_t kDefaultMaxRooms = 100'000;

struct registerRequest {
  std::string roomHash;
  std::string endpoint;
  std::int64_t timestamp = 0;
  std::string signature;
  std::string adminPublicKey;
};

struct roomRecord {
  std::string endpoint;
  std::array<std::uint8_t, 32> adminPub{};
  TimePoint lastSeen;
};

// A status and, for lookups, the JSON line to send.
struct Answer {
  int status = 0;
  std::string body;  // empty except for a successful lookup
};

// Decodes the body of a registration: one JSON object; unknown keys and anything
// after the object are ignored; a key of the wrong kind is an error.
Result<registerRequest> DecodeRegisterRequest(std::string_view body);

// True for host:port where the port is 1 to 5 ASCII digits of a value from 1 to
// 65535 and the host is an IP literal that is neither unspecified nor
// multicast, or a name of at most 253 bytes without space, "/" or "\".
bool validEndpoint(std::string_view endpoint);

// The text the administrator signs: room hash, endpoint and decimal timestamp.
std::string SignedText(const registerRequest& r);
// Lower-case hex SHA-256 of room hash, "|", signature text, "|", timestamp.
std::string replayID(const registerRequest& r);

class directory {
 public:
  // maxRooms 0 gives kDefaultMaxRooms.
  directory(const Clock& clock, std::chrono::seconds replayWindow, std::size_t maxRooms = kDefaultMaxRooms);

  // The whole registration: body over the limit, undecodable or failing any
  // check gives its status; an accepted registration replaces the room's record
  // (a new room first making space in a full table) and answers 204.
  Answer handleRegister(std::string_view body, bool bodyTooLarge);
  // The lookup of the "hash" query parameter (raw query text).
  Answer handleLookup(std::string_view rawQuery) const;
  // Forgets replay entries too old to be accepted again.
  std::size_t sweep();

  std::size_t ReplayEntries() const { return seen_.Size(); }
  std::chrono::seconds ReplayWindow() const { return replayWindow_; }
  std::size_t Rooms() const { return rooms_.Size(); }
  // How many rooms one eviction removes: about 1% of the cap, at least one.
  std::size_t EvictionBatch() const { return evictionBatch_; }

 private:
  int check(const registerRequest& r, std::array<std::uint8_t, 32>& verificationKey) const;
  bool consumeReplay(const registerRequest& r);
  void storeRoom(const std::string& roomHash, std::shared_ptr<const roomRecord> record);
  std::size_t evictOldest();

  const Clock& clock_;
  std::chrono::seconds replayWindow_;
  std::size_t maxRooms_;
  std::size_t evictionBatch_;
  ShardedMap<std::shared_ptr<const roomRecord>> rooms_;
  ShardedMap<std::int64_t> seen_;
  // Taken only by a new room that finds the table full, so that registrations
  // arriving together make space once, not once each.
  std::mutex evictMu_;
};

}  // namespace vinu::discovery
