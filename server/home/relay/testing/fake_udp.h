// Relay sockets without a network: what the relay sends is recorded, busy
// ports can be simulated, and closes are counted.
#pragma once

#include <memory>
#include <set>
#include <vector>

#include "home/relay/relay_ports.h"

namespace vinu::home::relay::testing {

struct FakeUdpHost {
  struct Sent {
    std::uint16_t from = 0;
    Endpoint to;
    Bytes data;
  };
  std::set<std::uint16_t> busy;
  std::vector<Sent> sent;
  int closed = 0;

  class Socket final : public UdpSocket {
   public:
    Socket(FakeUdpHost& host, std::uint16_t port) : host_(host), port_(port) {}
    void SendTo(const Endpoint& to, ByteView data) override {
      host_.sent.push_back({port_, to, Bytes(data.begin(), data.end())});
    }
    Result<void> Close() override {
      ++host_.closed;
      return {};
    }

   private:
    FakeUdpHost& host_;
    std::uint16_t port_;
  };

  UdpSocketOpener Opener() {
    return [this](std::uint16_t port) -> Result<std::unique_ptr<UdpSocket>> {
      if (busy.contains(port)) return Fail("address in use");
      return std::unique_ptr<UdpSocket>(new Socket(*this, port));
    };
  }
};

}  // namespace vinu::home::relay::testing
