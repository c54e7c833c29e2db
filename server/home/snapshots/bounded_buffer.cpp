/*
 * Keeps one heap block for the archive, written at a movable position. Write and Claim check the
 * limit, then have reserve make room; growth and Reset both wipe the old block before freeing it.
 */
#include "home/snapshots/bounded_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/crypto.h"

namespace vinu::home::snapshots {

Result<void> bounded::reserve(std::size_t needed) {
  if (needed <= capacity_) return {};
  // Needing 70000 bytes with 65536 held gives 131072. The limit caps this, never below needed,
  // which both callers have already checked.
  std::size_t grown = std::max<std::size_t>(capacity_ * 2, 64 * 1024);
  grown = std::min(std::max(grown, needed), limit_);
  auto* fresh = new (std::nothrow) std::uint8_t[grown];
  if (fresh == nullptr) return Fail("cannot allocate memory for the backup archive");
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  // The old block is wiped before it goes back to the allocator, where the
  // next allocation could hand its content to anyone.
  if (data_ != nullptr) crypto::SecureWipe(data_, capacity_);
  delete[] data_;
  data_ = fresh;
  capacity_ = grown;
  return {};
}

Result<void> bounded::Write(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  // Subtracting from the limit, instead of adding to the position, keeps the test from
  // overflowing.
  if (data.size() > limit_ || position_ > limit_ - data.size()) return Fail(std::string(kArchiveLimitError));
  const std::size_t end = position_ + data.size();
  if (auto room = reserve(end); !room) return room;
  std::memcpy(data_ + position_, data.data(), data.size());
  position_ = end;
  // Overwriting earlier bytes after a Seek must not shorten the content.
  size_ = std::max(size_, end);
  return {};
}

Result<void> bounded::Seek(std::size_t position) {
  if (position > size_) return Fail("seek past the end of the backup archive");
  position_ = position;
  return {};
}

Result<std::span<std::uint8_t>> bounded::Claim(std::size_t n) {
  // Wiping first also leaves reserve no old bytes to copy.
  Reset();
  if (n > limit_) return Fail(std::string(kArchiveLimitError));
  if (auto room = reserve(n); !room) return Fail(room.error());
  if (n > 0) std::memset(data_, 0, n);
  size_ = n;
  return std::span<std::uint8_t>(data_, n);
}

void bounded::Reset() {
  if (data_ != nullptr) crypto::SecureWipe(data_, capacity_);
  delete[] data_;
  data_ = nullptr;
  capacity_ = size_ = position_ = 0;
}

}  // namespace vinu::home::snapshots
