#include "home/snapshots/snapshots.h"

#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "home/snapshots/archive_reader.h"
#include "home/snapshots/archive_writer.h"
#include "home/snapshots/sealed_backup.h"

namespace vinu::home::snapshots {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMinPassword = 12;
constexpr std::size_t kMaxPassword = 1024;

// Every plain file below the folder, added to the archive in walk order.
Result<void> addFolder(const std::string& root, archiveWriter& archive) {
  std::error_code ec;
  const auto rootStatus = fs::symlink_status(fs::path(std::u8string(root.begin(), root.end())), ec);
  if (ec) return Fail("lstat " + root + ": " + ec.message());
  if (fs::is_symlink(rootStatus)) return Fail("symlinks are forbidden in state backup");
  std::size_t count = 0;
  std::uint64_t total = 0;
  return files::Walk(root, [&](const files::WalkEntry& entry) -> Result<void> {
    switch (entry.kind) {
      case files::EntryKind::Symlink:
        return Fail("symlinks are forbidden in state backup");
      case files::EntryKind::Directory:
        return {};
      case files::EntryKind::Other:
        return Fail("non-regular state file");
      case files::EntryKind::File:
        break;
    }
    ++count;
    total += entry.size;
    if (count > kMaxEntries || total > kMaxFileBytes) return Fail("backup exceeds file/size limit");
    return archive.Add(entry.relative, entry.path, kMaxFileBytes);
  });
}

// The folders between root and the file at relative, created one by one for
// the owner alone.
Result<void> makeParents(const std::string& root, std::string_view relative) {
  std::string path = root;
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', slash + 1)) {
    path = files::JoinPath(root, relative.substr(0, slash));
    if (auto made = files::MakeDirs(path, files::Access::Secret); !made) return made;
  }
  return {};
}

Result<void> fill(const backupEntries& entries, const std::string& destination) {
  for (const auto& [name, contents] : entries.files) {
    if (!SafeEntryName(name)) return Fail("unsafe restore path");
    if (auto made = makeParents(destination, name); !made) return made;
    const std::string path = files::JoinPath(destination, name);
    if (auto written = files::WriteNewFileUnsynced(path, contents, files::Access::Secret); !written) return written;
  }
  // Thousands of files, flushed together rather than one by one, and the new
  // folder's own entry in its parent.
  if (auto synced = files::SyncTree(destination); !synced) return synced;
  return files::SyncDir(std::string(files::DirName(destination)));
}

}  // namespace

Result<std::string> AbsolutePath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(std::u8string(path.begin(), path.end())), ec);
  if (ec) return Fail("abs " + path + ": " + ec.message());
  auto u8 = p.lexically_normal().u8string();
  std::string out(u8.begin(), u8.end());
  while (out.size() > 1 && (out.back() == '/' || out.back() == static_cast<char>(fs::path::preferred_separator)))
    out.pop_back();
  return out;
}

bool PasswordOK(std::string_view password) {
  return password.size() >= kMinPassword && password.size() <= kMaxPassword;
}

Result<void> Create(const std::string& dataDirectory, const std::string& output, std::string_view password) {
  // 1-2. Checked before anything is read.
  if (!PasswordOK(password)) return Fail("backup password requires 12 to 1024 bytes");
  auto root = AbsolutePath(dataDirectory);
  if (!root) return Fail(root.error());
  auto target = AbsolutePath(output);
  if (!target) return Fail(target.error());
  if (*target == *root || target->starts_with(*root + static_cast<char>(fs::path::preferred_separator)))
    return Fail("backup destination must be outside state directory");

  // 3-4. The archive, in memory.
  bounded archive;
  {
    auto writer = archiveWriter::Open(archive);
    if (!writer) return Fail(writer.error());
    if (auto added = addFolder(*root, *writer); !added) return added;
    if (auto closed = writer->Close(); !closed) return closed;
  }

  // 5. Sealed; the plaintext is wiped.
  auto file = Seal(archive, password);
  if (!file) return Fail(file.error());

  // 6. A new file, never one that exists; removed again when it cannot be
  // completed.
  if (auto written = files::WriteNewFile(*target, std::string_view(reinterpret_cast<const char*>(file->data()),
                                                                   file->size()),
                                         files::Access::Secret);
      !written)
    return written;
  if (auto synced = files::SyncDir(std::string(files::DirName(*target))); !synced) {
    (void)files::RemoveFile(*target);
    return synced;
  }
  return {};
}

Result<backupEntries> Read(const std::string& path, std::string_view password) {
  if (!PasswordOK(password)) return Fail("invalid backup password length");
  // 2-3. A file longer than any backup is refused unread.
  std::error_code ec;
  const auto size = fs::file_size(fs::path(std::u8string(path.begin(), path.end())), ec);
  if (!ec && size > kMaxFileSize) return Fail("invalid backup format");
  auto file = files::ReadFileLimited(path, kMaxFileSize);
  if (!file) return Fail(file.error());
  // 4. The plaintext archive lives in a buffer that wipes itself.
  bounded archive;
  if (auto opened = Open(AsBytes(*file), password, archive); !opened) return Fail(opened.error());
  // 5-8.
  return ReadArchive(archive.Content());
}

Result<void> Restore(const backupEntries& entries, const std::string& destination, const protectFolder& protect) {
  // 1. Only a new folder: a restore never mixes with what is there.
  auto absent = files::NotExists(destination);
  if (!absent || !*absent) return Fail("restore destination already exists");
  // 2. Created alone (an existing one at this moment is refused just the
  // same), for the owner only, then protected.
  std::error_code ec;
  const fs::path dir(std::u8string(destination.begin(), destination.end()));
  if (!fs::create_directory(dir, ec)) {
    if (!ec) return Fail("restore destination already exists");
    return Fail("mkdir " + destination + ": " + ec.message());
  }
  auto done = [&]() -> Result<void> {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return Fail("chmod " + destination + ": " + ec.message());
    if (auto p = protect(destination); !p) return p;
    // 3. The files.
    return fill(entries, destination);
  }();
  if (!done) {
    // Half a state folder would hold some of the room's secrets and could be
    // mistaken for a whole one: it goes.
    fs::remove_all(dir, ec);
    return done;
  }
  return {};
}

}  // namespace vinu::home::snapshots
