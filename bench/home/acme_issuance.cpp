// ACME against pebble on loopback (its validation delays off): the time of a
// full issuance with a new account, of a forced renewal with the account kept,
// and of the hourly check on a fresh certificate, run after pebble has been
// stopped so that any network request would fail the check.
//
//   vinu-bench-acme [runs] [checks]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "home/certificates/acme_manager.h"
#include "home/certificates/pebble_fixture_test_util.h"

namespace {

using namespace vinu;
using namespace vinu::home::certificates;
using clock_type = std::chrono::steady_clock;

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  const auto at = [&](double q) { return xs[std::min(xs.size() - 1, static_cast<std::size_t>(q * xs.size()))]; };
  std::printf("%-32s n=%zu  median %.3f ms  p99 %.3f ms  max %.3f ms\n", what, xs.size(), at(0.5), at(0.99),
              xs.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  const int checks = argc > 2 ? std::atoi(argv[2]) : 10000;
  vinu::testutil::TempDir tmp("vinu-bench-acme-");
  std::vector<double> first, forced, hourly;
  std::optional<std::unique_ptr<Manager>> kept;
  {
    vinu::home::certificates::testutil::pebbleServer pebble;
    if (!pebble.startError().empty()) {
      std::fprintf(stderr, "pebble: %s\n", pebble.startError().c_str());
      return 1;
    }
    for (int run = 0; run < runs; ++run) {
      const std::string dir = tmp / ("run" + std::to_string(run));
      Config cfg{.Email = "operator@vinu-home.example",
                 .Directory = pebble.directoryUrl(),
                 .AcceptTerms = true,
                 .HTTPPort = pebble.httpPort};
      auto m = New("127.0.0.1", dir + "/data", dir + "/tls.bundle.pem", cfg);
      m->policy.validate = [](const Config&) { return Result<void>{}; };
      m->policy.certifiableIp = [](std::string_view ip) { return ip == "127.0.0.1"; };
      m->policy.authorityRoots = pebble.roots();
      for (auto* into : {&first, &forced}) {
        const auto start = clock_type::now();
        auto done = m->Renew(true);
        into->push_back(ms(clock_type::now() - start));
        if (!done) {
          std::fprintf(stderr, "issuance: %s\n%s\n", done.error().text().c_str(), pebble.output().c_str());
          return 1;
        }
      }
      if (run == 0) kept = std::move(m);
    }
  }  // pebble is gone from here on
  for (int i = 0; i < checks; ++i) {
    const auto start = clock_type::now();
    auto done = (**kept).Renew(false);
    hourly.push_back(ms(clock_type::now() - start));
    if (!done) {
      std::fprintf(stderr, "hourly check: %s\n", done.error().text().c_str());
      return 1;
    }
  }
  report("issuance, new account", first);
  report("forced renewal, same account", forced);
  report("hourly check (authority down)", hourly);
  return 0;
}
