/*
 * Turns a command line into a room invitation. Run settles the mode, takes the keys from the
 * options or from GenerateRoomKeys, forms the discovery URL and builds the compact code, which a
 * JSON invitation replaces when a trust record is given. Everything up to that point can fail
 * without a line on the output stream; only then are the KEY=VALUE lines printed, and the join
 * page files come last. The random source is passed in, so the whole run can be repeated with
 * fixed keys.
 */
#include "tools/keygen/keygen.h"

#include <algorithm>
#include <array>
#include <ostream>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/options.h"
#include "core/text.h"
#include "tools/keygen/invite.h"
#include "tools/keygen/join_assets.h"
#include "tools/keygen/version.h"

namespace vinu::keygen {
namespace {

// A trust record is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxTrustFile = 1 << 20;

// The option set keeps pointers to these fields and fills them during Parse, so the record must
// outlive that call.
struct Options {
  std::string domain;
  std::string mode;
  std::string qr;
  std::string tlsTrust;
  bool emitJoin = false;
  std::string adminPub;
  std::string roomHash;
  std::string root;
  std::string dh;
};

void define(OptionSet& set, Options& o) {
  set.String("domain", &o.domain, "", "public host without scheme (JOIN_URL / discovery)");
  set.String("mode", &o.mode, "HEAVY", "LIGHT or HEAVY");
  set.String("qr", &o.qr, "", "write qr.png and invite.js into this directory");
  set.String("tls-trust", &o.tlsTrust, "", "public local TLS trust.json for a VINU3 invitation");
  set.Bool("emit-join", &o.emitJoin, false, "encode existing keys; do not generate a new room");
  set.String("admin-pub", &o.adminPub, "", "ADMIN_PUBKEY_B64 for -emit-join");
  set.String("room-hash", &o.roomHash, "", "ROOM_HASH for -emit-join");
  set.String("root", &o.root, "", "INVITE_ROOT_KEY_B64 for -emit-join");
  set.String("dh", &o.dh, "", "INVITE_DH_PUBLIC_B64 for -emit-join");
}

// "-domain" as the operator may write it ("host", "https://host/",
// "http://host") becomes "https://host"; a blank value means no discovery URL.
std::string discoveryUrlFromDomain(std::string_view domain) {
  std::string_view host = text::TrimSpace(domain);
  if (host.starts_with("https://")) host.remove_prefix(8);
  if (host.starts_with("http://")) host.remove_prefix(7);
  if (host.ends_with('/')) host.remove_suffix(1);
  return host.empty() ? std::string() : "https://" + std::string(host);
}

// The output is a KEY=VALUE file: a line break inside a printed value would
// end its line early and let the rest pass for a line of its own.
bool hasControlCharacter(std::string_view s) {
  // The cast matters where char is signed: bytes of 0x80 and up, as in UTF-8 names, would be
  // negative and count as below 0x20.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// GenerateRoomKeys returns this one value whatever error the source itself gave, and Run compares
// against it to tell a failed source from a failed key derivation.
const Error kRandomFailed("random source failed");

}  // namespace

RoomKeyTexts::~RoomKeyTexts() { crypto::SecureWipe(adminPriv); }

Result<RoomKeyTexts> GenerateRoomKeys(const RandomSource& random) {
  std::array<std::uint8_t, 32> seed{}, root{}, dhPrivate{};
  // Clears the raw secrets on the failure path as well as after use; a draw that fails may follow
  // others that already filled their buffers.
  auto wipe = [&] {
    crypto::SecureWipe(seed);
    crypto::SecureWipe(dhPrivate);
  };
  // Evaluated left to right and stopped at the first failure, so a source sees the draws as seed,
  // root key, X25519 private key. A fixed source depends on that order.
  if (!random(seed) || !random(root) || !random(dhPrivate)) {
    wipe();
    return Fail(kRandomFailed);
  }
  auto admin = crypto::ed25519::FromSeed(seed);
  auto dh = crypto::x25519::PublicFromPrivate(dhPrivate);
  // Done before the results are looked at, so the error returns below leave neither buffer filled.
  wipe();
  if (!admin) return Fail(admin.error());
  if (!dh) return Fail(dh.error());
  RoomKeyTexts keys;
  // The hash is taken over the 32 raw bytes of the key, not over its base64 text.
  keys.roomHash = crypto::Sha256Hex(admin->publicKey);
  keys.adminPub = Base64Encode(admin->publicKey);
  keys.adminPriv = Base64Encode(admin->privateKey);
  keys.root = Base64Encode(root);
  keys.dh = Base64Encode(*dh);
  crypto::SecureWipe(admin->privateKey);
  return keys;
}

Result<void> SystemRandom(std::span<std::uint8_t> out) { return crypto::TryFillRandom(out); }

int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err, const RandomSource& random) {
  // Looked at before the options are parsed, because define registers no version option and Parse
  // would refuse it.
  if (wantVersion(args)) {
    printVersion(out);
    return 0;
  }
  OptionSet set("vinu-keygen");
  Options o;
  define(set, o);
  auto parsed = set.Parse(args, err);
  // Covers both a request for help, which ends with 0, and a bad command line, which ends with 2.
  if (parsed.done()) return parsed.exitStatus;
  const std::string label = parsed.rest.empty() ? "vinu-room" : parsed.rest.front();
  auto fail = [&](std::string_view line) {
    err << line << "\n";
    return 1;
  };

  // 1. Server mode.
  const std::string mode = text::ToUpperAscii(text::TrimSpace(o.mode));
  // This upper-case text is also what SERVER_MODE prints, so " light" comes out as LIGHT.
  if (mode != "LIGHT" && mode != "HEAVY") return fail("mode must be LIGHT or HEAVY");

  // 2. Keys: given, or new.
  RoomKeyTexts keys;
  if (o.emitJoin) {
    keys.adminPub = text::TrimSpace(o.adminPub);
    keys.roomHash = text::TrimSpace(o.roomHash);
    keys.root = text::TrimSpace(o.root);
    keys.dh = text::TrimSpace(o.dh);
    // Tested after trimming, so an option holding only blanks counts as missing.
    if (keys.adminPub.empty() || keys.roomHash.empty() || keys.root.empty() || keys.dh.empty())
      return fail("-emit-join needs -admin-pub -room-hash -root -dh");
  } else {
    // Checked only for a new room, since -emit-join never prints the label, and before any random
    // bytes are drawn.
    if (hasControlCharacter(label)) return fail("room label must not contain control characters");
    auto generated = GenerateRoomKeys(random);
    if (!generated) {
      // A failing random source ends the run without a message.
      if (generated.error() == kRandomFailed) return 1;
      return fail(generated.error().text());
    }
    keys = std::move(*generated);
  }

  // 3. Discovery URL.
  const std::string discoveryUrl = discoveryUrlFromDomain(o.domain);
  // Needed with -emit-join too, because JOIN_URL is printed on both paths.
  if (hasControlCharacter(discoveryUrl)) return fail("domain must not contain control characters");

  // 4. The compact code, which also validates every value.
  auto compact = CompactFromTexts({.mode = o.mode,
                                   .roomHash = keys.roomHash,
                                   .adminPubkey = keys.adminPub,
                                   .rootKey = keys.root,
                                   .dhPublic = keys.dh,
                                   .discoveryUrl = discoveryUrl});
  if (!compact) return fail("compact: " + compact.error().text());
  // Built even when a trust record follows: the decoded keys in compact are what the JSON
  // invitation is made from.
  std::string code = EncodeCompact(*compact);

  // 5. With a trust record the JSON invitation replaces it. It carries the
  // discovery URL as formed in step 3, trailing slash and all.
  if (!o.tlsTrust.empty()) {
    auto record = files::ReadFileLimited(o.tlsTrust, kMaxTrustFile);
    if (!record) return fail(record.error().text());
    auto trust = ParseTrustRecord(*record);
    if (!trust) return fail(trust.error().text());
    // Using the decoded bytes instead of the operator's texts writes an upper-case room hash in
    // lower case.
    code = EncodeJsonInvite(compact->keys, discoveryUrl, *trust);
  }

  // 6. Output lines.
  if (!o.emitJoin) {
    out << "ROOM_ID=" << label << "\n"
        << "ROOM_HASH=" << keys.roomHash << "\n"
        << "ADMIN_PUBKEY_B64=" << keys.adminPub << "\n"
        << "ADMIN_PRIVKEY_B64=" << keys.adminPriv << "\n"
        << "INVITE_ROOT_KEY_B64=" << keys.root << "\n"
        << "INVITE_DH_PUBLIC_B64=" << keys.dh << "\n"
        << "SERVER_MODE=" << mode << "\n";
  }
  // The name stays INVITE_COMPACT even when the code is a VINU3 invitation.
  out << "INVITE_COMPACT=" << code << "\n";
  if (!discoveryUrl.empty()) {
    out << "JOIN_URL=" << JoinUrl(discoveryUrl, code) << "\n"
        << "JOIN_APP=" << JoinApp(code) << "\n";
  }
  // The lines go out before any file is tried, so newly made keys are not lost to the operator
  // when -qr fails.
  out.flush();

  // 7. Join page files.
  if (!text::TrimSpace(o.qr).empty()) {
    // The blank test uses a trimmed copy, but the folder name is passed on exactly as typed.
    if (auto written = writeJoinAssets(o.qr, code); !written) return fail("qr: " + written.error().text());
  }
  return 0;
}

}  // namespace vinu::keygen
