// The file primitives on Windows: UTF-16 paths, handles, access lists,
// MoveFileExW and FlushFileBuffers.
//
// Two differences from POSIX shape this file. A rename over an existing file
// fails, so a replacement is MoveFileExW with MOVEFILE_REPLACE_EXISTING, and
// MOVEFILE_WRITE_THROUGH makes the move itself durable before it returns; a
// folder cannot be opened and flushed by an ordinary process, so syncing a
// folder only checks that it is there.
//
// Owner-only access is a protected access list that grants the current user
// and the system itself (LocalSystem, which like root on POSIX reads
// everything anyway) and nobody else. Public adds read access for the
// machine's users. Reading access back, a list that grants nobody but those
// two is Secret, whatever else it carries (wine, for one, keeps only what the
// POSIX mode bits can say).
#include <windows.h>
// After windows.h, which they rely on.
#include <aclapi.h>

#include <algorithm>
#include <memory>

#include "core/files_platform.h"
#include "core/windows_text.h"

namespace vinu::files::platform {
namespace {

Error winError(std::string_view what, const std::string& path, DWORD err) {
  return Error(std::string(what) + " " + path + ": " + windows::ErrorText(err));
}

HANDLE handle(Native file) { return reinterpret_cast<HANDLE>(file); }

bool isMissing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

EntryKind kindOf(DWORD attributes) {
  // Symbolic links and junctions alike are reparse points: never followed.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Symlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
  return EntryKind::File;
}

// The security identifier of the user this process runs as.
struct currentUser {
  std::unique_ptr<char[]> buffer;
  PSID sid = nullptr;
};
Result<currentUser> userOfProcess() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return Fail(winError("open", "process token", ::GetLastError()));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  currentUser user;
  user.buffer = std::make_unique<char[]>(size);
  const bool ok = ::GetTokenInformation(token, TokenUser, user.buffer.get(), size, &size);
  const DWORD err = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return Fail(winError("read", "process token", err));
  user.sid = reinterpret_cast<TOKEN_USER*>(user.buffer.get())->User.Sid;
  return user;
}

// A well-known security identifier (LocalSystem, the Users group).
struct wellKnownSid {
  alignas(SID) unsigned char bytes[SECURITY_MAX_SID_SIZE];
  PSID get() { return bytes; }
};
Result<wellKnownSid> makeWellKnownSid(WELL_KNOWN_SID_TYPE type) {
  wellKnownSid sid{};
  DWORD size = sizeof sid.bytes;
  if (!::CreateWellKnownSid(type, nullptr, sid.get(), &size))
    return Fail(winError("build", "security identifier", ::GetLastError()));
  return sid;
}

EXPLICIT_ACCESS_W grant(PSID sid, DWORD rights) {
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = rights;
  entry.grfAccessMode = SET_ACCESS;
  // Inherited by what is created in a folder that carries it.
  entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  return entry;
}

struct localFree {
  void operator()(void* p) const { ::LocalFree(p); }
};
struct accessList {
  currentUser user;
  std::unique_ptr<ACL, localFree> acl;
};
Result<accessList> makeAccessList(Access access) {
  auto user = userOfProcess();
  auto system = makeWellKnownSid(WinLocalSystemSid);
  auto users = makeWellKnownSid(WinBuiltinUsersSid);
  if (!user) return Fail(user.error());
  if (!system) return Fail(system.error());
  if (!users) return Fail(users.error());
  accessList list;
  list.user = std::move(*user);
  EXPLICIT_ACCESS_W entries[] = {grant(list.user.sid, GENERIC_ALL), grant(system->get(), GENERIC_ALL),
                                 grant(users->get(), GENERIC_READ | GENERIC_EXECUTE)};
  const ULONG count = access == Access::Secret ? 2 : 3;
  PACL acl = nullptr;
  if (DWORD err = ::SetEntriesInAclW(count, entries, nullptr, &acl); err != ERROR_SUCCESS)
    return Fail(winError("build", "access list", err));
  list.acl.reset(acl);
  return list;
}

// Security attributes for creating something owner-only (protected: nothing
// is inherited from the parent folder).
struct ownerOnlyAttributes {
  accessList list;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
};
Result<std::unique_ptr<ownerOnlyAttributes>> makeOwnerOnlyAttributes() {
  auto list = makeAccessList(Access::Secret);
  if (!list) return Fail(list.error());
  auto out = std::make_unique<ownerOnlyAttributes>();
  out->list = std::move(*list);
  if (!::InitializeSecurityDescriptor(&out->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&out->descriptor, TRUE, out->list.acl.get(), FALSE) ||
      !::SetSecurityDescriptorControl(&out->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return Fail(winError("build", "security descriptor", ::GetLastError()));
  out->attributes = {sizeof(SECURITY_ATTRIBUTES), &out->descriptor, FALSE};
  return out;
}

}  // namespace

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

Result<Native> CreateNew(const std::string& path, Access access) {
  std::unique_ptr<ownerOnlyAttributes> secret;
  if (access == Access::Secret) {
    auto made = makeOwnerOnlyAttributes();
    if (!made) return Fail(made.error());
    secret = std::move(*made);
  }
  // CREATE_NEW fails on any existing name, a link (even a dangling one) included.
  HANDLE h = ::CreateFileW(windows::Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           secret ? &secret->attributes : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError("create", path, ::GetLastError()));
  return reinterpret_cast<Native>(h);
}

Result<void> WriteAll(Native file, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle(file), data.data(), chunk, &written, nullptr))
      return Fail(winError("write", path, ::GetLastError()));
    data.remove_prefix(written);
  }
  return {};
}

