// vinu-bench-presign: one presigned link (GET, and PUT bound to a length) as
// the messenger makes them for every media link. Figures in
// docs/PERFORMANCE.md.
#include <benchmark/benchmark.h>

#include "core/s3/client.h"

namespace {

vinu::s3::Client client() {
  return vinu::s3::Client::Make({.host = "media.example:9000", .credentials = {"AKIDEXAMPLE", "secret-key-example"}})
      .value();
}

const std::string kKey = "7f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

void PresignGet(benchmark::State& state) {
  auto c = client();
  const auto now = vinu::SystemClock::Instance().Now();
  for (auto _ : state) benchmark::DoNotOptimize(c.PresignGet("media-bucket", kKey, std::chrono::seconds(900), now));
}
BENCHMARK(PresignGet);

void PresignPutWithLength(benchmark::State& state) {
  auto c = client();
  const auto now = vinu::SystemClock::Instance().Now();
  for (auto _ : state)
    benchmark::DoNotOptimize(c.PresignPut("media-bucket", kKey, std::chrono::seconds(900), now, 1000));
}
BENCHMARK(PresignPutWithLength);

}  // namespace

BENCHMARK_MAIN();
