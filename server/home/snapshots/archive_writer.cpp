/*
 * Builds a ZIP archive in a bounded memory buffer from files on disk, without a temporary file.
 * Open ties libzip to the buffer, Add merely registers a file, and Close does the work: libzip
 * then pulls each file through fileCallback, deflates it and pushes the result through
 * archiveCallback. A file that cannot be opened or has grown too large is therefore reported by
 * Close, not by Add. Both callbacks work on one heap-allocated state, whose address must stay the
 * same for as long as libzip holds the archive. The buffer is borrowed and must outlive the
 * writer.
 */
#include "home/snapshots/archive_writer.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>

#include "core/crypto.h"

namespace vinu::home::snapshots {

// What libzip's callbacks work on. The first failure of ours is kept with its
// own text, because libzip reports every failure of a source as a bare
// "write error" or "read error".
struct archiveWriter::state {
  struct fileSource {
    state* owner;
    std::string name;
    std::string path;
    std::size_t maxBytes;
    std::ifstream in;
    // Bytes delivered since the last open, compared with maxBytes.
    std::size_t read = 0;
    zip_error_t error{};
  };

  bounded* out;
  zip_error_t error{};
  std::optional<Error> failure;
  std::list<fileSource> files;  // stable addresses: libzip holds pointers
  zip_t* archive = nullptr;

  void failWith(Error e, zip_error_t* where, int zipCode) {
    // Later failures tend to follow from the first, so they do not replace it. The libzip code is
    // still set every time, because that is what makes libzip stop.
    if (!failure) failure = std::move(e);
    zip_error_set(where, zipCode, 0);
  }

