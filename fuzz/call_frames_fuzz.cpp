// Frames of the call channel and the push fields of chat frames come from any
// admitted device; push endpoints from any device too. The first byte picks
// what the rest is:
//   0  a call packet: its text exists exactly when the nine fields are there,
//      of their kinds, without a line feed, and is those ten lines;
//   1  a handshake response read for its call proof;
//   2  a chat frame read for its push tag: a tag is 64 lower-case hex digits
//      and the frame said "notify" true;
//   3  an endpoint and an origin (split at the first newline): an accepted
//      endpoint is https on exactly the origin's host, with a path, without
//      user information or a fragment.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/url.h"
#include "fuzz_check.h"
#include "messenger/call_frames.h"
#include "messenger/push.h"

namespace {

using namespace vinu;
using namespace vinu::messenger;

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '\n') out.emplace_back();
    else out.back().push_back(c);
  }
  return out;
}

void packet(std::string_view raw) {
  auto obj = json::ParseObject(raw);
  if (!obj) return;
  static constexpr std::string_view kFields[] = {"room", "sender", "recipient", "sender_dh", "recipient_dh",
                                                 "timestamp", "nonce", "ciphertext", "mac"};
  bool sound = true;
  std::vector<std::string> want = {"VINU call packet v2"};
  for (auto key : kFields) {
    const auto* v = obj->if_contains(key);
    if (v == nullptr) {
      sound = false;
      break;
    }
    if (key == "timestamp") {
      auto ts = IntegralSeconds(*v);
      if (!ts) sound = false;
      else want.push_back(std::to_string(*ts));
    } else if (!v->is_string() || std::string_view(v->get_string()).find('\n') != std::string_view::npos) {
      sound = false;
    } else {
      want.emplace_back(v->get_string());
    }
    if (!sound) break;
  }
  auto text = callPacketText(*obj);
  FUZZ_CHECK(text.has_value() == sound);
  if (text) FUZZ_CHECK(split(*text) == want);
}

void access(std::string_view raw) {
  auto a = DecodeCallAccess(raw);
  if (!a) return;
  auto obj = json::ParseObject(raw).value();
  FUZZ_CHECK(obj.contains("nonce") && obj.contains("client_public_key") && obj.contains("call_proof"));
  FUZZ_CHECK(json::ToInt64(obj.at("timestamp")) == a->timestamp);
  const auto* inbox = obj.if_contains("inbox_updates");
  FUZZ_CHECK(a->inboxUpdates == (inbox != nullptr && inbox->is_bool() && inbox->get_bool()));
}

void tag(std::string_view raw) {
  auto t = pushTagOf(raw);
  if (!t) return;
  FUZZ_CHECK(t->size() == 64 && t->find_first_not_of("0123456789abcdef") == std::string::npos);
  auto obj = json::ParseObject(raw).value();
  FUZZ_CHECK(obj.at("notify").is_bool() && obj.at("notify").get_bool() && obj.at("push_tag").as_string() == *t);
}

void endpoint(std::string_view raw) {
  const auto cut = raw.find('\n');
  if (cut == std::string_view::npos) return;
  const std::string_view e = raw.substr(0, cut), o = raw.substr(cut + 1);
  if (!validPushEndpoint(e, o)) return;
  auto eu = net::ParseUrl(e).value();
  auto ou = net::ParseUrl(o).value();
  FUZZ_CHECK(eu.scheme == "https" && ou.scheme == "https" && !eu.host.empty() && eu.host == ou.host);
  FUZZ_CHECK(!eu.HasUserInfo() && !eu.hasFragment && !eu.rawPath.empty() && eu.rawPath != "/" && e.size() <= 2048);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: packet(rest); break;
    case 1: access(rest); break;
    case 2: tag(rest); break;
    default: endpoint(rest);
  }
  return 0;
}
