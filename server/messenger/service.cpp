#include "messenger/service.h"

#include <atomic>

#include "core/encoding.h"
#include "core/http/router.h"
#include "core/http/tls.h"
#include "core/process_limits.h"
#include "messenger/access_api.h"
#include "messenger/call_ice.h"
#include "messenger/heartbeat.h"
#include "messenger/media_s3.h"
#include "messenger/push_sender.h"

namespace vinu::messenger {

http::ServerOptions ServerSettings() {
  using namespace std::chrono_literals;
  http::ServerOptions o;
  o.readHeaderTimeout = 5s;
  o.readTimeout = {};
  o.writeTimeout = {};
  o.idleTimeout = 120s;
  o.maxHeaderBytes = 4096;
  return o;
}

service::service(settings s, unsigned threads)
    : settings_(std::move(s)), runtime_(std::make_unique<http::Runtime>(threads)) {}

service::~service() {
  gcTimer_.Cancel();
  heartbeatTimer_.Cancel();
  sweepTimer_.Cancel();
  listener_.reset();
  pushRuntime_.reset();
  runtime_.reset();
}

Result<std::unique_ptr<service>> service::Start(settings s, const Clock& clock, unsigned threads) {
  std::unique_ptr<service> svc(new service(std::move(s), threads));
  const settings& st = svc->settings_;
  svc->hub_ = std::make_unique<messenger::hub>(
      hubConfig{st.mode, st.admin, st.members, st.readLimit, st.handshakeTTLSec}, clock);
  if (!st.accessStateFile.empty()) {
    auto store = openAccess(st.accessStateFile, st.roomHash, st.accessOwnerClaimSha256, st.accessOwnerClaimExpires,
                            clock);
    if (!store) return Fail(store.error());
    svc->access_ = std::move(*store);
    svc->hub_->setAccess(svc->access_.get());
    SeedFromAccess(*svc->hub_, svc->access_->snapshot());
  }
  // Beats go out through the runtime's client without waiting, so a directory
  // that hangs never holds up start-up or a connection; the first one leaves
  // once the runtime starts below.
  svc->heartbeatTimer_ = RunDiscoveryHeartbeat(HeartbeatConfig(st), *svc->runtime_, clock);
  svc->mail_ = std::make_unique<mailbox>(clock, mailboxLimits{.maxPerSender = st.queueSenderLimitBytes});
  svc->hub_->setMail(svc->mail_.get());
  if (auto opened = svc->mail_->open(st.offlineQueueDir); !opened) return Fail(opened.error());
  svc->server_ = std::make_unique<server>(st, *svc->hub_, *svc->mail_, clock);
  svc->server_->setDiskWork([rt = svc->runtime_.get()](std::function<void()> job) { rt->Blocking(std::move(job)); });
  // Without the system's roots no push can be verified: push stays off.
  svc->pushRuntime_ = std::make_unique<http::Runtime>(1);
  // Pushes are best effort: under load their TLS handshakes yield the
  // processor to the threads that write chat frames.
  svc->pushRuntime_->Post([] { LowerThreadPriority(10); });
  if (auto send = MakePushSender(*svc->pushRuntime_)) svc->server_->setPushSender(std::move(*send));

  messenger::hub* h = svc->hub_.get();
  svc->gcTimer_ = svc->runtime_->Every(std::chrono::seconds(60), [h] { h->gc(); });

  if (!st.light()) {
    // Media needs an object store; without one the routes answer 404. An
    // operator who gave an access key meant to have media: then a store that
    // cannot be opened stops the start.
    auto media = OpenMediaStore(st, clock);
    if (media) {
      svc->media_ = std::move(*media);
      auto sweeping = std::make_shared<std::atomic<bool>>(false);
      svc->sweepTimer_ = svc->runtime_->Every(kMediaSweepEvery, [rt = svc->runtime_.get(), m = svc->media_.get(), sweeping] {
        // The store's answers can take seconds: the sweep waits for them off
        // the event loop, one sweep at a time.
        if (sweeping->exchange(true)) return;
        rt->Blocking([m, sweeping] {
          m->sweep();
          sweeping->store(false);
        });
      });
    } else if (!st.minioAccessKey.empty()) {
      return Fail(media.error());
    }
  }

  http::WebSocketOptions ws;
  ws.readLimit = static_cast<std::size_t>(std::max<std::int64_t>(st.readLimit, 0));
  ws.sendQueueCapacity = kSendQueueCapacity;
  ws.sendQueueBytes = st.sendQueueBytes;
  ws.writeTimeout = std::chrono::seconds(10);
  ws.pingWriteTimeout = std::chrono::seconds(5);
  server* srv = svc->server_.get();
  http::Router router;
  router.Handle("GET /ws", http::Route::Upgrade(ws, [srv](const http::Request& req, std::shared_ptr<http::WebSocket> c) {
    srv->serveWS(req, std::move(c));
  }));
  router.Handle("GET /api/v1/calls/ws",
                http::Route::Upgrade(ws, [srv](const http::Request& req, std::shared_ptr<http::WebSocket> c) {
                  srv->serveCalls(req, std::move(c));
                }));
  // A changing request writes and syncs the state file under the store's
  // lock, so it runs where waiting on the disk stalls no connection. The
  // rate window is settled here first: a flood is refused without a trip
  // to that pool and back for every request.
  router.Handle("POST /api/v1/access",
                http::Route::Async([rt = svc->runtime_.get(), store = svc->access_.get(), h, &st, &clock](
                                       const http::Request& req, http::Responder responder) {
                  if (auto answered = accessGate(store, clock)) return responder.Send(std::move(*answered));
                  auto reply = std::make_shared<http::Responder>(std::move(responder));
                  rt->Blocking([store, h, &st, &clock, req, reply] {
                    reply->Send(handleAdmittedAccess(*store, *h, st, clock, req));
                  });
                }));
  // Reads the hub's session maps and the environment only: quick enough to
  // answer on the connection's own thread.
  router.Handle("GET /api/v1/calls/ice", http::Route::Of([h, &st, &clock](const http::Request& req) {
                  return handleCallICE(*h, st, clock, req);
                }));
  // A link that writes nothing (asked again, a download, a refusal) is
  // answered on the connection's own thread when the ledger's lock is free
  // at once. A new lease writes and flushes the ledger, and group finishing
  // asks the store: both wait in the blocking pool, since a wait on the
  // connection's loop would hold up every connection of that loop.
  auto mediaRoute = [rt = svc->runtime_.get(), m = svc->media_.get(), h, &st](bool finishing) {
    return http::Route::Async([rt, m, h, &st, finishing](const http::Request& req, http::Responder responder) {
      if (m == nullptr) return responder.Send(MediaUnavailable());
      if (!finishing) {
        if (auto answer = m->uploadURLWithoutWaiting(*h, req, st.mediaAllowPermanent()))
          return responder.Send(std::move(*answer));
      }
      auto reply = std::make_shared<http::Responder>(std::move(responder));
      rt->Blocking([m, h, &st, finishing, req, reply] {
        reply->Send(finishing ? m->finish(*h, req) : m->uploadURL(*h, req, st.mediaAllowPermanent()));
      });
    });
  };
  router.Handle("GET /api/v1/media/upload-url", mediaRoute(false));
  router.Handle("POST /api/v1/media/finish", mediaRoute(true));
  auto routes = router.Build();
  if (!routes) return Fail(routes.error());

  http::ServerOptions options = ServerSettings();
  if (st.tls()) {
    auto cert = http::TlsCertificate::FromFiles(st.tlsCertFile, st.tlsKeyFile);
    if (!cert) return Fail(cert.error());
    options.tls = http::TlsServerConfig{*cert, {}};
  }
  svc->listener_ = std::make_unique<http::Server>(*svc->runtime_, std::move(*routes), std::move(options));
  if (auto listening = svc->listener_->Listen(st.listenAddr); !listening) return Fail(listening.error());
  svc->runtime_->Start();
  svc->pushRuntime_->Start();
  return svc;
}

void SeedFromAccess(hub& h, const accessState& state) {
  // After the member list from the environment: a key listed there but
  // revoked in the access state ends up revoked.
  for (const auto& [keyText, device] : state.devices) {
    if (device.status == "revoked") {
      h.markRevoked(keyText);
    } else if (device.status == "approved") {
      auto bytes = Base64Decode(keyText);
      if (!bytes || bytes->size() != 32) continue;
      PublicKey key;
      std::copy(bytes->begin(), bytes->end(), key.begin());
      h.enterMember(keyText, key);
    }
  }
}

int Run(const Environment& env) {
  RaiseOpenFileLimit();
  auto s = LoadSettings(env);
  if (!s) return 1;
  auto svc = service::Start(std::move(*s), SystemClock::Instance());
  if (!svc) return 1;
  return (*svc)->Wait() ? 0 : 1;
}

}  // namespace vinu::messenger
