// File rules for state and secrets: whole-file atomic replacement, exclusive
// creation, owner-only permissions, bounded reads and a directory walk that never
// follows links.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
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

// Writes whole files into one folder, each as WriteAtomic would, for many
// threads at once with few syncs. A caller's file joins the batch being
// gathered; the first caller to find no batch being written writes the whole
// batch: every file to a temporary name, writeback of all started together,
// each synced and renamed, then one sync of the folder. A batch of n files
// costs about two waits on the disk instead of 2n.
class BatchWriter {
 public:
  // folderSync replaces SyncDir(dir) (tests hold a batch there).
  BatchWriter(std::string dir, mode_t mode, std::string tempPrefix, std::function<Result<void>()> folderSync = {});
  // Returns once `name` in the folder durably holds data, or with the error
  // that kept it from doing so (the file is then not left under its name).
  Result<void> Write(std::string_view name, std::string_view data);
  // Several files that go to disk in the same batch; one result per file, in
  // the order given. Returns once every one is written or has failed.
  struct File {
    std::string_view name;
    std::string_view data;
  };
  std::vector<Result<void>> WriteAll(std::span<const File> files);

 private:
  struct job;
  void writeBatch(const std::vector<job*>& batch);

  const std::string dir_;
  const mode_t mode_;
  const std::string tempPrefix_;
  std::function<Result<void>()> folderSync_;
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<job*> gathering_;
  bool writing_ = false;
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
