// A ZIP archive of files, built in memory: Deflate entries without
// modification times, in the order they are added, each file read from disk
// only while the archive is being written.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/error.h"
#include "home/snapshots/bounded_buffer.h"

namespace vinu::home::snapshots {

class archiveWriter {
 public:
  // The archive goes into out, which refuses to grow past its limit.
  static Result<archiveWriter> Open(bounded& out);
  archiveWriter(archiveWriter&&) noexcept;
  archiveWriter& operator=(archiveWriter&&) noexcept;
  ~archiveWriter();  // discards an archive that was not closed

  // An entry named name ("/"-separated) holding the file at path, of which
  // at most maxBytes are read (more is an error when the archive is written).
  Result<void> Add(const std::string& name, const std::string& path, std::size_t maxBytes);
  // Writes every entry and the central directory into the buffer. The
  // buffer's refusal is returned as it is.
  Result<void> Close();

  struct state;

 private:
  explicit archiveWriter(std::unique_ptr<state> s);
  std::unique_ptr<state> state_;
};

}  // namespace vinu::home::snapshots
