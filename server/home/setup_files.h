// What the operations that rework a fresh installation (a local certificate,
// a corrected public address) share: whether anybody has joined the room yet,
// and room.env with its three invitation lines replaced.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vinu::home {

// <data folder>/queue/access/state.json, the messenger's access state.
std::string AccessStateFile(const std::string& dataDir);

enum class missingAccessState {
  meansNobody,  // the messenger has never run: nobody can have joined
  isAnError,    // the read error is returned as it is
};

// Nobody has joined: the access state names no owner, no device and no
// invitation. Otherwise, or when the state does not decode, fails with
// refusal.
Result<void> checkNobodyJoined(const std::string& dataDir, missingAccessState missing, std::string_view refusal);

enum class lineEnds {
  keep,  // a replaced line that ended in CR LF keeps its CR
  unix,  // every CR LF becomes LF first
};

// room.env with the values of INVITE_COMPACT, JOIN_URL and JOIN_APP replaced
// (a line matches when the text before its first "=" is exactly the key) and
// every other line kept. A key the text lacks is not added.
std::string rewriteInvitationLines(std::string_view text, const std::string& code, const std::string& joinUrl,
                                   const std::string& joinApp, lineEnds ends);

}  // namespace vinu::home
