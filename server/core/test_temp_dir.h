// For tests: a fresh folder under the system's temporary folder, removed with
// all it holds when the object goes out of scope. Header-only so that no
// program links it.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace vinu::testutil {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vinu-test-") {
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::random_device seed;
    std::mt19937_64 random(seed());
    // A name nobody else is using; create_directory is false when it exists.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto candidate = base / (std::string(prefix) + std::to_string(random()));
      if (std::filesystem::create_directory(candidate, ec)) {
        // Forward slashes on every system: our code joins with "/".
        path_ = candidate.generic_string();
        return;
      }
      if (ec) return;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace vinu::testutil
