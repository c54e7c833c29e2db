/*
 * Starts an installation's lock, relay, backends and gateway in that order, then blocks until one
 * of them ends or a stop is asked for. Other threads report through one shared event record under
 * a mutex: a waiter per backend, the gateway's end callback and the run's own signal, derived from
 * the caller's. The main thread reads that record to choose between failure and orderly stop.
 * Early returns need no cleanup code of their own, because destructors of the run's locals take
 * down whatever was started.
 */
#include "home/supervisor.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/address.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/http/runtime.h"
#include "core/http/server.h"
#include "core/probe.h"
#include "core/process_limits.h"
#include "home/certificate_runtime.h"
#include "home/gateway.h"
#include "home/relay/relay.h"

namespace vinu::home {

// Multiplies before dividing, so 8 processors give 16 / 5 = 3 loops, where 8 / 5 * 2 would give 2.
// With 4 the quotient is 1 and the floor of two applies.
unsigned gatewayLoops(unsigned processors) { return std::max(2u, processors * 2 / 5); }

Result<void> ready(const stopSignal& signal, std::string_view address, const readinessLimits& limits) {
  const std::string dial = net::LocalDialAddress(address);
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  for (;;) {
    // This wait is both the pause between probes and the stop check, so a backend's exit ends it
    // early. The first probe comes one tick after the call.
    if (signal.WaitFor(limits.tick)) return Fail(signal.Reason());
    if (std::chrono::steady_clock::now() >= deadline) return Fail("backend startup timed out");
    if (net::ProbeTcp(dial, limits.attempt)) return {};
  }
}

std::vector<std::string> systemEnv(const Environment& env) {
  std::vector<std::string> out;
  // Variables outside this list are not passed on, so one that a backend needs has to be added
  // here.
  for (const char* name : {"SystemRoot", "WINDIR", "PATH", "TEMP", "TMP", "HOME", "USERPROFILE"}) {
    const std::string value = EnvText(env, name);
    if (!value.empty()) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

std::vector<std::string> discoveryEnv(const installation& inst, const Environment& env) {
  auto out = systemEnv(env);
  out.push_back("LISTEN_ADDR=" + inst.config.DiscoveryListen);
  return out;
}

std::vector<std::string> backendEnv(const installation& inst, const Environment& env) {
  const Config& cfg = inst.config;
  auto out = systemEnv(env);
  // Copies the secret into the list, which is why the caller has to wipe the result.
  auto secret = [&](std::string_view key) { out.push_back(std::string(key) + "=" + inst.secrets.Get(key)); };
  for (auto key : {"ROOM_HASH", "ADMIN_PUBKEY_B64", "ADMIN_PRIVKEY_B64", "CALLS_ACCESS_KEY_B64"}) secret(key);
  if (cfg.Turn) {
    const std::string relay = net::JoinHostPort(cfg.Turn->PublicIP, relay::ListenPort(*cfg.Turn));
    out.push_back("CALLS_TURN_URLS=turn:" + relay + "?transport=udp,turn:" + relay + "?transport=tcp");
    secret("CALLS_TURN_SECRET");
    out.push_back("CALLS_RELAY_ONLY=true");
  }
  const std::string queue = files::JoinPath(cfg.DataDir, "queue");
  if (cfg.AccessEnabled) {
    out.push_back("ACCESS_STATE_FILE=" + files::JoinPath(files::JoinPath(queue, "access"), "state.json"));
    secret("ACCESS_OWNER_CLAIM_SHA256");
    secret("ACCESS_OWNER_CLAIM_EXPIRES");
  }
  out.push_back("SERVER_MODE=LIGHT");
  out.push_back("LISTEN_ADDR=" + cfg.MessengerListen);
  out.push_back("DISCOVERY_URL=http://" + cfg.DiscoveryListen);
  out.push_back("PUBLIC_ENDPOINT=" + net::JoinHostPort(inst.publicUrl.Hostname(), publicPort(inst.publicUrl)));
  out.push_back("OFFLINE_QUEUE_DIR=" + queue);
  return out;
}

Result<platform::instanceLock> instanceGuard(const installation& inst) { return instanceGuard(inst.config.DataDir); }

Result<platform::instanceLock> instanceGuard(const std::string& dataDir) {
  // Two spellings of one folder ("data", "./x/../data") are one installation.
  std::error_code ec;
  // Works on the text of the path alone, so the folder need not exist yet.
  auto dir = std::filesystem::absolute(dataDir, ec).lexically_normal();
  // Normalizing can leave a trailing separator: "/srv/data/queue/.." becomes "/srv/data/", which
  // would hash differently from "/srv/data". The length check keeps a bare "/" whole.
  std::string text = dir.string();
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  // The hash gives a lock name of fixed length without path separators, whatever the folder is
  // called.
  auto lock = platform::instanceLock::Acquire("VINUHome-" + crypto::Sha256Hex(AsBytes(text)));
  if (!lock) return Fail("installation is already running or its lock cannot be acquired");
  return lock;
}

namespace {

constexpr std::string_view kReadyLine = " (LIGHT). Ctrl+C stops its own backends and native relay.\n";

// What the run waits for once it serves, filled by the backends' waiting
// threads and the gateway's end.
struct runEvents {
  // Guards exits and served, and is taken by the signal's callback too.
  std::mutex mu;
  std::condition_variable cv;
  // Messages in the order the backends ended; the first is the one reported.
  std::deque<std::string> exits;
  // Empty for as long as the gateway has not ended.
  std::optional<Result<void>> served;
};

struct backend {
  std::string name;
  platform::childProcess process;
  std::thread waiter;
};

// Everything a run has started, taken down in its order whatever way the run
// ends.
struct runResources {
  // The destructor uses this pointer and listeners unchecked, so both must be set at construction.
  const stopSignal* derived = nullptr;
  reservedListeners* listeners = nullptr;
  platform::instanceLock lock;
  std::unique_ptr<relay::RunningRelay> relay;
  std::optional<platform::childGroup> group;
  std::vector<backend> backends;

  ~runResources() {
    // Kills all backends before joining any waiter, since a waiter returns only when its process
    // has ended.
    for (auto& b : backends) b.process.Kill();
    for (auto& b : backends) {
      if (b.waiter.joinable()) b.waiter.join();
    }
    if (group) group->Close();
    if (relay) relay->Close();
    // Released only after the backends are gone, so that no other supervisor gets the folder while
    // they still use it.
    lock.Release();
    listeners->CloseAll();
    derived->Fire(Error("installation stopped"));
  }
};

// The certificate renewal loop, ended (through the run's signal) and joined
// before the manager it uses goes.
struct renewalTask {
  const stopSignal* derived = nullptr;
  std::thread thread;
  ~renewalTask() {
    if (!thread.joinable()) return;
    derived->Fire(Error("installation stopped"));
    thread.join();
  }
};

void wipe(std::vector<std::string>& env) {
  for (auto& e : env) crypto::SecureWipe(e);
}

}  // namespace

// The order of the locals is the teardown order reversed: the server and its runtime go first,
// then the renewal thread, the certificate manager and, through res, the backends and the relay.
// The signal and the events outlive them all, because the threads hold references to both.
Result<void> runWithReady(const stopSignal& parent, const installation& inst, reservedListeners& listeners,
                          const std::function<void()>& started, const supervisorOptions& options) {
  const Config& cfg = inst.config;
  // 1. The run's own signal: the parent's, or a backend's exit.
  runEvents events;
  stopSignal derived(parent);
  // Taking the mutex keeps the notification from falling between the main thread's check and its
  // sleep, where it would be lost.
  derived.OnFire([&events] {
    std::lock_guard lock(events.mu);
    events.cv.notify_all();
  });
  runResources res{.derived = &derived, .listeners = &listeners};

  // 2. One supervisor per data folder.
  auto lock = instanceGuard(inst);
  if (!lock) return Fail(lock.error());
  res.lock = std::move(*lock);

  // 3. The relay runs in this process.
  if (cfg.Turn) {
    auto relay = relay::Start(*cfg.Turn, inst.secrets.Get("CALLS_TURN_SECRET"));
    if (!relay) return Fail(relay.error().wrap("native TURN startup"));
    res.relay = std::move(*relay);
  }

  // 4. The group that takes the backends down with the supervisor.
  auto group = platform::childGroup::Create();
  if (!group) return Fail("cannot create isolated backend process group");
  res.group = std::move(*group);

  // 5. The backends, each ready before the next starts.
  struct spec {
    const char* name;
    std::string listen;
    platform::tcpListener* reserved;
    std::vector<std::string> env;
  };
  // Discovery comes first because the messenger is given its address and registers there at its
  // start.
  spec specs[] = {
      {"vinu-discovery", cfg.DiscoveryListen, &listeners.discovery, discoveryEnv(inst, options.environment)},
      {"vinu-messenger", cfg.MessengerListen, &listeners.messenger, backendEnv(inst, options.environment)},
  };
  // Covers early returns: if discovery fails, the messenger's secrets have already been built but
  // not used. The count in the loop must match the array.
  struct wipeSpecs {
    spec* s;
    ~wipeSpecs() {
      for (int i = 0; i < 2; ++i) wipe(s[i].env);
    }
  } wiper{specs};
  for (auto& s : specs) {
    // Frees the reserved port at the last moment, so that the backend can bind it.
    s.reserved->Close();
    auto process =
        platform::childProcess::Start(files::JoinPath(cfg.BinDir, platform::ExecutableName(s.name)), s.env);
    // Comes before the check of the result, so a failed start leaves no secrets in the list
    // either.
    wipe(s.env);
    if (!process) return Fail(std::string("cannot start ") + s.name);
    backend& b = res.backends.emplace_back(backend{.name = s.name, .process = *process, .waiter = {}});
    // Captures copies of the name and the process, not b: the next emplace_back may move the
    // vector's elements.
    b.waiter = std::thread([&events, &derived, name = b.name, proc = b.process] {
      proc.Wait();
      const std::string message = name + " exited unexpectedly";
      {
        std::lock_guard lock(events.mu);
        events.exits.push_back(message);
      }
      // Fired outside the lock, since the OnFire callback runs on this thread and takes the same
      // mutex.
      derived.Fire(Error(message));
    });
    if (!res.group->Add(b.process)) return Fail(std::string("cannot isolate ") + s.name);
    // Waits on the derived signal, so a backend that dies while starting fails at once, as
    // "vinu-discovery: vinu-discovery exited unexpectedly", instead of using up the deadline.
    if (auto up = ready(derived, s.listen, options.readiness); !up) return Fail(up.error().wrap(s.name));
  }

  // 6. The gateway. With ACME the certificate is read at every handshake, so
  // that a renewed one is served from the next connection on, and renewal
  // checks run beside it.
  auto routes = gateway(inst);
  if (!routes) return Fail(routes.error());
  auto serverOptions = gatewayServerOptions(inst, *routes);
  std::unique_ptr<certificates::Manager> manager;
  if (cfg.Acme) {
    manager = certificateManager(cfg, inst.publicUrl.Hostname(), *options.clock, options.acmeTestPolicy);
    serverOptions.tls = http::TlsServerConfig{
        .chooseCertificate = [m = manager.get()](std::string_view) { return m->Load(); }};
  }
  // Declared after the manager so that its thread is joined before the manager is destroyed.
  // Without ACME the thread stays empty and the destructor does nothing.
  renewalTask renewal{.derived = &derived};
  if (manager) {
    renewal.thread = std::thread([&derived, m = manager.get(), dir = cfg.DataDir, period = options.certificateCheck] {
      certificateLoop(derived, *m, dir, period);
    });
  }
  http::Runtime runtime(options.threads != 0 ? options.threads : gatewayLoops(UsableProcessors()));
  http::Server server(runtime, routes->dispatcher, std::move(serverOptions));

  // 7. Serving on the public listener, held since the check.
  server.OnEnded([&events](Result<void> result) {
    std::lock_guard lock(events.mu);
    events.served = std::move(result);
    events.cv.notify_all();
  });
  // The open listener is handed over, not closed and bound again as with the backends' ports.
  if (auto listening = server.ListenOn(listeners.publicHttps.Release()); !listening) return Fail(listening.error());
  runtime.Start();

  // 8. Ready.
  if (options.out != nullptr) {
    *options.out << "VINU Home ready at " << cfg.PublicURL << kReadyLine;
    options.out->flush();
  }
  // Runs on this thread, so a slow callback delays the reaction to a stop or an exit.
  if (started) started();

  // 9. Until the first of: the gateway ends, a backend exits, a stop request.
  std::unique_lock wait(events.mu);
  events.cv.wait(wait, [&] { return events.served.has_value() || !events.exits.empty() || derived.Fired(); });
  if (events.served) return *events.served;
  // Once the parent has fired, a backend's exit counts as part of the stop and not as a failure.
  if (!events.exits.empty() && !parent.Fired()) {
    const std::string message = events.exits.front();
    // The server's end callback takes this mutex, so waiting for the server with it held would
    // deadlock.
    wait.unlock();
    server.Close();
    server.Wait();
    return Fail(message);
  }
  wait.unlock();
  // The backends are still running here, so open requests can finish within the drain time; they
  // are killed only when res is destroyed.
  server.Shutdown(options.drain);
  server.Wait();
  return {};
}

}  // namespace vinu::home
