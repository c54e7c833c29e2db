// Writes the seed inputs that need real signatures, made with libsodium from
// fixed seeds and labels so that the output never changes:
//
// fuzz_ed25519_tables: raw inputs (a zero mode byte, then key, signature and
//   message) for the cases where Ed25519 verifiers are known to part ways:
//   honest signatures, and the same with one bit flipped in R, in S and in the
//   key; keys of small order and non-canonical keys under an honest
//   signature; S + L and S with its top bits set; mixed-order keys (a key plus
//   a point of order 8 or 4) with a signature that holds and one that does
//   not; R bent by a torsion point; R of small order. Plus crafted inputs (odd
//   mode byte) that steer the target's own generator.
// fuzz_directory_register: registration bodies signed by the target's room
//   keys, accepted and refused for each of the directory's reasons.
// fuzz_membership: steps of membership messages signed by the target's
//   administrator (and by others), replays and reconnects.
//
//   make_signed_seeds <corpus directory>   (writes into its target folders)
#include <sodium.h>

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes32 = std::array<unsigned char, 32>;
using Sig = std::array<unsigned char, 64>;

void need(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "make_signed_seeds: %s\n", what);
    std::exit(1);
  }
}

Bytes32 fromHex(const char* hex) {
  Bytes32 out{};
  need(sodium_hex2bin(out.data(), out.size(), hex, 64, nullptr, nullptr, nullptr) == 0, "hex");
  return out;
}

Bytes32 scalarOf(const std::string& label) {
  unsigned char wide[64];
  crypto_generichash(wide, sizeof wide, reinterpret_cast<const unsigned char*>(label.data()), label.size(), nullptr, 0);
  Bytes32 s;
  crypto_core_ed25519_scalar_reduce(s.data(), wide);
  return s;
}

Bytes32 mulBase(const Bytes32& s) {
  Bytes32 p;
  need(crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data()) == 0, "base multiple");
  return p;
}

Bytes32 add(const Bytes32& p, const Bytes32& q) {
  Bytes32 r;
  need(crypto_core_ed25519_add(r.data(), p.data(), q.data()) == 0, "point addition");
  return r;
}

Bytes32 challenge(const Bytes32& r, const Bytes32& a, const std::string& m) {
  unsigned char wide[64];
  crypto_hash_sha512_state hs;
  crypto_hash_sha512_init(&hs);
  crypto_hash_sha512_update(&hs, r.data(), 32);
  crypto_hash_sha512_update(&hs, a.data(), 32);
  crypto_hash_sha512_update(&hs, reinterpret_cast<const unsigned char*>(m.data()), m.size());
  crypto_hash_sha512_final(&hs, wide);
  Bytes32 k;
  crypto_core_ed25519_scalar_reduce(k.data(), wide);
  return k;
}

// (R, r + k·a) for the key field `key` with secret scalar a.
Sig craft(const Bytes32& a, const Bytes32& key, const Bytes32& r, const Bytes32& rField, const std::string& m) {
  const Bytes32 k = challenge(rField, key, m);
  Bytes32 ka, s;
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
  crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());
  Sig sig;
  std::memcpy(sig.data(), rField.data(), 32);
  std::memcpy(sig.data() + 32, s.data(), 32);
  return sig;
}

bool verifies(const Bytes32& key, const Sig& sig, const std::string& m) {
  return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                                     key.data()) == 0;
}

struct Writer {
  std::string dir;
  int accepted = 0, refused = 0;
  void raw(const std::string& name, const Bytes32& key, const Sig& sig, const std::string& m) {
    std::string bytes(1, '\0');
    bytes.append(reinterpret_cast<const char*>(key.data()), 32);
    bytes.append(reinterpret_cast<const char*>(sig.data()), 64);
    bytes += m;
    write(name, bytes);
    ++(verifies(key, sig, m) ? accepted : refused);
  }
  void write(const std::string& name, const std::string& bytes) {
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    need(f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fclose(f) == 0,
         path.c_str());
  }
};

