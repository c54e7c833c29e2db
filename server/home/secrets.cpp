#include "home/secrets.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/text.h"

namespace vinu::home {
namespace {

constexpr std::string_view kCallAccessLabel = "VINU call access v1";

const std::string kEmpty;

struct fileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Splits the file into lines as it reads, so that a long file costs no more
// memory than its keys and one line. The line end is not part of a line.
class lineReader {
 public:
  explicit lineReader(std::FILE* f) : f_(f) {}
  ~lineReader() { crypto::SecureWipe(buffer_); }

  // Next line into out; false at the end. A line longer than the limit, or a
  // read failure, is an error.
  Result<bool> next(std::string& out) {
    for (;;) {
      if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        if (nl + 1 - start_ > kMaxRoomEnvLine) return Fail("room.env line too long");
        out.assign(buffer_, start_, nl - start_);
        start_ = scanned_ = nl + 1;
        return true;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() - start_ > kMaxRoomEnvLine) return Fail("room.env line too long");
      if (eof_) {
        if (start_ == buffer_.size()) return false;
        out.assign(buffer_, start_);
        start_ = scanned_ = buffer_.size();
        return true;
      }
      // Lines already handed out go before the next chunk comes in, once per
      // chunk rather than once per line.
      crypto::SecureWipe(buffer_.data(), start_);
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      char chunk[16384];
      const std::size_t n = std::fread(chunk, 1, sizeof chunk, f_);
      if (n < sizeof chunk) {
        if (std::ferror(f_)) return Fail("read room.env: input/output error");
        eof_ = true;
      }
      buffer_.append(chunk, n);
      crypto::SecureWipe(chunk, n);
    }
  }

 private:
  std::FILE* f_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in buffer_
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line end
  bool eof_ = false;
};

Result<roomSecrets> readLines(const std::string& path) {
  std::unique_ptr<std::FILE, fileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return Fail("open " + path + ": " + std::string(std::strerror(errno)));
  lineReader reader(f.get());
  roomSecrets secrets;
  std::string raw;
  for (;;) {
    auto more = reader.next(raw);
    if (!more) {
      crypto::SecureWipe(raw);
      return Fail(more.error());
    }
    if (!*more) break;
    const std::string_view line = text::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      crypto::SecureWipe(raw);
      return Fail("invalid private room.env");
    }
    const std::string_view key = line.substr(0, eq);
    auto [it, fresh] = secrets.values.try_emplace(std::string(key));
    // A key first given empty may be filled in later; one with a value may not
    // be given again, since which copy the backends saw would be a guess.
    if (!fresh && !it->second.empty()) {
      crypto::SecureWipe(raw);
      return Fail("invalid private room.env");
    }
    crypto::SecureWipe(it->second);
    it->second.assign(line.substr(eq + 1));
  }
  crypto::SecureWipe(raw);
  return secrets;
}

// Standard base64 of exactly n bytes.
bool isKey(const std::string& text, std::size_t n) {
  auto bytes = Base64Decode(text);
  const bool ok = bytes && bytes->size() == n;
  if (bytes) crypto::SecureWipe(*bytes);
  return ok;
}

}  // namespace

roomSecrets::~roomSecrets() {
  for (auto& [key, value] : values) crypto::SecureWipe(value);
}

const std::string& roomSecrets::Get(std::string_view key) const {
  auto it = values.find(key);
  return it == values.end() ? kEmpty : it->second;
}

std::string CallAccessKeyB64(std::string_view inviteRootKey) {
  std::string input(kCallAccessLabel);
  input.append(inviteRootKey);
  auto digest = crypto::Sha256(input);
  crypto::SecureWipe(input);
  std::string out = Base64Encode(digest);
  crypto::SecureWipe(digest);
  return out;
}

Result<roomSecrets> readSecrets(const std::string& path) {
  // 1. Lines.
  auto read = readLines(path);
  if (!read) return read;
  const roomSecrets& s = *read;

  // 2-3. Signing keys, and the private key's public half.
  auto pub = Base64Decode(s.Get("ADMIN_PUBKEY_B64"));
  auto priv = Base64Decode(s.Get("ADMIN_PRIVKEY_B64"));
  auto wipe = [&] {
    if (priv) crypto::SecureWipe(*priv);
  };
  if (!pub || pub->size() != 32 || !priv || priv->size() != 64) {
    wipe();
    return Fail("invalid room signing keys");
  }
  const bool match = crypto::ConstantTimeEqual(ByteView(priv->data() + 32, 32), *pub);
  wipe();
  if (!match) return Fail("room signing keys do not match");

  // 4. Room hash.
  if (s.Get("ROOM_HASH") != crypto::Sha256Hex(*pub)) return Fail("room hash does not match signing key");

  // 5. Invite keys and the call access key.
  for (const char* key : {"INVITE_ROOT_KEY_B64", "INVITE_DH_PUBLIC_B64", "CALLS_ACCESS_KEY_B64"}) {
    if (!isKey(s.Get(key), 32)) return Fail(std::string("invalid ") + key);
  }

  // 6. The call access key must be the one the root key gives, or clients
  // (which derive it from their invitation) could never prove access.
  auto root = Base64Decode(s.Get("INVITE_ROOT_KEY_B64"));
  std::string derived = CallAccessKeyB64(std::string_view(reinterpret_cast<const char*>(root->data()), root->size()));
  crypto::SecureWipe(*root);
  const bool sameKey = crypto::ConstantTimeEqual(AsBytes(derived), AsBytes(s.Get("CALLS_ACCESS_KEY_B64")));
  crypto::SecureWipe(derived);
  if (!sameKey) return Fail("call capability does not match room root");

  // 7. Mode.
  if (s.Get("SERVER_MODE") != "LIGHT")
    return Fail("native prototype supports LIGHT only; HEAVY requires a separate storage implementation");
  return read;
}

}  // namespace vinu::home