void StartWriteback(Native) {
  // Windows has no call to start writeback without waiting for it.
}

Result<void> SyncAndClose(Native file, const std::string& path) {
  if (!::FlushFileBuffers(handle(file))) {
    Error e = winError("sync", path, ::GetLastError());
    ::CloseHandle(handle(file));
    return Fail(std::move(e));
  }
  if (!::CloseHandle(handle(file))) return Fail(winError("close", path, ::GetLastError()));
  return {};
}

void Close(Native file) { ::CloseHandle(handle(file)); }

Result<void> Replace(const std::string& from, const std::string& to) {
  // The moved file keeps its own access list (ReplaceFileW would carry over
  // the old target's, which must not decide who reads a secret).
  const std::wstring target = windows::Wide(to);
  if (!::MoveFileExW(windows::Wide(from).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    // Windows calls a folder in the way "access denied"; say what it is.
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return Fail("rename " + from + ": Is a directory");
    return Fail(winError("rename", from, err));
  }
  return {};
}

Result<void> SyncFolder(const std::string& dir) {
  const DWORD attributes = ::GetFileAttributesW(windows::Wide(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(winError("open", dir, ::GetLastError()));
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail("open " + dir + ": not a directory");
  return {};
}

Result<void> SyncTree(const std::string& dir) {
  auto entries = ReadDir(dir);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    const std::string path = dir + "\\" + e.name;
    if (e.kind == EntryKind::Directory) {
      if (auto inner = SyncTree(path); !inner) return inner;
      continue;
    }
    if (e.kind != EntryKind::File) continue;
    HANDLE h = ::CreateFileW(windows::Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(winError("open", path, ::GetLastError()));
    const bool flushed = ::FlushFileBuffers(h) != 0;
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (!flushed) return Fail(winError("sync", path, err));
  }
  return {};
}

Result<void> Remove(const std::string& path) {
  if (!::DeleteFileW(windows::Wide(path).c_str())) {
    const DWORD err = ::GetLastError();
    if (!isMissing(err)) return Fail(winError("remove", path, err));
  }
  return {};
}

Result<std::optional<EntryKind>> KindOf(const std::string& path, bool followLinks) {
  const std::wstring wide = windows::Wide(path);
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (isMissing(err)) return std::optional<EntryKind>();
    return Fail(winError("stat", path, err));
  }
  if (followLinks && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // Opening without FILE_FLAG_OPEN_REPARSE_POINT reaches the target.
    HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      if (isMissing(err)) return std::optional<EntryKind>();
      return Fail(winError("stat", path, err));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info);
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (!ok) return Fail(winError("stat", path, err));
    attributes = info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
  }
  return std::optional<EntryKind>(kindOf(attributes));
}

Result<void> MakeDir(const std::string& path, Access access) {
  std::unique_ptr<ownerOnlyAttributes> secret;
  if (access == Access::Secret) {
    auto made = makeOwnerOnlyAttributes();
    if (!made) return Fail(made.error());
    secret = std::move(*made);
  }
  if (::CreateDirectoryW(windows::Wide(path).c_str(), secret ? &secret->attributes : nullptr)) return {};
  const DWORD err = ::GetLastError();
  if (err != ERROR_ALREADY_EXISTS) return Fail(winError("mkdir", path, err));
  return SetAccess(path, access, true);
}

Result<void> SetAccess(const std::string& path, Access access, bool) {
  std::wstring wide = windows::Wide(path);
  auto list = makeAccessList(access);
  if (!list) return Fail(list.error());
  // Secret: protected, nothing comes in from the parent folder. Public: what
  // the parent passes on applies again, beside the list's own entries.
  const SECURITY_INFORMATION protection =
      access == Access::Secret ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
  const DWORD err = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection,
                                            nullptr, nullptr, list->acl.get(), nullptr);
  if (err != ERROR_SUCCESS) return Fail(winError("set access of", path, err));
  return {};
}

