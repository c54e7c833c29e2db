/*
 * Builds the durable file operations out of the primitives of files_platform.h. New content goes
 * through createAndWrite and syncAndClose, and replacement adds replaceWith, so a failed step
 * takes its new or temporary file away again. WriteAtomic runs these steps for one file;
 * BatchWriter runs them for many, where concurrent callers share gathering_ and writing_ under mu_
 * and one of them writes for the rest. Walk recurses over ListDir, which sorts what the platform
 * returned. Files from WriteNewFileUnsynced are not sure to be durable until a later sync such as
 * SyncTree.
 */
#include "core/files.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files_platform.h"

namespace vinu::files {

std::string JoinPath(std::string_view dir, std::string_view name) {
  // An empty dir gives the bare name, since "/name" would point at the root. For the name "b",
  // both "a" and "a/" give "a/b".
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!platform::IsSeparator(out.back())) out.push_back('/');
  out.append(name);
  return out;
}

namespace {
std::size_t lastSeparator(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i)
    if (platform::IsSeparator(path[i - 1])) return i - 1;
  return std::string_view::npos;
}
}  // namespace

// The result is a view into path, or a literal for ".", so it must not outlive path. "/x" gives
// "/", "a/b" gives "a" and "x" gives ".".
std::string_view DirName(std::string_view path) {
  auto slash = lastSeparator(path);
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string_view BaseName(std::string_view path) {
  auto slash = lastSeparator(path);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Result<void> SyncDir(const std::string& dir) { return platform::SyncFolder(dir); }

namespace {
// The two halves of writing a new file, apart so that a batch can write every
// file before syncing any. Each removes the file and closes it when it fails.
//
// Creates path (never replacing anything, links included) and writes data;
// gives the open file.
Result<platform::Native> createAndWrite(const std::string& path, std::string_view data, Access access) {
  auto file = platform::CreateNew(path, access);
  // Nothing is removed here: the exclusive create may have failed because someone else's file
  // stands at path.
  if (!file) return file;
  if (auto written = platform::WriteAll(*file, path, data); !written) {
    platform::Close(*file);
    platform::RemoveQuietly(path);
    return Fail(written.error());
  }
  return file;
}

Result<void> syncAndClose(platform::Native file, const std::string& path) {
  auto synced = platform::SyncAndClose(file, path);
  if (!synced) platform::RemoveQuietly(path);
  return synced;
}

// Creates path, writes data and flushes it; on any failure the new file is
// removed again.
Result<void> writeNewFile(const std::string& path, std::string_view data, Access access) {
  auto file = createAndWrite(path, data, access);
  if (!file) return Fail(file.error());
  return syncAndClose(*file, path);
}

// Puts a written temporary file in place of path; on failure the temporary
// file is removed.
Result<void> replaceWith(const std::string& temp, const std::string& path) {
  auto replaced = platform::Replace(temp, path);
  if (!replaced) platform::RemoveQuietly(temp);
  return replaced;
}
}  // namespace

Result<void> WriteNewFile(const std::string& path, std::string_view data, Access access) {
  return writeNewFile(path, data, access);
}

Result<void> WriteNewFileUnsynced(const std::string& path, std::string_view data, Access access) {
  auto file = createAndWrite(path, data, access);
  if (!file) return Fail(file.error());
  platform::StartWriteback(*file);
  platform::Close(*file);
  return {};
}

Result<void> SyncTree(const std::string& dir) { return platform::SyncTree(dir); }

Result<void> Rename(const std::string& from, const std::string& to) { return platform::Replace(from, to); }

Result<void> RemoveFile(const std::string& path) { return platform::Remove(path); }

Result<void> WriteAtomic(const std::string& path, std::string_view data, Access access, std::string_view tempPrefix,
                         std::string_view tempSuffix) {
  // The temporary file shares the target's folder because a rename cannot cross file systems. The
  // 8 random bytes become 16 hex digits, and a name already taken makes the exclusive create fail
  // instead of overwriting that file.
  const std::string dir(DirName(path));
  const std::string temp =
      JoinPath(dir, std::string(tempPrefix) + HexEncode(crypto::RandomBytes(8)) + std::string(tempSuffix));
  if (auto written = writeNewFile(temp, data, access); !written) return written;
  if (auto replaced = replaceWith(temp, path); !replaced) return replaced;
  return SyncDir(dir);
}

// Lives in the caller's WriteAll, with views of that caller's data; both stay valid because
// WriteAll does not return before done is set on its jobs.
struct BatchWriter::job {
  std::string_view name;
  std::string_view data;
  std::optional<Error> error;
  bool done = false;
  // Used by the writer of the batch.
  std::string temp;
  platform::Native file = -1;
};

BatchWriter::BatchWriter(std::string dir, Access access, std::string tempPrefix,
                         std::function<Result<void>()> folderSync)
    : dir_(std::move(dir)), access_(access), tempPrefix_(std::move(tempPrefix)), folderSync_(std::move(folderSync)) {
  if (!folderSync_) folderSync_ = [dir = dir_] { return SyncDir(dir); };
}

Result<void> BatchWriter::Write(std::string_view name, std::string_view data) {
  const File file{name, data};
  return std::move(WriteAll(std::span(&file, 1)).front());
}

std::vector<Result<void>> BatchWriter::WriteAll(std::span<const File> files) {
  // Sized once and not grown afterwards, because gathering_ holds pointers into this vector.
  std::vector<job> mine(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) mine[i] = job{.name = files[i].name, .data = files[i].data};
  std::unique_lock lock(mu_);
  for (job& j : mine) gathering_.push_back(&j);
  // Under the lock, a job of this caller that is not done is either in gathering_ or in the batch
  // being written. So when writing_ is false, the swap below takes this caller's jobs, along with
  // those that other threads have queued meanwhile. With no files the loop is skipped.
  while (std::any_of(mine.begin(), mine.end(), [](const job& j) { return !j.done; })) {
    if (writing_) {
      done_.wait(lock);
      continue;
    }
    writing_ = true;
    std::vector<job*> batch;
    batch.swap(gathering_);
    // The disk work runs without the lock so that other callers can queue for the next batch;
    // writing_ keeps a second writer out.
    lock.unlock();
    writeBatch(batch);
    lock.lock();
    for (job* j : batch) j->done = true;
    writing_ = false;
    done_.notify_all();
  }
  std::vector<Result<void>> out;
  out.reserve(mine.size());
  for (job& j : mine) out.push_back(j.error ? Result<void>(Fail(std::move(*j.error))) : Result<void>());
  return out;
}

void BatchWriter::writeBatch(const std::vector<job*>& batch) {
  for (job* j : batch) {
    j->temp = JoinPath(dir_, tempPrefix_ + HexEncode(crypto::RandomBytes(8)));
    auto file = createAndWrite(j->temp, j->data, access_);
    if (!file) {
      j->error = file.error();
      continue;
    }
    j->file = *file;
    platform::StartWriteback(j->file);
  }
  // Starts after writeback was requested for the whole batch, so the wait in one sync overlaps the
  // writing of the other files. Renames follow batch order: if a name occurs twice, the later
  // content stays.
  for (job* j : batch) {
    if (j->error) continue;
    if (auto synced = syncAndClose(j->file, j->temp); !synced) {
      j->error = synced.error();
    } else if (auto replaced = replaceWith(j->temp, JoinPath(dir_, j->name)); !replaced) {
      j->error = replaced.error();
    }
  }
  if (std::all_of(batch.begin(), batch.end(), [](job* j) { return j->error.has_value(); })) return;
  if (auto synced = folderSync_(); !synced) {
    for (job* j : batch) {
      if (j->error) continue;
      // Not reported as written, so it must not surface later either.
      platform::RemoveQuietly(JoinPath(dir_, j->name));
      j->error = synced.error();
    }
  }
}

Result<void> CreateExclusive(const std::string& path, std::string_view data, Access access) {
  if (auto written = writeNewFile(path, data, access); !written) return written;
  return SyncDir(std::string(DirName(path)));
}

Result<void> MakeDirs(const std::string& path, Access access, bool forceAccess) {
  if (path.empty()) return Fail("mkdir: empty path");
  // What cannot be looked at (a path through a file) is treated as missing:
  // making its parent then reports what is in the way.
  auto kind = platform::KindOf(path, true);
  // The first test asks whether the lookup worked, the second whether something is there. A link
  // to a folder counts as a folder because links are followed.
  if (kind && *kind) {
    if (**kind != EntryKind::Directory) return Fail("mkdir " + path + ": not a directory");
    if (forceAccess) return platform::SetAccess(path, access, true);
    return {};
  }
  std::string_view parent = DirName(path);
  // Ends the recursion at a relative start or at a root, which is its own parent. For "a/b/c" with
  // Secret, missing "a" and "a/b" are made Public and "a/b/c" Secret.
  if (parent != path && parent != "." && !(parent.size() == 1 && platform::IsSeparator(parent[0]))) {
    auto made = MakeDirs(std::string(parent), Access::Public, false);
    if (!made) return made;
  }
  return platform::MakeDir(path, access);
}

Result<Access> AccessOf(const std::string& path) { return platform::AccessOf(path); }

Result<std::string> ReadFileLimited(const std::string& path, std::size_t maxBytes) {
  return platform::ReadLimited(path, maxBytes);
}

Result<bool> NotExists(const std::string& path) {
  // Links are not followed, so a dangling link counts as existing.
  auto kind = platform::KindOf(path, false);
  if (!kind) return Fail(kind.error());
  return !kind->has_value();
}

Result<std::vector<WalkEntry>> ListDir(const std::string& dir) {
  auto raw = platform::ReadDir(dir);
  if (!raw) return Fail(raw.error());
  std::sort(raw->begin(), raw->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<WalkEntry> entries;
  entries.reserve(raw->size());
  for (auto& e : *raw) {
    WalkEntry entry;
    entry.path = JoinPath(dir, e.name);
    entry.relative = std::move(e.name);
    entry.kind = e.kind;
    if (entry.kind == EntryKind::File) entry.size = e.size;
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {
Result<void> walkDir(const std::string& dir, const std::string& relative,
                     const std::function<Result<void>(const WalkEntry&)>& visit) {
  // The whole folder is listed before the first visit, so entries the visitor adds to it are not
  // reported.
  auto entries = ListDir(dir);
  if (!entries) return Fail(entries.error());
  for (auto& entry : *entries) {
    if (!relative.empty()) entry.relative = relative + "/" + entry.relative;
    auto visited = visit(entry);
    if (!visited) return visited;
    // A link has the kind Symlink and so is not entered. The subfolder is listed after its own
    // visit, so changes the visitor made inside it are seen.
    if (entry.kind == EntryKind::Directory) {
      auto inner = walkDir(entry.path, entry.relative, visit);
      if (!inner) return inner;
    }
  }
  return {};
}
}  // namespace

Result<void> Walk(const std::string& root, const std::function<Result<void>(const WalkEntry&)>& visit) {
  return walkDir(root, "", visit);
}

}  // namespace vinu::files
