// A remote HTTP service stood in for on loopback (a directory, a push
// service): it records every request it receives and answers as told.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/http/route.h"
#include "core/http/server.h"
#include "core/http/testing/harness.h"

namespace vinu::http::testing {

using Steady = std::chrono::steady_clock;

struct Received {
  std::string method;
  std::string target;
  std::string contentType;
  Headers headers;
  std::string body;
  Steady::time_point at;
};

// How the stand-in answers every request on any path: with `status` (and a
// Location header when `location` is set), or never, when `hang` is set.
struct Behaviour {
  int status = 204;
  std::string location;
  bool hang = false;
};

// Records each request as it arrives and answers as its behaviour says.
class RecordingServer {
 public:
  RecordingServer(Harness& h, Behaviour b = {}, ServerOptions options = {}) : behaviour_(std::move(b)) {
    server_ = std::make_unique<Server>(
        h.runtime, [this](const Request&) { return route(); }, std::move(options));
    auto listening = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(listening) << (listening ? "" : listening.error().text());
  }
  ~RecordingServer() {
    {
      // Requests held open are answered now, and later ones at once, so that
      // closing the server below need not wait for them.
      std::lock_guard lock(mu_);
      closing_ = true;
      held_.clear();
    }
    server_.reset();
  }

  std::string Url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server_->Port());
  }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::size_t Count() const { return Requests().size(); }

 private:
  Route route() {
    if (behaviour_.hang) {
      return Route::Async([this](const Request& req, Responder respond) {
        std::lock_guard lock(mu_);
        record(req);
        if (!closing_) held_.push_back(std::move(respond));
      });
    }
    return Route::Of([this](const Request& req) {
      {
        std::lock_guard lock(mu_);
        record(req);
      }
      Response res = TextError(behaviour_.status);
      if (!behaviour_.location.empty()) res.headers.Set("Location", behaviour_.location);
      return res;
    });
  }
  void record(const Request& req) {
    received_.push_back({req.method, req.target, std::string(req.headers.Get("Content-Type")), req.headers, req.body, Steady::now()});
  }

  Behaviour behaviour_;
  mutable std::mutex mu_;
  bool closing_ = false;
  std::vector<Received> received_;
  std::vector<Responder> held_;
  std::unique_ptr<Server> server_;
};

}  // namespace vinu::http::testing
