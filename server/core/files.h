// File rules for state and secrets: whole-file atomic replacement, exclusive
// creation, owner-only permissions, bounded reads and a directory walk that never
// follows links.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"

namespace vinu::files {

// Who may read what we write. Public: files 0644 and folders 0755 on POSIX,
// the permissions inherited from the parent folder on Windows. Secret: only the
// owner (0600 files, 0700 folders; on Windows a protected access list that
// grants the owner alone).
enum class Access { Public, Secret };

// Writes a temporary file (tempPrefix, a random part, tempSuffix) in the
// target's folder, flushes it to stable storage, renames it over the target
// and flushes the folder, so a crash leaves either the old or the new content,
// never a mix. The temporary file is removed when any step fails.
Result<void> WriteAtomic(const std::string& path, std::string_view data, Access access = Access::Public,
                         std::string_view tempPrefix = ".tmp-", std::string_view tempSuffix = "");

// Creates a new file and writes it; fails if anything exists at path (a link
// included). The file is flushed before returning.
Result<void> CreateExclusive(const std::string& path, std::string_view data, Access access = Access::Secret);

// Creates the folder and its missing parents; the last one gets access
// (parents Public unless they exist). An existing folder keeps its access
// unless forceAccess is set, in which case it is changed to access.
Result<void> MakeDirs(const std::string& path, Access access = Access::Public, bool forceAccess = false);

// Secret when only the owner may read or change what is at path (a link is
// not followed), Public otherwise.
Result<Access> AccessOf(const std::string& path);

// Writes data into a new file at path and flushes it, as CreateExclusive does,
// leaving the sync of the folder to the caller; fails if anything exists at path.
Result<void> WriteNewFile(const std::string& path, std::string_view data, Access access);

// The same without the flush, for many files written at once and flushed
// together by SyncTree; the system has started writing the data out.
Result<void> WriteNewFileUnsynced(const std::string& path, std::string_view data, Access access);
// Flushes to stable storage every file below dir and the folders' entries:
// one flush of the file system on Linux, instead of one per file.
Result<void> SyncTree(const std::string& dir);

// Puts the file at from in place of to, replacing a file there, as one step.
Result<void> Rename(const std::string& from, const std::string& to);

// Removes the file or link at path (never a folder); nothing there is no error.
Result<void> RemoveFile(const std::string& path);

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
  BatchWriter(std::string dir, Access access, std::string tempPrefix, std::function<Result<void>()> folderSync = {});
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
  const Access access_;
  const std::string tempPrefix_;
  std::function<Result<void>()> folderSync_;
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<job*> gathering_;
  bool writing_ = false;
};

// Symlink: any link the walk must not follow (on Windows every reparse point:
// symbolic links and junctions alike).
enum class EntryKind { File, Directory, Symlink, Other };

struct WalkEntry {
  std::string path;      // root-joined path
  std::string relative;  // relative to the root, "/"-separated
  EntryKind kind;
  std::uint64_t size = 0;  // for files
};

// Visits every entry below root (not root itself) depth first, entries of each
// folder in byte order of their names. Links are reported, never followed;
// folders are entered after they are reported. The visitor may stop the walk by
// returning an error, which Walk returns.
Result<void> Walk(const std::string& root, const std::function<Result<void>(const WalkEntry&)>& visit);

// The entries of one folder (not "." and ".."), in byte order of their names,
// with their kinds as seen without following links; nothing below is visited.
Result<std::vector<WalkEntry>> ListDir(const std::string& dir);

// Paths are UTF-8 on every system ("/" joins; Windows also splits at "\\").
std::string JoinPath(std::string_view dir, std::string_view name);
std::string_view DirName(std::string_view path);
std::string_view BaseName(std::string_view path);

}  // namespace vinu::files
