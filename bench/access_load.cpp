// vinu-bench-access: load on the messenger's access API ("POST
// /api/v1/access") over plain blocking sockets on loopback.
//
//   changes  the owner claims the room, then sends `count` changing requests
//            (the strict policy set on and off), one at a time, paced at
//            `rate` per second. Beside each request (before or after it, in
//            turns) the same thread replaces a file of the state file's
//            current size in the state's folder the way the store does
//            (write, fsync, rename, fsync the folder), so that the disk's
//            cost is measured in the same moments as the request's. Reports
//            both latencies and the ratio of the p99s.
//   flood    `connections` threads each send batches of `batch` requests
//            back to back on one keep-alive connection and read the answers,
//            for `duration` seconds; every request is well formed and falsely
//            signed, so the server answers 403 while its rate window allows
//            and 429 after. Reports answers per second by status.
//
// Output is one line of key=value pairs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json_writer.h"
#include "core/options.h"

namespace {

using namespace vinu;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vinu-bench-access: %s\n", what.c_str());
  std::exit(1);
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void sendAll(int fd, const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) die("send failed");
    at += static_cast<std::size_t>(n);
  }
}

// Reads `n` answers from a keep-alive connection; gives their status codes.
// Bytes of an answer not yet complete stay in `buf`.
std::vector<int> readAnswers(int fd, std::string& buf, std::size_t n) {
  std::vector<int> out;
  char chunk[65536];
  while (out.size() < n) {
    const std::size_t headEnd = buf.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      std::size_t length = 0;
      const std::size_t cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < headEnd) length = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      if (buf.size() >= headEnd + 4 + length) {
        out.push_back(std::atoi(buf.c_str() + 9));
        buf.erase(0, headEnd + 4 + length);
        continue;
      }
    }
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) die("connection closed by the server");
    buf.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

struct device {
  crypto::ed25519::KeyPair key;
  std::string pub;
};

std::string post(const std::string& body) {
  return "POST /api/v1/access HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string request(const device& d, const std::string& room, const Bytes& callKey, const std::string& action,
                    const std::string& data, const std::string& nonce, bool forged) {
  const std::int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string text = "VINU access v1\n" + room + "\n" + action + "\n" + d.pub + "\n" + std::to_string(ts) +
                           "\n" + nonce + "\n" + crypto::Sha256Hex(std::string_view(data));
  auto sig = crypto::ed25519::Sign(d.key.privateKey, AsBytes(text)).value();
  if (forged) sig[0] ^= 1;
  json::Writer w;
  w.BeginObject()
      .Member("action", action)
      .Member("pub", d.pub)
      .Member("timestamp", ts)
      .Member("nonce", nonce)
      .Member("data_json", data)
      .Member("signature", Base64Encode(sig))
      .Member("proof", Base64Encode(crypto::HmacSha256(callKey, AsBytes(text))))
      .EndObject();
  return post(w.Take());
}

// The store's way of replacing its file, on a file of `size` bytes.
void atomicReplace(const std::string& dir, std::size_t size) {
  const std::string path = dir + "/bench-raw.json", temp = path + ".new";
  const std::string bytes(size, 'r');
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
    die("raw write failed");
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) die("raw rename failed");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd < 0 || ::fsync(dfd) != 0) die("raw folder sync failed");
  ::close(dfd);
}

int changes(int port, const std::string& room, const Bytes& callKey, const std::string& token,
            const std::string& statePath, std::int64_t count, std::int64_t rate) {
  device owner;
  owner.key = crypto::ed25519::Generate();
  owner.pub = Base64Encode(owner.key.publicKey);
  const std::string dir = statePath.substr(0, statePath.rfind('/'));
  int fd = connectTo(port);
  std::string buf;
  std::uint64_t nonce = 0;
  auto next = [&] { return "bench-nonce-" + std::to_string(1'000'000'000'000ULL + ++nonce); };
  sendAll(fd, request(owner, room, callKey, "claim", "{\"token\":\"" + token + "\"}", next(), false));
  if (readAnswers(fd, buf, 1)[0] != 200) die("the claim was refused");

  // What a request costs without the disk: the status of the owner.
  std::vector<double> plain;
  for (int i = 0; i < 200; ++i) {
    const std::string req = request(owner, room, callKey, "status", "{}", next(), false);
    const auto t0 = Clock::now();
    sendAll(fd, req);
    if (readAnswers(fd, buf, 1)[0] != 200) die("a status request was refused");
    plain.push_back(msSince(t0));
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::seconds(1));  // the rate window
  }

  std::vector<double> api, raw;
  std::map<int, int> statuses;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  auto due = Clock::now();
  for (std::int64_t i = 0; i < count; ++i) {
    std::this_thread::sleep_until(due);
    due += period;
    const std::string data = (i % 2) == 0 ? R"({"strict":true})" : R"({"strict":false})";
    const std::string req = request(owner, room, callKey, "set_policy", data, next(), false);
    auto viaApi = [&] {
      const auto t0 = Clock::now();
      sendAll(fd, req);
      ++statuses[readAnswers(fd, buf, 1)[0]];
      api.push_back(msSince(t0));
    };
    auto direct = [&] {
      struct stat st{};
      if (::stat(statePath.c_str(), &st) != 0) die("no state file");
      const auto t0 = Clock::now();
      atomicReplace(dir, static_cast<std::size_t>(st.st_size));
      raw.push_back(msSince(t0));
    };
    // Taken in turns first, so that neither always finds the disk freshly idle.
    if (i % 2 == 0) {
      viaApi();
      direct();
    } else {
      direct();
      viaApi();
    }
  }
  ::close(fd);
  struct stat st{};
  ::stat(statePath.c_str(), &st);
  std::string codes;
  for (auto [s, n] : statuses) codes += " status_" + std::to_string(s) + "=" + std::to_string(n);
  std::printf("mode=changes requests=%lld rate=%lld state_bytes=%lld status_p50_ms=%.2f api_p50_ms=%.2f "
              "api_p99_ms=%.2f raw_p50_ms=%.2f raw_p99_ms=%.2f p99_ratio=%.2f%s\n",
              static_cast<long long>(count), static_cast<long long>(rate), static_cast<long long>(st.st_size),
              percentile(plain, 0.5),
              percentile(api, 0.5), percentile(api, 0.99), percentile(raw, 0.5), percentile(raw, 0.99),
              percentile(api, 0.99) / percentile(raw, 0.99), codes.c_str());
  return statuses[200] == count ? 0 : 1;
}

