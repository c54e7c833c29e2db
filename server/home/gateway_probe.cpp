// For tests and benchmarks: the installation's public HTTPS gateway alone, as
// vinu-home serves it, without starting the backends (a test puts its own on
// the configured loopback addresses, or none, to see 502).
//
//   vinu_gateway_probe --config <home.json>
//
// Prints "gateway listening on <address>" once it accepts connections, and
// stops gracefully on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string_view>

#include "core/http/runtime.h"
#include "core/http/server.h"
#include "home/config.h"
#include "home/gateway.h"

int main(int argc, char** argv) {
  using namespace vinu;
  if (argc != 3 || std::string_view(argv[1]) != "--config") {
    std::cerr << "usage: vinu_gateway_probe --config <home.json>\n";
    return 2;
  }
  // Blocked before any thread starts, so that every runtime thread inherits
  // the mask and the signals wait for sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto inst = home::loadInstallation(argv[2]);
  if (!inst) {
    std::cerr << inst.error().text() << "\n";
    return 1;
  }
  auto routes = home::gateway(*inst);
  if (!routes) {
    std::cerr << routes.error().text() << "\n";
    return 1;
  }
  http::Runtime runtime;
  http::Server server(runtime, routes->dispatcher, home::gatewayServerOptions(*inst, *routes));
  if (auto listening = server.Listen(inst->config.Listen); !listening) {
    std::cerr << listening.error().text() << "\n";
    return 1;
  }
  runtime.Start();
  std::cout << "gateway listening on " << server.Address() << std::endl;

  int signal = 0;
  sigwait(&stop, &signal);
  server.Shutdown(std::chrono::seconds(3));
  auto ended = server.Wait();
  runtime.Stop();
  runtime.Join();
  if (!ended) {
    std::cerr << ended.error().text() << "\n";
    return 1;
  }
  return 0;
}
