// The invitation landing page at "/i/". A join link carries the invitation
// code in its fragment, which the browser never sends; the page reads it on
// the device and hands it to the VINU application through a "vinu://join/"
// link, so the code never reaches this server or its logs.
#pragma once

#include <string_view>

#include "core/http/message.h"

namespace vinu::home {

// The page's HTML, the same for every request.
std::string_view JoinPage();

// 200 with the page for any method, with a policy that lets it load nothing
// and be framed by nobody.
http::Response serveJoin(const http::Request& request);

}  // namespace vinu::home
