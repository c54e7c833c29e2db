// What tells a device that something waits for it without revealing anything
// but a conversation tag: its inbox status on the call channel, and push
// notifications to the endpoint it registered.
#include "core/json.h"
#include "core/json_writer.h"
#include "messenger/server.h"

namespace vinu::messenger {

namespace {
constexpr std::size_t kInboxItems = 512;
}  // namespace

std::string server::inboxStatus(std::string_view keyText) {
  json::Writer w;
  w.BeginObject().Key("items").BeginArray();
  std::size_t items = 0;
  mail_.visit(keyText, [&](const queuedPacket& p) {
    // Most frames name no conversation; those skip the parse.
    if (p.Frame.find("\"push_tag\"") == std::string::npos) return true;
    auto tag = pushTagOf(p.Frame);
    if (!tag) return true;
    w.BeginObject().Member("id", p.ID).Member("tag", *tag).EndObject();
    return ++items < kInboxItems;
  });
  w.EndArray().Member("room", settings_.roomHash).Member("type", "INBOX_STATUS").EndObject();
  return w.Take();
}

void server::signalInbox(std::string_view keyText) {
  clientRef call = hub_.currentCall(keyText);
  if (call && call->inboxAware) call->enqueue(inboxStatus(keyText));
}

void server::queueInboxStatus(const clientRef& rec) { rec->enqueue(inboxStatus(rec->pubB64)); }

void server::registerPush(const clientRef& rec, std::string_view raw) {
  auto msg = json::ParseObject(raw);
  if (!msg) return;
  std::string token;
  std::vector<std::string> muted;
  json::ObjectReader r(*msg, json::Mode::Lenient);
  r.Field("token", token).Field("muted", muted);
  if (!r.Finish()) return;
  const bool accepted = validPushEndpoint(token, settings_.pushAllowedOrigin());
  json::Writer w;
  w.BeginObject().Member("enabled", accepted).Member("type", "PUSH_STATUS").EndObject();
  rec->enqueue(w.Take());
  // A refused registration leaves an earlier one in force.
  if (!accepted) return;
  hub_.setPush(rec->pubB64, token);
  push_.setMuted(rec->pubB64, muted);
}

void server::notifyRecipient(std::string_view keyText, std::string_view raw) {
  auto tag = pushTagOf(raw);
  if (!tag) return;
  const std::string key(keyText);
  const std::string endpoint = hub_.pushToken(key);
  // Checked again at every use: clearing or changing the origin disables
  // every registration made under the old one.
  if (!validPushEndpoint(endpoint, settings_.pushAllowedOrigin())) return;
  push_.notify(key, endpoint, *tag);
}

}  // namespace vinu::messenger