int flood(int port, const std::string& room, const Bytes& callKey, std::int64_t connections, std::int64_t batch,
          std::int64_t duration) {
  std::mutex mu;
  std::map<int, std::int64_t> statuses;
  const auto end = Clock::now() + std::chrono::seconds(duration);
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (std::int64_t c = 0; c < connections; ++c) {
    workers.emplace_back([&, c] {
      device d;
      d.key = crypto::ed25519::Generate();
      d.pub = Base64Encode(d.key.publicKey);
      // Signed afresh each second, so that the timestamps stay in the window.
      std::string one;
      auto signedAt = Clock::now() - std::chrono::seconds(2);
      int fd = connectTo(port);
      std::string buf;
      std::map<int, std::int64_t> mine;
      std::uint64_t n = 0;
      while (Clock::now() < end) {
        if (Clock::now() - signedAt > std::chrono::seconds(1)) {
          one = request(d, room, callKey, "status", "{}", "flood-nonce-" + std::to_string(c) + "-" + std::to_string(1'000'000 + ++n), true);
          signedAt = Clock::now();
        }
        std::string burst;
        for (std::int64_t i = 0; i < batch; ++i) burst += one;
        sendAll(fd, burst);
        for (int s : readAnswers(fd, buf, static_cast<std::size_t>(batch))) ++mine[s];
      }
      ::close(fd);
      std::lock_guard lock(mu);
      for (auto [s, k] : mine) statuses[s] += k;
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::int64_t total = 0;
  std::string codes;
  for (auto [s, k] : statuses) {
    total += k;
    codes += " status_" + std::to_string(s) + "=" + std::to_string(k);
  }
  std::printf("mode=flood connections=%lld batch=%lld seconds=%.1f answers=%lld answers_per_s=%.0f "
              "refusals_per_s=%.0f%s\n",
              static_cast<long long>(connections), static_cast<long long>(batch), seconds,
              static_cast<long long>(total), static_cast<double>(total) / seconds,
              static_cast<double>(statuses[403] + statuses[429]) / seconds, codes.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  OptionSet options("vinu-bench-access");
  std::string mode, room, callKeyB64, token, statePath;
  std::int64_t port, count, rate, connections, batch, duration;
  options.String("mode", &mode, "changes", "changes or flood");
  options.Int("port", &port, 8080, "the messenger's loopback port");
  options.String("room", &room, "", "the messenger's ROOM_HASH");
  options.String("call-key", &callKeyB64, "", "the messenger's CALLS_ACCESS_KEY_B64");
  options.String("token", &token, "", "changes: the owner claim token");
  options.String("state", &statePath, "", "changes: the messenger's ACCESS_STATE_FILE");
  options.Int("count", &count, 900, "changes: changing requests");
  options.Int("rate", &rate, 50, "changes: changing requests per second");
  options.Int("connections", &connections, 2, "flood: connections, one thread each");
  options.Int("batch", &batch, 64, "flood: requests written back to back before reading the answers");
  options.Int("duration", &duration, 10, "flood: seconds");
  if (auto o = options.Parse(argc, argv, std::cerr); o.done()) return o.exitStatus;
  auto callKey = Base64Decode(callKeyB64);
  if (!callKey || callKey->size() != 32 || room.empty()) {
    std::cerr << "vinu-bench-access: need -room and a 32-byte -call-key\n";
    return 2;
  }
  if (mode == "changes") {
    if (statePath.empty() || token.empty() || rate <= 0) {
      std::cerr << "vinu-bench-access: changes needs -state, -token and a positive -rate\n";
      return 2;
    }
    return changes(static_cast<int>(port), room, *callKey, token, statePath, count, rate);
  }
  if (mode == "flood") return flood(static_cast<int>(port), room, *callKey, connections, batch, duration);
  std::cerr << "vinu-bench-access: mode is changes or flood\n";
  return 2;
}
