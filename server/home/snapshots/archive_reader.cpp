#include "home/snapshots/archive_reader.h"

#include <zip.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/crypto.h"

namespace vinu::home::snapshots {
namespace {

constexpr std::string_view kUnsafeEntry = "unsafe backup entry";

std::uint32_t le16(ByteView b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t le32(ByteView b, std::size_t at) {
  return le16(b, at) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}
std::uint64_t le64(ByteView b, std::size_t at) {
  return le32(b, at) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

// The entry names exactly as the central directory holds them. libzip hands
// names out as C strings (a NUL inside a name is lost on the way), so the
// names that are judged are read here; the entries' data comes from libzip,
// which has already checked this same directory. nullopt when the directory
// cannot be walked.
std::optional<std::vector<std::string>> centralDirectoryNames(ByteView zip) {
  constexpr std::size_t kEnd = 22, kEnd64Locator = 20, kEnd64 = 56, kEntry = 46;
  if (zip.size() < kEnd) return std::nullopt;
  // The end record: the last signature whose comment reaches the file's end.
  std::size_t end = zip.size() - kEnd;
  const std::size_t lowest = zip.size() > kEnd + 0xFFFF ? zip.size() - kEnd - 0xFFFF : 0;
  for (;; --end) {
    if (le32(zip, end) == 0x06054b50 && end + kEnd + le16(zip, end + 20) == zip.size()) break;
    if (end == lowest) return std::nullopt;
  }
  std::uint64_t count = le16(zip, end + 10);
  std::uint64_t offset = le32(zip, end + 16);
  if (count == 0xFFFF || offset == 0xFFFFFFFF) {
    if (end < kEnd64Locator || le32(zip, end - kEnd64Locator) != 0x07064b50) return std::nullopt;
    const std::uint64_t at = le64(zip, end - kEnd64Locator + 8);
    if (at > zip.size() - kEnd64 || le32(zip, at) != 0x06064b50) return std::nullopt;
    count = le64(zip, at + 32);
    offset = le64(zip, at + 48);
  }
  if (count > kMaxEntries + 1) return std::nullopt;
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (offset > zip.size() || zip.size() - offset < kEntry || le32(zip, offset) != 0x02014b50) return std::nullopt;
    const std::size_t nameLength = le16(zip, offset + 28);
    const std::size_t rest = nameLength + le16(zip, offset + 30) + le16(zip, offset + 32);
    if (zip.size() - offset - kEntry < rest) return std::nullopt;
    names.emplace_back(reinterpret_cast<const char*>(zip.data() + offset + kEntry), nameLength);
    offset += kEntry + rest;
  }
  return names;
}

// Directories, links, devices, pipes and sockets, as the entry's attributes
// describe it: the file type in the upper half of Unix attributes, the
// directory bit of MS-DOS ones.
bool plainFile(zip_t* za, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &system, &attributes) != 0) return false;
  if ((attributes & 0x10) != 0) return false;  // MS-DOS directory
  if (system == ZIP_OPSYS_UNIX) {
    const zip_uint32_t type = (attributes >> 16) & 0170000;
    return type == 0 || type == 0100000;
  }
  return true;
}

Error zipError(zip_error_t* e) { return Error(std::string("zip: ") + zip_error_strerror(e)); }

struct archiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct fileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Reads one entry, adding what it yields to total.
Result<std::string> readEntry(zip_t* za, zip_uint64_t index, std::size_t& total) {
  zip_stat_t st;
  zip_stat_init(&st);
  std::string contents;
  if (zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
    contents.reserve(static_cast<std::size_t>(std::min<zip_uint64_t>(st.size, kMaxFileBytes - total + 1)));
  std::unique_ptr<zip_file_t, fileCloser> f(zip_fopen_index(za, index, 0));
  if (!f) return Fail(zipError(zip_get_error(za)));
  std::array<char, 16384> chunk;
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), chunk.data(), chunk.size());
    if (n < 0) {
      Error e = zipError(zip_file_get_error(f.get()));
      crypto::SecureWipe(contents);
      crypto::SecureWipe(chunk.data(), chunk.size());
      return Fail(e);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > kMaxFileBytes) {
      crypto::SecureWipe(contents);
      crypto::SecureWipe(chunk.data(), chunk.size());
      return Fail("backup expands beyond limit");
    }
    AppendSecret(contents, chunk.data(), static_cast<std::size_t>(n));
  }
  crypto::SecureWipe(chunk.data(), chunk.size());
  return contents;
}

}  // namespace

bool SafeEntryName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '\\' || c == ':') return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view element = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<backupEntries> ReadArchive(ByteView archive) {
  zip_error_t error;
  zip_error_init(&error);
  struct errorFini {
    zip_error_t* e;
    ~errorFini() { zip_error_fini(e); }
  } finiAtEnd{&error};

  // 5. The archive, read in place.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) return Fail(zipError(&error));
  std::unique_ptr<zip_t, archiveCloser> za(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!za) {
    zip_source_free(source);
    // libzip's consistency check refuses a name that occurs twice.
    if (zip_error_code_zip(&error) == ZIP_ER_EXISTS) return Fail(std::string(kUnsafeEntry));
    return Fail(zipError(&error));
  }
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return Fail(zipError(zip_get_error(za.get())));
  if (static_cast<std::uint64_t>(count) > kMaxEntries) return Fail("too many backup entries");
  std::vector<std::string> names;
  if (count > 0) {
    auto listed = centralDirectoryNames(archive);
    if (!listed || listed->size() != static_cast<std::size_t>(count)) return Fail(std::string(kUnsafeEntry));
    names = std::move(*listed);
  }

  // 6-7. Each entry in archive order.
  backupEntries out;
  std::set<std::string_view> seen;
  std::size_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const std::string& name = names[i];
    if (!SafeEntryName(name) || !plainFile(za.get(), i) || !seen.insert(name).second)
      return Fail(std::string(kUnsafeEntry));
    auto contents = readEntry(za.get(), i, total);
    if (!contents) return Fail(contents.error());
    out.files.emplace(name, std::move(*contents));
  }
  // 8. An installation's state has at least its configuration and secrets.
  if (!out.files.contains("home.json") || !out.files.contains("room.env"))
    return Fail("backup has no installation state");
  return out;
}

}  // namespace vinu::home::snapshots