  ~state() {
    // Discarding must come first: it releases the sources, and their callbacks still use the file
    // records and error objects that are finalized below. The pointer is null once Close has taken
    // the archive.
    if (archive != nullptr) zip_discard(archive);
    for (auto& f : files) zip_error_fini(&f.error);
    zip_error_fini(&error);
  }
};

namespace {

using state = archiveWriter::state;

// The archive itself: written into the bounded buffer, and readable back so
// that libzip may treat it as a file it created.
zip_int64_t archiveCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<state*>(userdata);
  bounded& out = *s->out;
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT: {
      // Nothing exists until the archive is written: libzip then starts a
      // new one rather than reading an old one.
      if (out.Size() == 0) {
        // libzip takes ZIP_ER_READ together with ENOENT to mean that the archive does not exist,
        // which ZIP_CREATE allows. Another error here would make opening fail.
        zip_error_set(&s->error, ZIP_ER_READ, ENOENT);
        return -1;
      }
      // Yields null and sets the error if libzip's buffer is too small for the structure.
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = out.Size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_BEGIN_WRITE:
      // Opening for reading just rewinds and keeps the content; beginning to write drops it first.
      if (cmd == ZIP_SOURCE_BEGIN_WRITE) out.Reset();
      if (auto moved = out.Seek(0); !moved) return -1;
      return 0;
    case ZIP_SOURCE_READ: {
      const auto content = out.Content();
      // Never reads past the content: at position 90 of 100 bytes, a request for 64 gets 10. The
      // next one gets 0, which tells libzip that the data has ended.
      const std::size_t n = std::min<std::size_t>(len, content.size() - out.Position());
      std::memcpy(data, content.data() + out.Position(), n);
      (void)out.Seek(out.Position() + n);
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_WRITE: {
      auto written = out.Write({static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)});
      if (!written) {
        // Keeps the buffer's own message for Close to return. A write is taken whole or fails; a
        // partial count is never reported.
        s->failWith(written.error(), &s->error, ZIP_ER_WRITE);
        return -1;
      }
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_SEEK_WRITE: {
      // Turns libzip's offset and origin into an absolute position and refuses one outside the
      // content. At position 100, a move of -20 from the current position gives 80. Reading and
      // writing share the buffer's one position.
      const zip_int64_t to = zip_source_seek_compute_offset(out.Position(), out.Size(), data, len, &s->error);
      if (to < 0 || !out.Seek(static_cast<std::size_t>(to))) return -1;
      return 0;
    }
    case ZIP_SOURCE_TELL:
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(out.Position());
    // libzip rolls back when writing the archive fails, so a failed Close leaves the buffer empty
    // and not holding half an archive.
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      out.Reset();
      return 0;
    // Nothing to do: the written bytes are already in place, and the state belongs to the
    // archiveWriter, so it must not be freed with the source.
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_FREE:
      return 0;
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// One state file, opened and read only while libzip compresses it. The file
// stream reads straight into libzip's buffer: it keeps no copy of its own.
zip_int64_t fileCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* f = static_cast<state::fileSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &f->error);
      if (st == nullptr) return -1;
      // The size is left unset too, so libzip does not rely on an earlier count and reads until
      // the callback returns 0.
      zip_stat_init(st);  // no modification time: none is recorded
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&f->error, data, len);
    case ZIP_SOURCE_OPEN: {
      // Turns off the stream's buffering. It has to come before open, since the standard library
      // may ignore it afterwards.
      f->in.rdbuf()->pubsetbuf(nullptr, 0);
      // Building the path from char8_t makes the name count as UTF-8 on every platform, whatever
      // the local code page.
      const std::u8string u8(f->path.begin(), f->path.end());
      f->in.open(std::filesystem::path(u8), std::ios::binary);
      if (!f->in) {
        f->owner->failWith(Error("open " + f->path + ": " + std::strerror(errno)), &f->error, ZIP_ER_OPEN);
        return -1;
      }
      // The source may be opened again, and each pass counts from zero.
      f->read = 0;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      f->in.read(static_cast<char*>(data), static_cast<std::streamsize>(len));
      // The last read is usually short and sets the stream's fail bit, so the count decides, not
      // the stream's state. Zero bytes without the bad bit is the normal end of the file.
      const auto n = static_cast<std::size_t>(f->in.gcount());
      if (n == 0 && f->in.bad()) {
        f->owner->failWith(Error("read " + f->path + ": " + std::strerror(errno)), &f->error, ZIP_ER_READ);
        return -1;
      }
      f->read += n;
      // A file that grew past what a backup may hold since it was counted.
      if (f->read > f->maxBytes) {
        f->owner->failWith(Error("backup exceeds file/size limit"), &f->error, ZIP_ER_READ);
        return -1;
      }
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      f->in.close();
      return 0;
    case ZIP_SOURCE_FREE:
      return 0;
    default:
      zip_error_set(&f->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// No time is recorded: every entry carries the earliest date a ZIP archive
// can spell, 1980-01-01 00:00.
constexpr zip_uint16_t kNoDate = (1 << 5) | 1;

Error zipError(std::string_view what, zip_error_t* e) { return Error(std::string(what) + ": " + zip_error_strerror(e)); }

}  // namespace

// The special members are defined here because unique_ptr needs the complete state type to destroy
// it. Moving a writer hands over the pointer and leaves the state where it is, so libzip's
// pointers into it stay valid. A moved-from writer has no state and must not be used.
archiveWriter::archiveWriter(std::unique_ptr<state> s) : state_(std::move(s)) {}
archiveWriter::archiveWriter(archiveWriter&&) noexcept = default;
archiveWriter& archiveWriter::operator=(archiveWriter&&) noexcept = default;
archiveWriter::~archiveWriter() = default;

Result<archiveWriter> archiveWriter::Open(bounded& out) {
  auto s = std::make_unique<state>();
  s->out = &out;
  zip_error_init(&s->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(archiveCallback, s.get(), &error);
  if (source == nullptr) {
    Error e = zipError("zip", &error);
    zip_error_fini(&error);
    return Fail(e);
  }
  s->archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (s->archive == nullptr) {
    // libzip takes over the source only if opening succeeds. It is freed here while the state its
    // callback receives still exists.
    zip_source_free(source);
    // The message is copied before the error is finalized, as its text may belong to that object.
    Error e = zipError("zip", &error);
    zip_error_fini(&error);
    return Fail(e);
  }
  zip_error_fini(&error);
  return archiveWriter(std::move(s));
}

// Must be called before Close. The file at path has to stay readable until then, and maxBytes
// limits this one file, not the sum of them.
Result<void> archiveWriter::Add(const std::string& name, const std::string& path, std::size_t maxBytes) {
  // The record is filled in place in the list, because its address is handed to libzip and used
  // until the archive is closed or discarded.
  auto& f = state_->files.emplace_back();
  f.owner = state_.get();
  f.name = name;
  f.path = path;
  f.maxBytes = maxBytes;
  zip_error_init(&f.error);
  zip_t* za = state_->archive;
  zip_source_t* source = zip_source_function(za, fileCallback, &f);
  if (source == nullptr) return Fail(zipError("zip", zip_get_error(za)));
  // On success the archive owns the source; on failure it must be freed here. A name that has
  // already been added is refused, since overwriting is not requested.
  const zip_int64_t index = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return Fail(zipError("zip " + name, zip_get_error(za)));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  // Both settings are stored for Close to apply. Compression level 0 selects libzip's default, not
  // an uncompressed entry.
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(za, i, 0, kNoDate, 0) != 0)
    return Fail(zipError("zip " + name, zip_get_error(za)));
  return {};
}

Result<void> archiveWriter::Close() {
  // Taking the pointer out first makes a second Close return an error and keeps the destructor
  // from discarding the same archive again.
  zip_t* za = std::exchange(state_->archive, nullptr);
  if (za == nullptr) return Fail("zip: archive already closed");
  if (zip_close(za) == 0) return {};
  // The error is read before the discard, which frees the archive that holds it. A failure
  // recorded by the callbacks wins over libzip's general text.
  Error e = state_->failure ? *state_->failure : zipError("zip", zip_get_error(za));
  // zip_close frees the archive only when it succeeds, so after a failure it still has to be
  // released.
  zip_discard(za);
  return Fail(e);
}

}  // namespace vinu::home::snapshots