Result<Access> AccessOf(const std::string& path) {
  auto user = userOfProcess();
  auto system = makeWellKnownSid(WinLocalSystemSid);
  if (!user) return Fail(user.error());
  if (!system) return Fail(system.error());
  std::wstring wide = windows::Wide(path);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD err = ::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                      nullptr, &descriptor);
  if (err != ERROR_SUCCESS) return Fail(winError("read access of", path, err));
  std::unique_ptr<void, localFree> freeAtEnd(descriptor);
  // No list at all grants everyone everything.
  if (dacl == nullptr) return Access::Public;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return Fail(winError("read access of", path, ::GetLastError()));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    const PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
    if (!::EqualSid(sid, user->sid) && !::EqualSid(sid, system->get())) return Access::Public;
  }
  return Access::Secret;
}

Result<std::string> ReadLimited(const std::string& path, std::size_t maxBytes) {
  // Every sharing mode: a reader must never keep a writer from replacing the file.
  HANDLE h = ::CreateFileW(windows::Wide(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError("open", path, ::GetLastError()));
  std::unique_ptr<void, decltype(&::CloseHandle)> closeAtEnd(h, &::CloseHandle);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return Fail(winError("stat", path, ::GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Fail("read " + path + ": is a directory");
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > maxBytes) return Fail("file too large");
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) return Fail(winError("read", path, ::GetLastError()));
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (out.size() + n > maxBytes) return Fail("file too large");
    out.append(buf, n);
  }
  return out;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  std::wstring pattern = windows::Wide(dir);
  if (!pattern.empty() && pattern.back() != L'/' && pattern.back() != L'\\') pattern.push_back(L'\\');
  pattern.push_back(L'*');
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return Fail(winError("open", dir, ::GetLastError()));
  std::vector<DirEntry> entries;
  do {
    std::string name = windows::Narrow(data.cFileName);
    if (name == "." || name == "..") continue;
    const EntryKind kind = kindOf(data.dwFileAttributes);
    const std::uint64_t size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    entries.push_back({.name = std::move(name), .kind = kind, .size = kind == EntryKind::File ? size : 0});
  } while (::FindNextFileW(find, &data));
  const DWORD err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return Fail(winError("read", dir, err));
  return entries;
}

}  // namespace vinu::files::platform
