// Push notifications: a device that is not connected registers an HTTPS
// endpoint inside the one origin the operator allows, and a frame marked for
// notification that finds no connection makes the server POST a tiny body
// naming only the conversation tag there. Nothing else of the frame leaves the
// server, and no request ever goes outside the allowed origin.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "messenger/hub.h"

namespace vinu::messenger {

// Tags a device may mute, requests in flight at once, and the quiet time
// between two pushes to one device.
constexpr std::size_t kPushMutedTags = 1000;
constexpr std::size_t kPushSlots = 8;
constexpr auto kPushWindow = std::chrono::seconds(3);

// An HTTPS endpoint with a path, no user information and no fragment, on
// exactly the host and port of an HTTPS origin that has a host.
bool validPushEndpoint(std::string_view endpoint, std::string_view origin);
// The conversation tag of a frame marked "notify" true with a "push_tag" of
// 64 lower-case hexadecimal characters; nothing otherwise.
std::optional<std::string> pushTagOf(std::string_view frame);
// "vinu:" and the tag, nothing more.
std::string pushBody(std::string_view tag);

// The muted tags and last push times of every device, and the slots of the
// requests in flight. Sending itself is handed to a sender, which calls done
// exactly once when its request has ended in any way.
class pushState final : public pushHooks {
 public:
  using doneFn = std::function<void()>;
  using sender = std::function<void(const std::string& endpoint, const std::string& body, doneFn done)>;

  explicit pushState(const Clock& clock) : clock_(clock) {}
  void setSender(sender send) { send_ = std::move(send); }

  // The first 1,000 entries of 64 characters become the device's muted set.
  void setMuted(const std::string& keyText, const std::vector<std::string>& muted);
  // Sends a push for the tag unless it is muted, the device had one less
  // than 3 s ago or every slot is taken; true when a request was started.
  bool notify(const std::string& keyText, const std::string& endpoint, const std::string& tag);
  // Revocation: the device's muted set and last push time go.
  void forget(std::string_view keyText) override;

  std::size_t inFlight() const;
  std::size_t mutedCount(std::string_view keyText) const;

 private:
  const Clock& clock_;
  sender send_;
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> muted_;
  std::map<std::string, TimePoint, std::less<>> last_;
  mutable std::mutex slotMu_;
  std::size_t inFlight_ = 0;
};

}  // namespace vinu::messenger
