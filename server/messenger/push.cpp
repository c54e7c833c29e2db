#include "messenger/push.h"

#include "core/json.h"
#include "core/url.h"

namespace vinu::messenger {

namespace {
constexpr std::size_t kPushEndpointBytes = 2048;
constexpr std::size_t kTagLength = 64;

bool lowerHexTag(std::string_view tag) {
  return tag.size() == kTagLength &&
         tag.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}
}  // namespace

bool validPushEndpoint(std::string_view endpoint, std::string_view origin) {
  if (endpoint.size() > kPushEndpointBytes || origin.empty()) return false;
  auto e = net::ParseUrl(endpoint);
  auto o = net::ParseUrl(origin);
  if (!e || !o) return false;
  // The scheme comes back lower-cased, so "HTTPS" counts as well.
  if (e->scheme != "https" || o->scheme != "https") return false;
  // Without a host there is no origin at all: push is off.
  if (o->host.empty() || e->host != o->host) return false;
  if (e->HasUserInfo() || e->hasFragment) return false;
  return !e->rawPath.empty() && e->rawPath != "/";
}

std::optional<std::string> pushTagOf(std::string_view frame) {
  auto msg = json::ParseObject(frame);
  if (!msg) return std::nullopt;
  const auto* notify = msg->if_contains("notify");
  const auto* tag = msg->if_contains("push_tag");
  if (notify == nullptr || !notify->is_bool() || !notify->get_bool()) return std::nullopt;
  if (tag == nullptr || !tag->is_string() || !lowerHexTag(tag->get_string())) return std::nullopt;
  return std::string(tag->get_string());
}

std::string pushBody(std::string_view tag) { return "vinu:" + std::string(tag); }

void pushState::setMuted(const std::string& keyText, const std::vector<std::string>& muted) {
  std::set<std::string, std::less<>> tags;
  for (const auto& t : muted) {
    if (tags.size() >= kPushMutedTags) break;
    if (t.size() == kTagLength) tags.insert(t);
  }
  std::lock_guard lock(mu_);
  muted_[keyText] = std::move(tags);
}

bool pushState::notify(const std::string& keyText, const std::string& endpoint, const std::string& tag) {
  {
    std::lock_guard lock(mu_);
    if (auto m = muted_.find(keyText); m != muted_.end() && m->second.contains(tag)) return false;
    const TimePoint now = clock_.Now();
    if (auto l = last_.find(keyText); l != last_.end() && now - l->second < kPushWindow) return false;
    last_[keyText] = now;
  }
  if (!send_) return false;
  {
    // A full set of slots drops this push; its quiet time has started anyway.
    std::lock_guard lock(slotMu_);
    if (inFlight_ >= kPushSlots) return false;
    ++inFlight_;
  }
  send_(endpoint, pushBody(tag), [this] {
    std::lock_guard lock(slotMu_);
    --inFlight_;
  });
  return true;
}

void pushState::forget(std::string_view keyText) {
  std::lock_guard lock(mu_);
  if (auto m = muted_.find(keyText); m != muted_.end()) muted_.erase(m);
  if (auto l = last_.find(keyText); l != last_.end()) last_.erase(l);
}

std::size_t pushState::inFlight() const {
  std::lock_guard lock(slotMu_);
  return inFlight_;
}

std::size_t pushState::mutedCount(std::string_view keyText) const {
  std::lock_guard lock(mu_);
  auto m = muted_.find(keyText);
  return m == muted_.end() ? 0 : m->second.size();
}

}  // namespace vinu::messenger
