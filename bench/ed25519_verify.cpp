// vinu-bench-ed25519: one signature verified the plain way, with a key table,
// and the cost of building a table. Figures in docs/PERFORMANCE.md.
#include <benchmark/benchmark.h>

#include "core/crypto.h"
#include "core/ed25519_key_tables.h"

namespace {

namespace ed = vinu::crypto::ed25519;

struct Signed {
  ed::KeyPair pair = ed::Generate();
  std::string message = std::string(300, 'm');  // about a queued frame's transcript
  ed::Signature sig = ed::Sign(pair.privateKey, vinu::AsBytes(message)).value();
};

void Plain(benchmark::State& state) {
  Signed s;
  for (auto _ : state) benchmark::DoNotOptimize(ed::Verify(s.pair.publicKey, vinu::AsBytes(s.message), s.sig));
}
BENCHMARK(Plain);

void WithTable(benchmark::State& state) {
  Signed s;
  auto table = ed::BuildKeyTable(s.pair.publicKey);
  for (auto _ : state) benchmark::DoNotOptimize(ed::VerifyWithTable(*table, vinu::AsBytes(s.message), s.sig));
}
BENCHMARK(WithTable);

void BuildTable(benchmark::State& state) {
  Signed s;
  for (auto _ : state) benchmark::DoNotOptimize(ed::BuildKeyTable(s.pair.publicKey));
}
BENCHMARK(BuildTable);

}  // namespace

BENCHMARK_MAIN();
