// The device's handshake response, read before anything about the device is
// known. The decoder's contract, checked against a plain reading of the JSON
// object: one object and nothing after it; unknown keys ignored; each known key
// absent, null, or of its kind (a string, an exact 64-bit integer, a boolean),
// any other kind refused. What it accepts, written again as a device would,
// decodes to the same fields; and the message a device signs keeps the reset
// request apart from any timestamp.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/json_writer.h"
#include "messenger/handshake.h"
#include "fuzz_check.h"

namespace {

using namespace vinu;
using namespace vinu::messenger;
namespace bj = boost::json;


bool sameFields(const handshakeResponse& a, const handshakeResponse& b) {
  return a.type == b.type && a.clientPublicKey == b.clientPublicKey && a.nonce == b.nonce &&
         a.timestamp == b.timestamp && a.signature == b.signature && a.queueReset == b.queueReset &&
         a.offlineQueue == b.offlineQueue;
}

// The response as the contract reads it, or nothing when it must be refused.
std::optional<handshakeResponse> expected(std::string_view raw) {
  auto obj = json::ParseObject(raw, {.mode = json::Mode::Strict});
  if (!obj) return std::nullopt;
  handshakeResponse r;
  auto text = [&](std::string_view key, std::string& out) {
    const auto* v = obj->if_contains(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out.assign(v->get_string().data(), v->get_string().size());
    return true;
  };
  auto flag = [&](std::string_view key, bool& out) {
    const auto* v = obj->if_contains(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_bool()) return false;
    out = v->get_bool();
    return true;
  };
  bool ok = text("type", r.type) && text("client_public_key", r.clientPublicKey) && text("nonce", r.nonce) &&
            text("signature", r.signature) && flag("queue_reset", r.queueReset) &&
            flag("offline_queue", r.offlineQueue);
  if (const auto* v = obj->if_contains("timestamp"); ok && v != nullptr && !v->is_null()) {
    if (v->is_int64()) r.timestamp = v->get_int64();
    else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      r.timestamp = static_cast<std::int64_t>(v->get_uint64());
    else ok = false;
  }
  if (!ok) return std::nullopt;
  return r;
}

std::string encode(const handshakeResponse& r) {
  json::Writer w;
  w.BeginObject().Member("type", r.type).Member("client_public_key", r.clientPublicKey).Member("nonce", r.nonce)
      .Key("timestamp").Int(r.timestamp).Member("signature", r.signature).Member("queue_reset", r.queueReset)
      .Member("offline_queue", r.offlineQueue).EndObject();
  return w.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto got = DecodeResponse(raw);
  auto want = expected(raw);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (!got) return 0;
  FUZZ_CHECK(sameFields(*got, *want));

  // Written again by a device and read back: the same fields. Strings reach
  // here as valid UTF-8 (the parser refuses anything else), so the writer's
  // escapes carry them unchanged.
  auto again = DecodeResponse(encode(*got));
  FUZZ_CHECK(again && sameFields(*got, *again));

  // The signed message: nonce bytes, then the decimal timestamp, then the reset
  // suffix when asked. Asking for the reset can never give the message of a
  // response that did not, whatever the timestamps.
  const ByteView nonce = AsBytes(got->nonce);
  const Bytes plain = SignedMessage(nonce, got->timestamp, false);
  const Bytes reset = SignedMessage(nonce, got->timestamp, true);
  FUZZ_CHECK(AsText(plain) == got->nonce + std::to_string(got->timestamp));
  FUZZ_CHECK(std::string(AsText(reset)) == std::string(AsText(plain)) + std::string(kResetQueueSuffix));
  const std::int64_t other = got->timestamp ^ static_cast<std::int64_t>(size);
  FUZZ_CHECK(AsText(reset) != AsText(SignedMessage(nonce, other, false)));
  return 0;
}
