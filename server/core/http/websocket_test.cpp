// WebSocket connections over real loopback sockets, with a hand-written client
// that can misbehave: never read, never answer pings, send too much.
#include "core/http/websocket.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/http/router.h"
#include "core/http/testing/harness.h"
#include "core/http/testing/ws_client.h"

namespace vinu::http {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::Inbox;
using testing::Millis;
using testing::WsFrame;
using testing::WsTestClient;

struct Ended {
  EndReason reason;
  std::uint16_t peerCode;
};

// One WebSocket route whose connections the test drives: on upgrade the
// connection is configured by `setup` and published to the test.
struct WsFixture {
  explicit WsFixture(WebSocketOptions options = {}, std::function<void(WebSocket&)> setup = {},
                     Duration pongMovesDeadline = {}) {
    Router r;
    r.Handle("GET /ws", Route::Upgrade(options, [this, setup, pongMovesDeadline](const Request& req, std::shared_ptr<WebSocket> ws) {
      remote.Push(req.remoteAddress);
      if (setup) setup(*ws);
      std::weak_ptr<WebSocket> weak = ws;
      ws->Start({.onMessage =
                     [this, weak](std::string_view payload, MessageKind kind) {
                       if (answer) {
                         if (auto s = weak.lock()) answer(*s, payload);
                       }
                       messages.Push({std::string(payload), kind});
                     },
                 .onPong = [this, weak, pongMovesDeadline] {
                   pongs.Push(1);
                   if (auto s = weak.lock(); s && pongMovesDeadline > Duration::zero()) s->SetReadTimeout(pongMovesDeadline);
                 },
                 .onEnd = [this](EndReason why, std::uint16_t code) { ended.Push({why, code}); }});
      conns.Push(std::move(ws));
    }));
    server = &h.Serve(*r.Build());
  }

  WsTestClient Connect() {
    auto c = WsTestClient::Connect(server->Port(), "/ws");
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return std::move(*c);
  }

  // Called with each message before it is recorded (set before connecting).
  std::function<void(WebSocket&, std::string_view)> answer;
  // Declared before the harness: callbacks may still run while it stops.
  Inbox<std::shared_ptr<WebSocket>> conns;
  Inbox<std::pair<std::string, MessageKind>> messages;
  Inbox<int> pongs;
  Inbox<Ended> ended;
  Inbox<std::string> remote;
  Harness h;
  Server* server = nullptr;
};

TEST(WebSocket, ReadsTextAndBinaryAndWritesText) {
  WsFixture f;
  auto client = f.Connect();
  auto ws = f.conns.Wait();
  ASSERT_TRUE(ws);
  EXPECT_EQ((*ws)->RemoteAddress(), f.remote.Wait());
  // No subprotocol and no compression are negotiated whatever the origin.
  EXPECT_EQ(client.handshake().find("Sec-WebSocket-Protocol"), std::string::npos);
  EXPECT_EQ(client.handshake().find("permessage-deflate"), std::string::npos);

  ASSERT_TRUE(client.SendText("hello"));
  ASSERT_TRUE(client.SendBinary(std::string("\x00\x01\x02", 3)));
  auto m1 = f.messages.Wait();
  auto m2 = f.messages.Wait();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(*m1, std::make_pair(std::string("hello"), MessageKind::Text));
  EXPECT_EQ(*m2, std::make_pair(std::string("\x00\x01\x02", 3), MessageKind::Binary));

  // A message split into fragments arrives whole.
  ASSERT_TRUE(client.SendFrame(testing::kText, "frag", false));
  ASSERT_TRUE(client.SendFrame(testing::kContinuation, "mented", true));
  EXPECT_EQ(f.messages.Wait()->first, "fragmented");

  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*ws)->Send("out " + std::to_string(i)));
  for (int i = 0; i < 3; ++i) {
    auto frame = client.ReadMessage(5000ms);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, testing::kText);
    EXPECT_EQ(frame->payload, "out " + std::to_string(i));
  }

  ASSERT_TRUE(client.SendClose(1000, "bye"));
  auto end = f.ended.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, EndReason::PeerClosed);
  EXPECT_EQ(end->peerCode, 1000);
  EXPECT_FALSE((*ws)->Send("too late"));
}

