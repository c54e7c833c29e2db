// Encrypted backups of an installation's state folder: Create packs every
// plain file below it into one password-protected file, Read opens and checks
// such a file, Restore writes its files into a new folder. The installation
// rules (it must be stopped, where the configuration must be) are the
// supervisor's; see home/snapshot_operations.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "home/snapshots/backup_entries.h"

namespace vinu::home::snapshots {

// The absolute, normalised form of a path, without a trailing separator:
// the form in which backup paths are compared.
Result<std::string> AbsolutePath(const std::string& path);

// Passwords are taken as they are, 12 to 1024 bytes.
bool PasswordOK(std::string_view password);

// Writes a new backup file of the folder; nothing is left at output when it
// fails.
Result<void> Create(const std::string& dataDirectory, const std::string& output, std::string_view password);

// Decrypts and checks a backup: every entry a plain file with a safe name,
// home.json and room.env among them.
Result<backupEntries> Read(const std::string& path, std::string_view password);

// Writes the entries into destination, which must not exist yet and is
// created (its parent must exist), handed to protect, then filled. A failure
// removes the destination again.
using protectFolder = std::function<Result<void>(const std::string&)>;
Result<void> Restore(const backupEntries& entries, const std::string& destination, const protectFolder& protect);

}  // namespace vinu::home::snapshots