void ed25519Seeds(Writer& out) {
  const Bytes32 order8 = fromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  const Bytes32 order4 = fromHex("0000000000000000000000000000000000000000000000000000000000000080");
  const Bytes32 L = fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

  // Honest signatures from fixed seeds, and single flipped bits.
  unsigned char pk[32], sk[64];
  Bytes32 seed{};
  seed.fill(0x42);
  crypto_sign_seed_keypair(pk, sk, seed.data());
  Bytes32 key;
  std::memcpy(key.data(), pk, 32);
  for (const std::string m : {std::string(), std::string("hello"), std::string(300, 'x')}) {
    Sig sig;
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk);
    const std::string n = std::to_string(m.size());
    out.raw("honest-" + n, key, sig, m);
    Sig flipR = sig, flipS = sig;
    flipR[5] ^= 0x10;
    flipS[40] ^= 0x01;
    out.raw("flip-r-" + n, key, flipR, m);
    out.raw("flip-s-" + n, key, flipS, m);
    Bytes32 bent = key;
    bent[9] ^= 0x04;
    out.raw("flip-key-" + n, bent, sig, m);
    out.raw("other-message-" + n, key, sig, m + "!");

    // S + L, and S with its top three bits set.
    Sig plusL = sig, topBits = sig;
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      carry += plusL[32 + i] + L[i];
      plusL[32 + i] = static_cast<unsigned char>(carry);
      carry >>= 8;
    }
    topBits[63] |= 0xe0;
    out.raw("s-plus-l-" + n, key, plusL, m);
    out.raw("s-top-bits-" + n, key, topBits, m);
  }

  // Small-order and non-canonical keys under an honest signature.
  Sig honest;
  crypto_sign_detached(honest.data(), nullptr, reinterpret_cast<const unsigned char*>("m"), 1, sk);
  const char* odd[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0100000000000000000000000000000000000000000000000000000000000080",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (std::size_t i = 0; i < std::size(odd); ++i) out.raw("odd-key-" + std::to_string(i), fromHex(odd[i]), honest, "m");
  // The identity as key with the zero signature "verifies" under verifiers that
  // skip the small-order check.
  Sig zero{};
  zero[0] = 1;
  out.raw("identity-key-trivial-sig", fromHex(odd[1]), zero, "any");

  // Mixed-order keys a·B + T: the signature r + k·a holds exactly when k·T
  // vanishes; keep the first message where it does and the first where not.
  const Bytes32 a = scalarOf("mixed key"), r = scalarOf("mixed nonce");
  for (const auto& [name, torsion] : {std::pair{"order8", order8}, std::pair{"order4", order4}}) {
    const Bytes32 mixed = add(mulBase(a), torsion);
    bool holds = false, fails = false;
    for (int n = 0; n < 200 && !(holds && fails); ++n) {
      const std::string m = "mixed " + std::to_string(n);
      const Sig sig = craft(a, mixed, r, mulBase(r), m);
      const bool ok = verifies(mixed, sig, m);
      if (ok && !holds) out.raw(std::string("mixed-key-") + name + "-holds", mixed, sig, m);
      if (!ok && !fails) out.raw(std::string("mixed-key-") + name + "-fails", mixed, sig, m);
      (ok ? holds : fails) = true;
    }
    need(holds && fails, "mixed-order cases");
    // R bent by the torsion point, under the honest key a·B.
    const Bytes32 honestKey = mulBase(a);
    const std::string m = std::string("bent R ") + name;
    out.raw(std::string("bent-r-") + name, honestKey, craft(a, honestKey, r, add(mulBase(r), torsion), m), m);
    // R of small order with S = k·a.
    Bytes32 zeroScalar{};
    out.raw(std::string("small-r-") + name, honestKey, craft(a, honestKey, zeroScalar, torsion, m), m);
  }

  // Crafted inputs: the target reads its choices with FuzzedDataProvider,
  // which takes integers from the end of the data and byte strings from the
  // front: so the seed text and the message come first, and the choices
  // (mode, seed length, key bend, R bend, tamper, flip position, odd key) last,
  // in reverse.
  const struct {
    const char* name;
    unsigned keyBend, rBend, tamper;
  } crafted[] = {{"crafted-honest", 0, 0, 0},    {"crafted-mixed-key", 2, 0, 0}, {"crafted-bent-r", 0, 2, 0},
                 {"crafted-both-bent", 2, 2, 0}, {"crafted-odd-key", 0, 0, 1},   {"crafted-s-plus-l", 0, 0, 2},
                 {"crafted-flip-sig", 0, 0, 3},  {"crafted-flip-key", 0, 0, 4},  {"crafted-small-r", 0, 0, 5}};
  for (const auto& c : crafted) {
    const std::string seedText = "seed";
    std::string bytes = seedText + "message for " + c.name;
    const unsigned char tail[] = {3, 0x17, 0x01, static_cast<unsigned char>(c.tamper),
                                  static_cast<unsigned char>(c.rBend), static_cast<unsigned char>(c.keyBend),
                                  static_cast<unsigned char>(seedText.size()), 1};
    bytes.append(reinterpret_cast<const char*>(tail), sizeof tail);
    out.write(c.name, bytes);
  }

  std::printf("fuzz_ed25519_tables: %d raw cases libsodium accepts, %d it refuses\n", out.accepted, out.refused);
}

