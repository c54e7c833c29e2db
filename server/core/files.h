// File rules for state and secrets: whole-file atomic replacement, exclusive
// creation, owner-only permissions, bounded reads and a directory walk that never
// follows links.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/bytes.h"
#include "core/error.h"

namespace vinu::files {

constexpr mode_t kSecretFileMode = 0600;
constexpr mode_t kSecretDirMode = 0700;

// Writes a temporary file beginning with tempPrefix in the target's folder,
// flushes it to stable storage, renames it over the target and flushes the
// folder, so a crash leaves either the old or the new content, never a mix.
// The temporary file is removed when any step fails.
Result<void> WriteAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                         std::string_view tempPrefix = ".tmp-");

// WriteAtomic without the final flush of the folder: the content is on stable
// storage, the new name becomes so with the folder's next sync. For callers that
// replace many files in one folder and share that sync (DirSyncGroup).
Result<void> ReplaceFile(const std::string& path, std::string_view data, mode_t mode = 0644,
                         std::string_view tempPrefix = ".tmp-");

// Creates a new file and writes it; fails if anything exists at path (a link
// included). The file is flushed before returning.
Result<void> CreateExclusive(const std::string& path, std::string_view data, mode_t mode = kSecretFileMode);

// Creates the folder and its missing parents; the last one gets mode (parents
// 0755 unless they exist). An existing folder keeps its mode unless
// forceMode is set, in which case it is changed to mode.
Result<void> MakeDirs(const std::string& path, mode_t mode = 0755, bool forceMode = false);

// Reads a whole regular file. Files longer than maxBytes are refused with
// "file too large" without reading them whole.
Result<std::string> ReadFileLimited(const std::string& path, std::size_t maxBytes);

// True when nothing exists at path; errors other than "not found" are returned.
Result<bool> NotExists(const std::string& path);

Result<void> SyncDir(const std::string& dir);

// Makes renames in one folder durable with as few folder syncs as possible.
// Sync returns once a sync that began after the call has finished: callers that
// arrive while one is running wait together and share the next one, so n
// threads renaming at once pay about two syncs instead of n.
class DirSyncGroup {
 public:
  explicit DirSyncGroup(std::string dir);
  // For tests: the sync to run in place of SyncDir.
  explicit DirSyncGroup(std::function<Result<void>()> sync);
  Result<void> Sync();

 private:
  std::function<Result<void>()> sync_;
  std::mutex mu_;
  std::condition_variable finished_;
  std::uint64_t started_ = 0;   // syncs begun so far
  std::uint64_t completed_ = 0;  // the newest finished sync
  bool running_ = false;
  std::optional<Error> lastError_;  // of the newest finished sync
};

enum class EntryKind { File, Directory, Symlink, Other };

struct WalkEntry {
  std::string path;      // root-joined path
  std::string relative;  // relative to the root, "/"-separated
  EntryKind kind;
  off_t size = 0;  // for files
  mode_t mode = 0;
};

// Visits every entry below root (not root itself) depth first, entries of each
// folder in byte order of their names. Links are reported, never followed;
// folders are entered after they are reported. The visitor may stop the walk by
// returning an error, which Walk returns.
Result<void> Walk(const std::string& root, const std::function<Result<void>(const WalkEntry&)>& visit);

// The entries of one folder (not "." and ".."), in byte order of their names,
// with their kinds as lstat sees them; nothing below is visited.
Result<std::vector<WalkEntry>> ListDir(const std::string& dir);

std::string JoinPath(std::string_view dir, std::string_view name);
std::string_view DirName(std::string_view path);
std::string_view BaseName(std::string_view path);

}  // namespace vinu::files
