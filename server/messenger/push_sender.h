// How push requests leave the messenger: POST of the body to the registered
// endpoint with the runtime's HTTP client, answer unread, redirects never
// followed, every error ignored. Without a client of its own the sender uses
// one with a 5-second limit for the whole request and the system's roots.
#pragma once

#include <optional>

#include "core/http/client.h"
#include "core/http/runtime.h"
#include "messenger/push.h"

namespace vinu::messenger {

constexpr auto kPushTimeout = std::chrono::seconds(5);

// The push client the messenger builds for itself.
http::ClientOptions PushClientOptions();
// A sender on the runtime with `client`, or with one made from
// PushClientOptions when none is given; nothing when that cannot be made.
std::optional<pushState::sender> MakePushSender(http::Runtime& runtime, std::optional<http::Client> client = {});

}  // namespace vinu::messenger