// ---- Signed messages of the directory and the membership targets ----

struct KeyPair {
  unsigned char pk[32], sk[64];
  explicit KeyPair(unsigned char seedByte) {
    unsigned char seed[32];
    std::memset(seed, seedByte, sizeof seed);
    crypto_sign_seed_keypair(pk, sk, seed);
  }
};

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string signText(const KeyPair& k, const std::string& text) {
  unsigned char sig[64];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), k.sk);
  return base64(sig, 64);
}

std::string sha256Hex(const unsigned char* data, std::size_t n) {
  unsigned char digest[32];
  crypto_hash_sha256(digest, data, n);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, digest, 32);
  return hex;
}

constexpr long long kNow = 1800000000;

// The directory target's keys: rooms A and B and a stranger, from seeds of
// repeated bytes. A raw body is the body and one byte whose low bit is clear
// (read first, from the end).
void directorySeeds(Writer& out) {
  const KeyPair a(0xA1), b(0xB2), stranger(0xC3);
  const std::string hashA = sha256Hex(a.pk, 32), hashB = sha256Hex(b.pk, 32), hashStranger = sha256Hex(stranger.pk, 32);
  struct Body {
    std::string hash, endpoint;
    long long ts = kNow;
    std::string signature, adminKey, extra, after;
    std::string text() const {
      std::string j = "{\"room_hash\":\"" + hash + "\",\"endpoint\":\"" + endpoint + "\",\"timestamp\":" +
                      std::to_string(ts) + ",\"signature\":\"" + signature + "\"";
      if (!adminKey.empty()) j += ",\"admin_public_key\":\"" + adminKey + "\"";
      return j + extra + "}" + after + "\n";
    }
  };
  auto body = [&](const std::string& hash, const std::string& endpoint, long long ts, const KeyPair& signer,
                  const KeyPair* admin) {
    Body r{hash, endpoint, ts, signText(signer, hash + endpoint + std::to_string(ts)), admin ? base64(admin->pk, 32) : ""};
    return r;
  };
  out.write("new-room", body(hashB, "203.0.113.7:443", kNow, b, &b).text());
  out.write("new-room-ipv6-at-window-edge", body(hashB, "[2001:db8::7]:8443", kNow + 30, b, &b).text());
  out.write("known-room-moves", body(hashA, "room.example:443", kNow - 1, a, nullptr).text());
  out.write("known-room-with-its-key", body(hashA, "198.51.100.2:443", kNow, a, &a).text());
  out.write("known-room-other-key", body(hashA, "198.51.100.2:443", kNow, stranger, &stranger).text());
  out.write("stale", body(hashB, "203.0.113.7:443", kNow - 31, b, &b).text());
  out.write("unspecified-endpoint", body(hashB, "0.0.0.0:443", kNow, b, &b).text());
  out.write("multicast-endpoint", body(hashB, "[ff02::1]:443", kNow, b, &b).text());
  out.write("new-room-without-key", body(hashB, "203.0.113.7:443", kNow, b, nullptr).text());
  out.write("hash-of-another-key", body(hashStranger, "203.0.113.7:443", kNow, b, &b).text());
  Body flipped = body(hashB, "203.0.113.7:443", kNow, b, &b);
  flipped.signature[10] = flipped.signature[10] == 'A' ? 'B' : 'A';
  out.write("flipped-signature", flipped.text());
  Body upper = body(hashB, "203.0.113.7:443", kNow, b, &b);
  for (char& c : upper.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out.write("upper-case-hash", upper.text());
  Body lenient = body(hashB, "203.0.113.7:443", kNow, b, &b);
  lenient.extra = ",\"note\":[1,{\"x\":null}]";
  lenient.after = " trailing";
  out.write("unknown-member-and-trailing-text", lenient.text());
  out.write("timestamp-as-text",
            "{\"room_hash\":\"" + hashB + "\",\"endpoint\":\"203.0.113.7:443\",\"timestamp\":\"1800000000\"}\n");
  out.write("not-an-object", "[\"" + hashB + "\"]\n");
  std::printf("fuzz_directory_register: 15 bodies\n");
}

// Inputs read with FuzzedDataProvider: byte strings from the front (a string
// of ConsumeRandomLengthString ends at a backslash followed by another byte),
// integers from the back, last byte first.
struct ProviderInput {
  std::string front, back;  // back in the order the integers are read
  void string(const std::string& s) {
    for (char c : s) front += c == '\\' ? std::string("\\\\") : std::string(1, c);
    front += "\\;";
  }
  void integer(unsigned char b) { back.push_back(static_cast<char>(b)); }
  std::string bytes() const { return front + std::string(back.rbegin(), back.rend()); }
};

// The membership target: administrator A, members M and O, stranger X. Each
// step: the sender (0-3), the step kind (0 a raw frame, 1 a replay, 2 a
// reconnect), then what the kind needs.
void membershipSeeds(Writer& out) {
  const KeyPair keys[] = {KeyPair(0x11), KeyPair(0x22), KeyPair(0x33), KeyPair(0x44)};
  enum { A, M, O, X };
  auto keyText = [&](int who) { return base64(keys[who].pk, 32); };
  auto member = [&](const std::string& type, const std::string& target, long long ts, const std::string& nonce,
                    int signer, const std::string& field = "") {
    const std::string f = !field.empty() ? field : type == "COMMAND_REMOTE_WIPE" ? "target_pubkey" : "pubkey";
    return "{\"type\":\"" + type + "\",\"" + f + "\":\"" + target + "\",\"timestamp\":" + std::to_string(ts) +
           ",\"nonce\":\"" + nonce + "\",\"signature\":\"" + signText(keys[signer], type + target + std::to_string(ts) + nonce) +
           "\"}";
  };
  struct Steps {
    ProviderInput in;
    void frame(int sender, const std::string& raw) {
      in.integer(static_cast<unsigned char>(sender));
      in.integer(0);
      in.string(raw);
    }
    // With one frame in the history the replay reads no index.
    void replay(int sender) {
      in.integer(static_cast<unsigned char>(sender));
      in.integer(1);
    }
    void reconnect(int sender) {
      in.integer(static_cast<unsigned char>(sender));
      in.integer(2);
    }
  };
  {
    Steps s;
    s.frame(A, member("MEMBER_JOIN", keyText(X), kNow, "j1", A));
    s.reconnect(X);
    s.frame(X, "{\"type\":\"PEER_HELLO\",\"pubkey\":\"" + keyText(X) + "\"}");
    out.write("join-then-connect", s.in.bytes());
  }
  {
    Steps s;
    s.frame(A, member("MEMBER_REVOKE", keyText(M), kNow - 30, "r1", A));
    s.reconnect(M);
    s.frame(A, member("MEMBER_JOIN", keyText(M), kNow + 30, "j1", A));
    s.reconnect(M);
    out.write("revoke-then-rejoin", s.in.bytes());
  }
  {
    Steps s;
    s.frame(A, member("COMMAND_REMOTE_WIPE", keyText(O), kNow, "w1", A));
    s.reconnect(O);
    s.replay(A);
    out.write("wipe-and-replay", s.in.bytes());
  }
  {
    Steps s;
    s.frame(M, member("MEMBER_JOIN", keyText(X), kNow, "j1", A));
    s.reconnect(M);
    s.frame(O, member("MEMBER_REVOKE", keyText(M), kNow, "r1", O));
    out.write("members-send-membership-messages", s.in.bytes());
  }
  {
    Steps s;
    s.frame(O, member("COMMAND_REMOTE_WIPE", keyText(A), kNow, "w2", O));
    s.frame(A, member("COMMAND_REMOTE_WIPE", keyText(M), kNow, "w2", A));
    out.write("wipe-nonce-used-by-member", s.in.bytes());
  }
  {
    Steps s;
    s.frame(A, member("MEMBER_JOIN", keyText(X), kNow - 31, "j1", A));
    s.frame(A, member("MEMBER_REVOKE", keyText(M), kNow, "", A));
    s.frame(A, member("MEMBER_REVOKE", keyText(M), kNow, "r2", A, "target_pubkey"));
    s.frame(A, member("MEMBER_JOIN", "AAAA", kNow, "j3", A));
    s.frame(A, member("MEMBER_JOIN", keyText(X), kNow, "j4", M));
    out.write("refused-by-the-administrators-rules", s.in.bytes());
  }
  {
    Steps s;
    s.frame(A, member("MEMBER_REVOKE", keyText(A), kNow, "self", A));
    s.reconnect(A);
    out.write("administrator-revokes-itself", s.in.bytes());
  }
  {
    Steps s;
    s.frame(M, "{\"type\":\"SYNC_REQUEST\",\"requester_pubkey\":\"" + keyText(M) + "\",\"room_hash\":\"ab\"}");
    s.frame(O, "{\"type\":\"ACK_DELIVERED\",\"id\":1}");
    s.frame(A, "{\"type\":\"MEMBER_JOIN\",\"pubkey\":7}");
    out.write("other-frames", s.in.bytes());
  }
  std::printf("fuzz_membership: 8 step lists\n");
}

}  // namespace

