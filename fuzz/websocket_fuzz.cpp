// WebSocket frame headers and upgrade requests from outside never crash their readers.
#include <cstdint>

#include "core/http/internal/ws_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vinu::http::detail::FrameHeader h;
  if (vinu::http::detail::ParseClientHeader(bytes, h) == vinu::http::detail::HeaderStatus::Ok && h.size <= size) {
    std::string payload(bytes.substr(h.size));
    vinu::http::detail::Unmask(payload.data(), payload.size(), h.mask, size % 7);
  }
  vinu::http::Request r;
  r.method = "GET";
  r.headers.Add("Connection", "upgrade");
  r.headers.Add("Upgrade", "websocket");
  r.headers.Add("Sec-WebSocket-Version", "13");
  r.headers.Add("Sec-WebSocket-Key", std::string(bytes));
  (void)vinu::http::detail::CheckUpgrade(r);
  return 0;
}
