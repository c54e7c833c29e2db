// Reads a decrypted backup archive: every entry must name a plain file inside
// the state folder, at most once, and the whole must stay within the limits a
// backup can have been written with.
#pragma once

#include "core/bytes.h"
#include "core/error.h"
#include "home/snapshots/backup_entries.h"

namespace vinu::home::snapshots {

inline constexpr std::size_t kMaxEntries = 4096;
// Bytes the files of a backup may add up to.
inline constexpr std::size_t kMaxFileBytes = 268'435'456;  // 256 MiB

// Whether an entry name is a plain relative path: "/"-separated elements,
// none empty, "." or "..", and no backslash, colon or control character.
bool SafeEntryName(std::string_view name);

// The entries of the archive, or the first refusal.
Result<backupEntries> ReadArchive(ByteView archive);

}  // namespace vinu::home::snapshots