// room.env files of one fixed room: a valid one and near misses.
void roomEnvSeeds(Writer& out) {
  unsigned char seed[32], pub[32], priv[64], root[32], dh[32];
  for (int i = 0; i < 32; ++i) {
    seed[i] = static_cast<unsigned char>(i);
    root[i] = static_cast<unsigned char>(0x40 + i);
    dh[i] = static_cast<unsigned char>(0x80 + i);
  }
  need(crypto_sign_seed_keypair(pub, priv, seed) == 0, "room key");
  unsigned char hash[32], call[32];
  crypto_hash_sha256(hash, pub, 32);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, hash, 32);
  const std::string label = "VINU call access v1";
  std::string callInput = label + std::string(reinterpret_cast<const char*>(root), 32);
  crypto_hash_sha256(call, reinterpret_cast<const unsigned char*>(callInput.data()), callInput.size());
  unsigned char otherPub[32], otherPriv[64], otherSeed[32] = {9};
  need(crypto_sign_seed_keypair(otherPub, otherPriv, otherSeed) == 0, "other key");

  struct line {
    std::string key, value;
  };
  const std::vector<line> good = {
      {"ROOM_ID", "fuzz-room"},
      {"ROOM_HASH", hex},
      {"ADMIN_PUBKEY_B64", base64(pub, 32)},
      {"ADMIN_PRIVKEY_B64", base64(priv, 64)},
      {"INVITE_ROOT_KEY_B64", base64(root, 32)},
      {"INVITE_DH_PUBLIC_B64", base64(dh, 32)},
      {"SERVER_MODE", "LIGHT"},
      {"CALLS_ACCESS_KEY_B64", base64(call, 32)},
      {"CALLS_TURN_SECRET", std::string(43, 't')},
  };
  auto render = [&](const std::vector<line>& lines, const std::string& end) {
    std::string text;
    for (const auto& l : lines) text += l.key + "=" + l.value + end;
    return text;
  };
  auto with = [&](const std::string& key, const std::string& value) {
    auto lines = good;
    for (auto& l : lines)
      if (l.key == key) l.value = value;
    return render(lines, "\n");
  };
  out.write("valid", render(good, "\n"));
  out.write("crlf-comments-blank", "# room\r\n\r\n" + render(good, "\r\n") + "  # end  \r\n");
  out.write("empty-then-filled", "ROOM_ID=\n" + render(good, "\n"));
  out.write("repeated-key", render(good, "\n") + "SERVER_MODE=LIGHT\n");
  out.write("line-without-equals", render(good, "\n") + "NOT A LINE\n");
  out.write("heavy", with("SERVER_MODE", "HEAVY"));
  out.write("keys-of-two-rooms", with("ADMIN_PRIVKEY_B64", base64(otherPriv, 64)));
  out.write("call-key-of-zero-root", with("CALLS_ACCESS_KEY_B64", base64(dh, 32)));
  out.write("upper-case-hash", with("ROOM_HASH", std::string(hex, 64).replace(0, 1, "F")));
  out.write("nul-in-value", with("INVITE_DH_PUBLIC_B64", std::string("AAAA\0AAA", 8)));
}

int main(int argc, char** argv) {
  need(argc == 2, "usage: make_signed_seeds <corpus directory>");
  need(sodium_init() >= 0, "libsodium");
  const std::string root = argv[1];
  for (const char* target : {"fuzz_ed25519_tables", "fuzz_directory_register", "fuzz_membership", "fuzz_room_env"})
    need(::mkdir((root + "/" + target).c_str(), 0755) == 0 || errno == EEXIST, target);
  Writer ed{root + "/fuzz_ed25519_tables"}, dir{root + "/fuzz_directory_register"}, mem{root + "/fuzz_membership"};
  ed25519Seeds(ed);
  directorySeeds(dir);
  membershipSeeds(mem);
  Writer env{root + "/fuzz_room_env"};
  roomEnvSeeds(env);
  return 0;
}
