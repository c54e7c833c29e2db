// Times the checksum check of a release package (Collect and SHA256SUMS, every
// file hashed) over a package folder, the same work VINU-Home-Setup does at
// every start. Prints the seconds of the fastest of N runs.
//
//   vinu-bench-package <package root> <version> [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "home/distribution/distribution.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vinu-bench-package <package root> <version> [runs]\n");
    return 2;
  }
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto files = vinu::home::distribution::VerifyChecksums(argv[1], argv[2]);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!files) {
      std::fprintf(stderr, "check failed: %s\n", files.error().text().c_str());
      return 1;
    }
    if (s < best) best = s;
  }
  std::printf("%.4f\n", best);
  return 0;
}
