// The file primitives on POSIX systems: descriptors, modes, rename and fsync.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files_platform.h"

namespace vinu::files::platform {
namespace {

// The error number is a parameter so that a caller can save errno before a cleanup call changes
// it.
Error sysError(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

mode_t fileMode(Access access) { return access == Access::Secret ? 0600 : 0644; }
mode_t folderMode(Access access) { return access == Access::Secret ? 0700 : 0755; }

int fd(Native file) { return static_cast<int>(file); }

// Only a mode taken with lstat can give Symlink; stat reports what the link points to.
EntryKind kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::File;
  return EntryKind::Other;
}

}  // namespace

bool IsSeparator(char c) { return c == '/'; }

Result<Native> CreateNew(const std::string& path, Access access) {
  const mode_t mode = fileMode(access);
  // O_EXCL makes open fail when path exists, dangling links included. Passing the mode here keeps
  // a Secret file at 0600 or narrower from its first moment, before fchmod runs.
  const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (f < 0) return Fail(sysError("create", path, errno));
  // The umask may have narrowed the mode given to open.
  if (::fchmod(f, mode) != 0) {
    // Built before close and unlink, which may overwrite errno.
    Error e = sysError("chmod", path, errno);
    ::close(f);
    ::unlink(path.c_str());
    return Fail(std::move(e));
  }
  return Native{f};
}

Result<void> WriteAll(Native file, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than asked: of 10 bytes with n = 4, the next round sends the
    // other 6. EINTR means nothing was written, so the same data is tried again.
    ssize_t n = ::write(fd(file), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The zero length means up to the end of the file. The call does not make the data durable, so its
// result is ignored and a later sync must still follow.
void StartWriteback(Native file) {
#ifdef __linux__
  ::sync_file_range(fd(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
#endif
}

Result<void> SyncAndClose(Native file, const std::string& path) {
  if (::fsync(fd(file)) != 0) {
    Error e = sysError("sync", path, errno);
    ::close(fd(file));
    return Fail(std::move(e));
  }
  // A failing close reports delayed write errors.
  if (::close(fd(file)) != 0) return Fail(sysError("close", path, errno));
  return {};
}

void Close(Native file) { ::close(fd(file)); }

Result<void> Replace(const std::string& from, const std::string& to) {
  // rename swaps the entry in one step, so other processes see the old file or the new one; it
  // fails when the two paths are on different file systems.
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(sysError("rename", from, errno));
  return {};
}

namespace {
// Opens the folder and hands it to sync (fsync: its entries; syncfs: its
// whole file system).
Result<void> syncThroughFolder(const std::string& dir, int (*sync)(int)) {
  const int f = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f < 0) return Fail(sysError("open", dir, errno));
  const bool synced = sync(f) == 0;
  // Saved before close can change it; it has a meaning only when sync failed.
  const int err = errno;
  ::close(f);
  if (!synced) return Fail(sysError("sync", dir, err));
  return {};
}
}  // namespace

Result<void> SyncFolder(const std::string& dir) { return syncThroughFolder(dir, ::fsync); }

Result<void> SyncTree(const std::string& dir) { return syncThroughFolder(dir, ::syncfs); }

Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(sysError("remove", path, errno));
  return {};
}

Result<std::optional<EntryKind>> KindOf(const std::string& path, bool followLinks) {
  struct stat st {};
  // For a dangling link stat fails with ENOENT and gives nullopt, while lstat gives Symlink. A
  // path through a file fails with ENOTDIR, which is returned as an error, not as nullopt.
  const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc == 0) return std::optional<EntryKind>(kindOf(st.st_mode));
  if (errno == ENOENT) return std::optional<EntryKind>();
  return Fail(sysError("stat", path, errno));
}

Result<void> MakeDir(const std::string& path, Access access) {
  if (::mkdir(path.c_str(), folderMode(access)) != 0 && errno != EEXIST) return Fail(sysError("mkdir", path, errno));
  // Restores mode bits the umask took from mkdir, and also applies access to a folder that was
  // already there.
  return SetAccess(path, access, true);
}

Result<void> SetAccess(const std::string& path, Access access, bool isFolder) {
  const mode_t mode = isFolder ? folderMode(access) : fileMode(access);
  if (::chmod(path.c_str(), mode) != 0) return Fail(sysError("chmod", path, errno));
  return {};
}

Result<Access> AccessOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(sysError("stat", path, errno));
  // 077 picks the group and other bits: 0600 leaves 0 and gives Secret, 0640 leaves 040 and gives
  // Public.
  return (st.st_mode & 077) == 0 ? Access::Secret : Access::Public;
}

Result<std::string> ReadLimited(const std::string& path, std::size_t maxBytes) {
  const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return Fail(sysError("open", path, errno));
  struct closer {
    int f;
    ~closer() { ::close(f); }
  } closeAtEnd{f};
  struct stat st {};
  if (::fstat(f, &st) != 0) return Fail(sysError("stat", path, errno));
  // A read-only open of a folder succeeds, so folders have to be refused here.
  if (S_ISDIR(st.st_mode)) return Fail("read " + path + ": is a directory");
  // A file of exactly maxBytes passes. The limit is tested again before each append below, so out
  // never grows past it.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > maxBytes) return Fail("file too large");
  std::string out;
  out.reserve(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 4096);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f, buf, sizeof buf);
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

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(sysError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; errno, cleared first, tells the two
  // apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return Fail(sysError("read", dir, readErr));
  std::vector<DirEntry> entries;
  entries.reserve(names.size());
  for (auto& name : names) {
    const std::string path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
    struct stat st {};
    // lstat reports a link as Symlink, which keeps a walk from entering it.
    if (::lstat(path.c_str(), &st) != 0) return Fail(sysError("stat", path, errno));
    entries.push_back({.name = std::move(name),
                       .kind = kindOf(st.st_mode),
                       .size = static_cast<std::uint64_t>(S_ISREG(st.st_mode) ? st.st_size : 0)});
  }
  return entries;
}

}  // namespace vinu::files::platform
