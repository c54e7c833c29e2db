// What files.cpp needs from the operating system, written once for POSIX
// (files_posix.cpp) and once for Windows (files_windows.cpp), so that the
// rules of atomic replacement, batches and walks stay in one place. Internal to
// the core; paths are UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/files.h"

namespace vinu::files::platform {

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using Native = std::intptr_t;

// Creates path for writing; fails when anything, a link included, is there.
Result<Native> CreateNew(const std::string& path, Access access);
Result<void> WriteAll(Native file, const std::string& path, std::string_view data);
// Asks the system to start writing the file back now (where it can), so that
// a later sync of several files finds their data on its way.
void StartWriteback(Native file);
// Flushes the file to stable storage and closes it; closes it also on failure.
Result<void> SyncAndClose(Native file, const std::string& path);
void Close(Native file);
// Puts from in place of to, replacing a file there.
Result<void> Replace(const std::string& from, const std::string& to);
// Makes the entries of a folder (a rename into it) durable.
Result<void> SyncFolder(const std::string& dir);
// Flushes to stable storage everything written below dir: one flush of the
// whole file system where the system has one (syncfs), else each file.
Result<void> SyncTree(const std::string& dir);
// Removes a file or link; nothing there is no error.
Result<void> Remove(const std::string& path);
inline void RemoveQuietly(const std::string& path) { (void)Remove(path); }

// The kind of what is at path, nullopt when nothing is; links are followed
// only when followLinks is set.
Result<std::optional<EntryKind>> KindOf(const std::string& path, bool followLinks);
// Creates one folder; an existing one is not an error.
Result<void> MakeDir(const std::string& path, Access access);
Result<void> SetAccess(const std::string& path, Access access, bool isFolder);
Result<Access> AccessOf(const std::string& path);

Result<std::string> ReadLimited(const std::string& path, std::size_t maxBytes);

struct DirEntry {
  std::string name;
  EntryKind kind;
  std::uint64_t size = 0;
};
// Every entry of the folder but "." and "..", in no particular order.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

bool IsSeparator(char c);

}  // namespace vinu::files::platform
