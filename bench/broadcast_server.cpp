// The server side of the broadcast benchmark, built only on the runtime's
// plain interface the way the messenger's hub is: every message a connection
// sends is queued to every other connection (copy the target list under a
// lock, enqueue outside it, a full queue drops the slow connection).
//
//   vinu-bench-broadcast-server [-listen 127.0.0.1:0] [-threads 2] [-queue 64]
// prints "listening <address>" once it accepts connections, one "ended
// <reason>" line on stderr per connection that ends, and runs until killed.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/http/router.h"
#include "core/http/server.h"
#include "core/options.h"

namespace {

using namespace vinu::http;

class Hub {
 public:
  void Attach(const std::shared_ptr<WebSocket>& ws) {
    std::unique_lock lock(mu_);
    conns_.push_back(ws);
  }
  void Detach(const WebSocket* ws) {
    std::unique_lock lock(mu_);
    std::erase_if(conns_, [&](const auto& c) { return c.get() == ws; });
  }
  void Fanout(const WebSocket* from, std::string_view frame) {
    thread_local std::vector<std::shared_ptr<WebSocket>> targets;
    targets.clear();
    {
      std::shared_lock lock(mu_);
      for (const auto& c : conns_)
        if (c.get() != from) targets.push_back(c);
    }
    for (const auto& t : targets) t->Send(frame);
    targets.clear();
  }

 private:
  std::shared_mutex mu_;
  std::vector<std::shared_ptr<WebSocket>> conns_;
};

}  // namespace

int main(int argc, char** argv) {
  vinu::OptionSet options("vinu-bench-broadcast-server");
  std::string listen;
  std::int64_t threads = 0, queue = 0;
  options.String("listen", &listen, "127.0.0.1:0", "address to serve WebSocket connections on (path /ws)");
  options.Int("threads", &threads, 2, "runtime threads");
  options.Int("queue", &queue, 64, "send queue capacity per connection");
  if (auto o = options.Parse(argc, argv, std::cerr); o.done()) return o.exitStatus;

  Runtime runtime(static_cast<unsigned>(threads));
  Hub hub;
  Router router;
  const WebSocketOptions wsOptions{.readLimit = 1 << 20, .sendQueueCapacity = static_cast<std::size_t>(queue)};
  router.Handle("GET /ws", Route::Upgrade(wsOptions, [&hub](const Request&, std::shared_ptr<WebSocket> ws) {
    hub.Attach(ws);
    const WebSocket* self = ws.get();
    ws->Start({.onMessage = [&hub, self](std::string_view m, MessageKind) { hub.Fanout(self, m); },
               .onEnd =
                   [&hub, self](EndReason reason, std::uint16_t) {
                     // One line per ended connection lets the benchmark tell
                     // a receiver dropped for a full queue from a normal end.
                     std::fprintf(stderr, "ended %s\n", std::string(EndReasonText(reason)).c_str());
                     hub.Detach(self);
                   }});
  }));
  auto dispatcher = router.Build();
  if (!dispatcher) return 1;
  Server server(runtime, *dispatcher, {});
  if (auto r = server.Listen(listen); !r) {
    std::cerr << r.error().text() << "\n";
    return 1;
  }
  runtime.Start();
  std::printf("listening %s\n", server.Address().c_str());
  std::fflush(stdout);
  auto ended = server.Wait();
  return ended ? 0 : 1;
}
