#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"

namespace vinu::files {
namespace {

Error sysError(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

// Writes everything, retrying on short writes and interruptions.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close (delayed write errors) can be reported.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string_view DirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Result<void> SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(sysError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return Fail(sysError("sync", dir, errno));
  return {};
}

namespace {
// Creates path (never replacing anything, links included), writes data and
// flushes it; on any failure the new file is removed again.
// The two halves of writing a new file, apart so that a batch can write every
// file before syncing any. Each removes the file and closes its descriptor when
// it fails.
//
// Creates path (never replacing anything, links included) and writes data;
// gives the open descriptor.
Result<int> createAndWrite(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(sysError("create", path, errno));
  // The umask may have narrowed the mode given to open.
  const char* failed = ::fchmod(fd, mode) != 0 ? "chmod" : !writeAll(fd, data) ? "write" : nullptr;
  if (failed == nullptr) return fd;
  Error e = sysError(failed, path, errno);
  ::close(fd);
  ::unlink(path.c_str());
  return Fail(std::move(e));
}

// Flushes the file behind fd to stable storage and closes it.
Result<void> syncAndClose(int fd, const std::string& path) {
  Fd owned(fd);
  const char* failed = ::fsync(fd) != 0 ? "sync" : !owned.close() ? "close" : nullptr;
  if (failed == nullptr) return {};
  Error e = sysError(failed, path, errno);
  ::unlink(path.c_str());
  return Fail(std::move(e));
}

// Creates path, writes data and flushes it; on any failure the new file is
// removed again.
Result<void> writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  auto fd = createAndWrite(path, data, mode);
  if (!fd) return Fail(fd.error());
  return syncAndClose(*fd, path);
}
}  // namespace

Result<void> WriteAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view tempPrefix) {
  const std::string dir(DirName(path));
  const std::string temp = JoinPath(dir, std::string(tempPrefix) + HexEncode(crypto::RandomBytes(8)));
  if (auto written = writeNewFile(temp, data, mode); !written) return written;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error e = sysError("rename", temp, errno);
    ::unlink(temp.c_str());
    return Fail(std::move(e));
  }
  return SyncDir(dir);
}

struct BatchWriter::job {
  std::string_view name;
  std::string_view data;
  std::optional<Error> error;
  bool done = false;
  // Used by the writer of the batch.
  std::string temp;
  int fd = -1;
};

BatchWriter::BatchWriter(std::string dir, mode_t mode, std::string tempPrefix, std::function<Result<void>()> folderSync)
    : dir_(std::move(dir)), mode_(mode), tempPrefix_(std::move(tempPrefix)), folderSync_(std::move(folderSync)) {
  if (!folderSync_) folderSync_ = [dir = dir_] { return SyncDir(dir); };
}

Result<void> BatchWriter::Write(std::string_view name, std::string_view data) {
  const File file{name, data};
  return std::move(WriteAll(std::span(&file, 1)).front());
}

std::vector<Result<void>> BatchWriter::WriteAll(std::span<const File> files) {
  std::vector<job> mine(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) mine[i] = job{.name = files[i].name, .data = files[i].data};
  std::unique_lock lock(mu_);
  for (job& j : mine) gathering_.push_back(&j);
  while (std::any_of(mine.begin(), mine.end(), [](const job& j) { return !j.done; })) {
    if (writing_) {
      done_.wait(lock);
      continue;
    }
    writing_ = true;
    std::vector<job*> batch;
    batch.swap(gathering_);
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
    auto fd = createAndWrite(j->temp, j->data, mode_);
    if (!fd) {
      j->error = fd.error();
      continue;
    }
    j->fd = *fd;
#ifdef __linux__
    // Start every file's writeback now, so the syncs below find the data on
    // its way and the file system commits the batch in one go.
    ::sync_file_range(j->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  }
  for (job* j : batch) {
    if (j->error) continue;
    if (auto synced = syncAndClose(j->fd, j->temp); !synced) {
      j->error = synced.error();
    } else if (::rename(j->temp.c_str(), JoinPath(dir_, j->name).c_str()) != 0) {
      j->error = sysError("rename", j->temp, errno);
      ::unlink(j->temp.c_str());
    }
  }
  if (std::all_of(batch.begin(), batch.end(), [](job* j) { return j->error.has_value(); })) return;
  if (auto synced = folderSync_(); !synced) {
    for (job* j : batch) {
      if (j->error) continue;
      // Not reported as written, so it must not surface later either.
      ::unlink(JoinPath(dir_, j->name).c_str());
      j->error = synced.error();
    }
  }
}

Result<void> CreateExclusive(const std::string& path, std::string_view data, mode_t mode) {
  if (auto written = writeNewFile(path, data, mode); !written) return written;
  return SyncDir(std::string(DirName(path)));
}

Result<void> MakeDirs(const std::string& path, mode_t mode, bool forceMode) {
  if (path.empty()) return Fail("mkdir: empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail("mkdir " + path + ": not a directory");
    if (forceMode && (st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0)
      return Fail(sysError("chmod", path, errno));
    return {};
  }
  std::string_view parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    auto made = MakeDirs(std::string(parent), 0755, false);
    if (!made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(sysError("mkdir", path, errno));
  if (::chmod(path.c_str(), mode) != 0) return Fail(sysError("chmod", path, errno));
  return {};
}

Result<std::string> ReadFileLimited(const std::string& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(sysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(sysError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail("read " + path + ": is a directory");
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > maxBytes) return Fail("file too large");
  std::string out;
  out.reserve(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 4096);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    // The file may have grown since fstat, or not be a regular file at all.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) return Fail("file too large");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<bool> NotExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  return Fail(sysError("stat", path, errno));
}

Result<std::vector<WalkEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(sysError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return Fail(sysError("read", dir, readErr));
  std::sort(names.begin(), names.end());
  std::vector<WalkEntry> entries;
  entries.reserve(names.size());
  for (auto& name : names) {
    WalkEntry entry;
    entry.path = JoinPath(dir, name);
    entry.relative = std::move(name);
    struct stat st {};
    if (::lstat(entry.path.c_str(), &st) != 0) return Fail(sysError("stat", entry.path, errno));
    entry.mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) entry.kind = EntryKind::Symlink;
    else if (S_ISDIR(st.st_mode)) entry.kind = EntryKind::Directory;
    else if (S_ISREG(st.st_mode)) entry.kind = EntryKind::File;
    else entry.kind = EntryKind::Other;
    if (entry.kind == EntryKind::File) entry.size = st.st_size;
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {
Result<void> walkDir(const std::string& dir, const std::string& relative,
                     const std::function<Result<void>(const WalkEntry&)>& visit) {
  auto entries = ListDir(dir);
  if (!entries) return Fail(entries.error());
  for (auto& entry : *entries) {
    if (!relative.empty()) entry.relative = relative + "/" + entry.relative;
    auto visited = visit(entry);
    if (!visited) return visited;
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
