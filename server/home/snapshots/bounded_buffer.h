// The growable byte buffer a backup archive is built in. Its content is
// secret (every file of the state folder passes through it), so every copy it
// leaves behind when it grows, and its content when it is destroyed, is
// overwritten with zeros; and it refuses to grow past a limit, so a state
// folder that compresses badly cannot make the program take unbounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.h"

namespace vinu::home::snapshots {

// Bytes an archive may take, and bytes a backup's files may add up to.
inline constexpr std::size_t kArchiveLimit = 268'435'456;  // 256 MiB
inline constexpr std::string_view kArchiveLimitError = "backup exceeds 256 MiB archive limit";

class bounded {
 public:
  explicit bounded(std::size_t limit = kArchiveLimit) : limit_(limit) {}
  bounded(const bounded&) = delete;
  bounded& operator=(const bounded&) = delete;
  ~bounded() { Reset(); }

  // Writes at the current position, which moves past the bytes written.
  // Refuses, writing nothing, what would make the content exceed the limit.
  Result<void> Write(std::span<const std::uint8_t> data);
  // Moves the position anywhere within the content or to its end.
  Result<void> Seek(std::size_t position);
  std::size_t Position() const { return position_; }

  // Replaces the content with n bytes for the caller to fill in place.
  Result<std::span<std::uint8_t>> Claim(std::size_t n);

  std::span<const std::uint8_t> Content() const { return {data_, size_}; }
  std::size_t Size() const { return size_; }
  // Wipes and releases the content.
  void Reset();

 private:
  Result<void> reserve(std::size_t needed);

  std::size_t limit_;
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t position_ = 0;
};

}  // namespace vinu::home::snapshots