TEST(WebSocket, RequestsThatAreNotUpgradesAreRefused) {
  WsFixture f;
  auto conn = testing::RawConn::Connect(f.server->Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = testing::ReadResponse(*conn, 5000ms);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  auto post = testing::RawConn::Connect(f.server->Port());
  ASSERT_TRUE(post->Send("POST /ws HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(testing::ReadResponse(*post, 5000ms)->status, 405);
  EXPECT_FALSE(f.conns.Wait(100ms));  // the handler never ran
}

// A peer that stops reading: its queue fills and the next Send drops it at
// once, without a close frame; Send never blocks meanwhile.
TEST(WebSocket, SlowReaderFillingItsQueueIsDropped) {
  WsFixture f({.sendQueueCapacity = 8, .writeTimeout = 60s});
  auto client = f.Connect();
  client.conn().ShrinkReceiveBuffer(4096);
  auto ws = f.conns.Wait();
  ASSERT_TRUE(ws);
  const std::string frame(64 * 1024, 'x');
  int accepted = 0;
  const auto start = std::chrono::steady_clock::now();
  while ((*ws)->Send(frame)) {
    ++accepted;
    ASSERT_LT(accepted, 10000) << "the queue never filled";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_GE(accepted, 8);  // the queue's capacity, plus what the socket took
  auto end = f.ended.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, EndReason::QueueFull);
  EXPECT_FALSE((*ws)->Send("after"));
  // The connection is abandoned at once: the client sees it end (a reset may
  // cut a frame short) without ever getting a close frame.
  const auto cut = std::chrono::steady_clock::now();
  for (;;) {
    auto got = client.ReadFrame(5000ms);
    if (!got) {
      EXPECT_NE(got.error().text(), "timeout");
      break;
    }
    EXPECT_NE(got->opcode, testing::kClose);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - cut, 2s);
}

// Batched writes of small and large messages interleave with pings and
// pongs without a byte out of place: a slow reader gets every message whole
// and in order.
TEST(WebSocket, MessagesWrittenInPartsArriveWholeAndInOrder) {
  WsFixture f({.sendQueueCapacity = 4000, .writeTimeout = 60s}, [](WebSocket& ws) { ws.StartPings(5ms); });
  auto client = f.Connect();
  // Small enough to fill the server's socket, large enough for loopback's
  // 64 KiB segments (a smaller window stalls TCP itself).
  client.conn().ShrinkReceiveBuffer(256 * 1024);
  auto ws = f.conns.Wait();
  ASSERT_TRUE(ws);
  auto message = [](int i) {
    // Sizes from a few bytes past the 16-bit length form, and now and then
    // one far larger than a socket buffer.
    const auto spread = static_cast<std::size_t>(i) * 7919;
    const std::size_t size = i % 7 == 3 ? 200'000 + spread % 800'000 : spread % 70'001 + 1;
    std::string m = std::to_string(i) + ":";
    m.resize(std::max(size, m.size()), static_cast<char>('a' + i % 26));
    return m;
  };
  constexpr int kCount = 300;
  std::thread sender([ws = *ws, &message] {
    for (int i = 0; i < kCount; ++i) {
      EXPECT_TRUE(ws->Send(message(i))) << i;
      if (i % 10 == 0) std::this_thread::sleep_for(2ms);  // let the writer drain now and then
    }
  });
  for (int i = 0; i < kCount; ++i) {
    if (i % 20 == 0) std::this_thread::sleep_for(3ms);  // read slowly
    auto got = client.ReadMessage(10000ms);
    ASSERT_TRUE(got) << i << ": " << got.error().text();
    ASSERT_EQ(got->opcode, testing::kText) << i;
    ASSERT_EQ(got->payload, message(i)) << i;
  }
  sender.join();
}

// The queue counts frames not yet taken by the writer: with the writer stuck
// on a full socket, exactly `capacity` more frames fit.
TEST(WebSocket, QueueHoldsExactlyItsCapacityBehindABlockedWriter) {
  WsFixture f({.sendQueueCapacity = 4, .writeTimeout = 60s});
  auto client = f.Connect();
  client.conn().ShrinkReceiveBuffer(4096);
  auto ws = f.conns.Wait();
  ASSERT_TRUE(ws);
  // One huge frame blocks the writer until the client reads.
  ASSERT_TRUE((*ws)->Send(std::string(8 << 20, 'b')));
  // Wait until the writer has taken it (the queue is empty again): a probe
  // queue would fill otherwise, so watch the client receive its first bytes.
  auto first = client.conn().ReadSome(5000ms);
  ASSERT_TRUE(first && !first->empty());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE((*ws)->Send("small")) << i;
  EXPECT_FALSE((*ws)->Send("one too many"));
  EXPECT_EQ(f.ended.Wait()->reason, EndReason::QueueFull);
}

// The queue is bounded in bytes as well: behind a blocked writer it takes
// messages up to the budget, and the one that would go beyond drops the
// connection. A message larger than the budget is taken when the queue is
// empty.
TEST(WebSocket, QueueHoldsItsByteBudgetBehindABlockedWriter) {
  struct Case {
    const char* name;
    std::vector<std::size_t> taken;  // sizes of the messages the queue takes
  } cases[] = {
      {"larger than the budget, into an empty queue", {1500}},
      {"ten of 100 bytes fill it exactly", std::vector<std::size_t>(10, 100)},
  };
  for (const auto& c : cases) {
    WsFixture f({.sendQueueCapacity = 64, .sendQueueBytes = 1000, .writeTimeout = 60s});
    auto client = f.Connect();
    client.conn().ShrinkReceiveBuffer(4096);
    auto ws = f.conns.Wait();
    ASSERT_TRUE(ws);
    // One huge frame blocks the writer until the client reads.
    ASSERT_TRUE((*ws)->Send(std::string(8 << 20, 'b')));
    auto first = client.conn().ReadSome(5000ms);
    ASSERT_TRUE(first && !first->empty());
    for (std::size_t n : c.taken) EXPECT_TRUE((*ws)->Send(std::string(n, 'c'))) << c.name;
    EXPECT_FALSE((*ws)->Send("d")) << c.name << ": beyond the budget";
    EXPECT_EQ(f.ended.Wait()->reason, EndReason::QueueFull) << c.name;
  }
}

// A peer whose messages are each answered from the message callback, sent as
// one burst far larger than the queue: every answer arrives and the
// connection stays, because the reader hands over the next message only once
// its queue has room.
TEST(WebSocket, BurstOfMessagesThatEachAnswerKeepsTheConnection) {
  WsFixture f({.sendQueueCapacity = 8, .writeTimeout = 60s});
  f.answer = [](WebSocket& ws, std::string_view payload) { ws.Send("a" + std::string(payload.substr(1))); };
  auto client = f.Connect();
  auto ws = f.conns.Wait();  // released before the fixture's runtime
  ASSERT_TRUE(ws);
  std::string burst;
  for (int i = 0; i < 500; ++i) burst += WsTestClient::Frame(0x1, "m" + std::to_string(i));
  ASSERT_TRUE(client.conn().Send(burst));
  for (int i = 0; i < 500; ++i) {
    auto frame = client.ReadFrame(5000ms);
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(frame->payload, "a" + std::to_string(i));
  }
  EXPECT_FALSE(f.ended.Wait(100ms));
}

// A message whose handling sends to connections on every loop (a frame fanned
// out to a room): their writers, woken once the message is handled, deliver
// every frame to each, in order, the sender's own connection included.
TEST(WebSocket, SendsWhileHandlingAMessageReachConnectionsOnEveryLoop) {
  WsFixture f;
  std::mutex mu;
  std::vector<std::shared_ptr<WebSocket>> room;
  f.answer = [&](WebSocket&, std::string_view payload) {
    std::lock_guard lock(mu);
    for (const auto& ws : room) EXPECT_TRUE(ws->Send(std::string(payload)));
  };
  constexpr int kDevices = 12;  // connections go to the loops in turn
  constexpr int kFrames = 200;
  std::vector<WsTestClient> clients;
  for (int i = 0; i < kDevices; ++i) {
    clients.push_back(f.Connect());
    auto ws = f.conns.Wait();
    ASSERT_TRUE(ws);
    std::lock_guard lock(mu);
    room.push_back(*ws);
  }
  std::string burst;
  for (int i = 0; i < kFrames; ++i) burst += WsTestClient::Frame(0x1, "m" + std::to_string(i));
  ASSERT_TRUE(clients[0].conn().Send(burst));
  for (int c = 0; c < kDevices; ++c)
    for (int i = 0; i < kFrames; ++i) {
      auto frame = clients[c].ReadFrame(5000ms);
      ASSERT_TRUE(frame) << "device " << c << " frame " << i;
      EXPECT_EQ(frame->payload, "m" + std::to_string(i));
    }
  std::lock_guard lock(mu);
  room.clear();  // released before the fixture's runtime
}

TEST(WebSocket, PeerThatNeverAnswersPingsIsDroppedAtTheReadDeadline) {
  WsFixture f({}, [](WebSocket& ws) {
    ws.SetReadTimeout(400ms);
    ws.StartPings(50ms);
  }, 400ms);
  auto client = f.Connect();
  ASSERT_TRUE(f.conns.Wait());
  const auto start = std::chrono::steady_clock::now();
  int pings = 0;
  for (;;) {
    auto frame = client.ReadFrame(5000ms);
    if (!frame) {
      EXPECT_EQ(frame.error().text(), "closed");
      break;
    }
    ASSERT_EQ(frame->opcode, testing::kPing) << "no close frame is sent";
    EXPECT_EQ(frame->payload, "");
    ++pings;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  EXPECT_GE(pings, 3);
  EXPECT_EQ(f.ended.Wait()->reason, EndReason::ReadTimeout);
}

TEST(WebSocket, PongsMoveTheReadDeadline) {
  WsFixture f({}, [](WebSocket& ws) {
    ws.SetReadTimeout(300ms);
    ws.StartPings(50ms);
  }, 300ms);
  auto client = f.Connect();
  ASSERT_TRUE(f.conns.Wait());
  // Answer pings for well beyond several deadlines without sending a message.
  const auto until = std::chrono::steady_clock::now() + 1200ms;
  int pongs = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = client.ReadFrame(1000ms);
    ASSERT_TRUE(frame) << frame.error().text();
    ASSERT_EQ(frame->opcode, testing::kPing);
    ASSERT_TRUE(client.SendFrame(testing::kPong, ""));
    ++pongs;
  }
  EXPECT_GE(pongs, 10);
  EXPECT_FALSE(f.ended.Wait(0ms));
  EXPECT_GE(f.pongs.Size(), 5u);
  // Silence then ends it.
  EXPECT_EQ(f.ended.Wait(3000ms)->reason, EndReason::ReadTimeout);
}

TEST(WebSocket, MessagesOverTheReadLimitEndTheConnection) {
  WsFixture f({.readLimit = 1024});
  auto client = f.Connect();
  auto ws = f.conns.Wait();
  ASSERT_TRUE(client.SendText(std::string(1024, 'a')));  // exactly the limit
  EXPECT_EQ(f.messages.Wait()->first.size(), 1024u);
  ASSERT_TRUE(client.SendText(std::string(1025, 'a')));
  auto end = f.ended.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, EndReason::ReadLimit);
  EXPECT_FALSE(f.messages.Wait(50ms));

  // The limit can be changed on a live connection.
  auto client2 = f.Connect();
  auto ws2 = f.conns.Wait();
  (*ws2)->SetReadLimit(10);
  ASSERT_TRUE(client2.SendText("0123456789A"));
  EXPECT_EQ(f.ended.Wait()->reason, EndReason::ReadLimit);
}

TEST(WebSocket, WriteDeadlineEndsAStuckWriter) {
  WsFixture f({.sendQueueCapacity = 64, .writeTimeout = 300ms});
  auto client = f.Connect();
  client.conn().ShrinkReceiveBuffer(4096);
  auto ws = f.conns.Wait();
  ASSERT_TRUE((*ws)->Send(std::string(16 << 20, 'w')));
  const auto start = std::chrono::steady_clock::now();
  auto end = f.ended.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, EndReason::WriteFailed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

// Close may come from any thread while the writer is busy: the peer gets the
// queued frames written so far, then the close frame with code and reason.
TEST(WebSocket, CloseFromAnotherThreadWhileTheWriterRuns) {
  WsFixture f({.sendQueueCapacity = 1000});
  auto client = f.Connect();
  auto ws = f.conns.Wait();
  ASSERT_TRUE(ws);
  std::thread sender([ws = *ws] {
    for (int i = 0; i < 500; ++i)
      if (!ws->Send(std::string(1000, 'q'))) break;
  });
  std::thread closer([ws = *ws] { ws->Close(4001, "replaced", 1s); });
  sender.join();
  closer.join();
  std::optional<WsFrame> close;
  for (;;) {
    auto frame = client.ReadMessage(5000ms);
    ASSERT_TRUE(frame) << frame.error().text();
    if (frame->opcode == testing::kClose) {
      close = *frame;
      break;
    }
    EXPECT_EQ(frame->payload.size(), 1000u);
  }
  EXPECT_EQ(close->CloseCode(), 4001);
  EXPECT_EQ(close->CloseReason(), "replaced");
  ASSERT_TRUE(client.SendClose(4001, ""));
  EXPECT_TRUE(client.conn().WaitClosed(3000ms));
  EXPECT_EQ(f.ended.Wait()->reason, EndReason::Closed);
  EXPECT_FALSE((*ws)->Send("after close"));
}

TEST(WebSocket, CloseGivesUpOnAPeerThatNeverAnswers) {
  WsFixture f;
  auto client = f.Connect();
  auto ws = f.conns.Wait();
  (*ws)->Close(4003, "wipe", 300ms);
  auto frame = client.ReadMessage(5000ms);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->CloseCode(), 4003);
  EXPECT_EQ(frame->CloseReason(), "wipe");
  // No close frame back from us: the server still ends within its limit.
  EXPECT_TRUE(client.conn().WaitClosed(3000ms));
  EXPECT_EQ(f.ended.Wait()->reason, EndReason::Closed);
}

TEST(WebSocket, DropEndsWithoutCloseFrame) {
  WsFixture f;
  auto client = f.Connect();
  auto ws = f.conns.Wait();
  (*ws)->Drop();
  (*ws)->Drop();  // harmless twice
  auto frame = client.ReadFrame(5000ms);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text(), "closed");
  EXPECT_EQ(f.ended.Wait()->reason, EndReason::Dropped);
  EXPECT_FALSE(f.ended.Wait(50ms));  // onEnd exactly once
}

TEST(WebSocket, FramesQueuedBeforeStartAreWrittenAndSilentPeersTimeOut) {
  Inbox<EndReason> ended;
  Harness h;
  Router r;
  r.Handle("GET /ws", Route::Upgrade({}, [&](const Request&, std::shared_ptr<WebSocket> ws) {
    ws->Send("challenge");
    ws->SetReadTimeout(200ms);
    ws->Start({.onEnd = [&](EndReason why, std::uint16_t) { ended.Push(why); }});
  }));
  auto& server = h.Serve(*r.Build());
  auto client = WsTestClient::Connect(server.Port(), "/ws");
  ASSERT_TRUE(client);
  auto first = client->ReadMessage(5000ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, "challenge");
  EXPECT_EQ(ended.Wait(), EndReason::ReadTimeout);
  EXPECT_EQ(client->ReadFrame(3000ms).error().text(), "closed");
}

// The logic finishing a message elsewhere holds reading: nothing more is
// delivered until it resumes, then the rest arrives in order; a connection
// dropped while held still ends once.
TEST(WebSocket, HeldReadingDeliversNothingUntilResumed) {
  Inbox<std::string> messages;
  Inbox<std::function<void()>> resumes;
  Inbox<EndReason> ended;
  Inbox<std::shared_ptr<WebSocket>> conns;
  Harness h;
  Router r;
  r.Handle("GET /ws", Route::Upgrade({}, [&](const Request&, std::shared_ptr<WebSocket> ws) {
    std::weak_ptr<WebSocket> weak = ws;
    ws->Start({.onMessage =
                   [&, weak](std::string_view payload, MessageKind) {
                     messages.Push(std::string(payload));
                     if (payload.starts_with("hold"))
                       if (auto s = weak.lock()) resumes.Push(s->HoldReading());
                   },
               .onEnd = [&](EndReason why, std::uint16_t) { ended.Push(why); }});
    conns.Push(std::move(ws));
  }));
  auto& server = h.Serve(*r.Build());
  auto client = WsTestClient::Connect(server.Port(), "/ws");
  ASSERT_TRUE(client);
  for (const char* m : {"hold 1", "two", "three"}) ASSERT_TRUE(client->SendText(m));
  EXPECT_EQ(messages.Wait(), "hold 1");
  auto resume = resumes.Wait();
  ASSERT_TRUE(resume);
  EXPECT_FALSE(messages.Wait(200ms)) << "delivered while held";
  std::thread([r = *resume] { r(); }).join();  // resumed from another thread
  EXPECT_EQ(messages.Wait(), "two");
  EXPECT_EQ(messages.Wait(), "three");

  ASSERT_TRUE(client->SendText("hold 2"));
  EXPECT_EQ(messages.Wait(), "hold 2");
  ASSERT_TRUE(resumes.Wait());
  (*conns.Wait())->Drop();
  EXPECT_EQ(ended.Wait(), EndReason::Dropped);
}

}  // namespace
}  // namespace vinu::http
