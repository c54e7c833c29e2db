#include "tools/home-init/home_init.h"

#include <array>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "core/address.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/options.h"
#include "home/certificates/local.h"
#include "home/config.h"
#include "home/secrets.h"
#include "tools/keygen/invite.h"

namespace vinu::homeinit {
namespace {

namespace fs = std::filesystem;

// Relay defaults that suit a household: 41 ports, one per allocation.
constexpr std::string_view kTurnListenPort = "3478";
constexpr std::int64_t kTurnMinPort = 49160;
constexpr std::int64_t kTurnMaxPort = 49200;

// A secret of n random bytes in base64url without fill: printable, no "="
// that a KEY=VALUE reader might trip over.
Result<std::string> randomToken(const keygen::RandomSource& random, std::size_t n) {
  Bytes bytes(n);
  if (!random(bytes)) return Fail("random source failed");
  std::string token = Base64UrlEncode(bytes);
  crypto::SecureWipe(bytes);
  return token;
}

bool hasControlCharacter(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The folder must be new or empty, so that nothing of an earlier installation
// is mixed with the new one.
Result<bool> prepareFolder(const std::string& dir) {
  std::error_code ec;
  const auto status = fs::symlink_status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail("data folder " + dir + ": " + ec.message());
  bool created = false;
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) return Fail("data folder " + dir + " exists and is not a folder");
    if (!fs::is_empty(dir, ec) || ec) return Fail("data folder " + dir + " is not empty; nothing was changed");
  } else {
    created = true;
  }
  if (auto made = files::MakeDirs(dir, files::Access::Secret, /*forceAccess=*/true); !made) return Fail(made.error());
  return created;
}

std::string publicUrlOf(const net::IpAddress& ip, std::int64_t port) {
  std::string host = ip.Is4() ? ip.ToString() : "[" + ip.ToString() + "]";
  return port == 443 ? "https://" + host : "https://" + host + ":" + std::to_string(port);
}

struct roomEnv {
  std::string text;
  ~roomEnv() { crypto::SecureWipe(text); }
};

Result<void> writeInstallation(const initOptions& o, const net::IpAddress& ip, const std::string& dir,
                               const std::string& publicUrl, const Clock& clock,
                               const keygen::RandomSource& random) {
  // Certificate first: its trust value goes into the invitation.
  auto trust = home::certificates::GenerateLocal(dir, ip.ToString(), o.localCertificate, clock);
  if (!trust) return Fail("local certificate: " + trust.error().text());

  auto keys = keygen::GenerateRoomKeys(random);
  if (!keys) return Fail(keys.error());
  auto compact = keygen::CompactFromTexts({.mode = "LIGHT",
                                           .roomHash = keys->roomHash,
                                           .adminPubkey = keys->adminPub,
                                           .rootKey = keys->root,
                                           .dhPublic = keys->dh,
                                           .discoveryUrl = publicUrl});
  if (!compact) return Fail("invitation: " + compact.error().text());
  const std::string code = keygen::EncodeJsonInvite(compact->keys, compact->discoveryUrl, *trust);

  auto root = Base64Decode(keys->root);
  std::string callKey = home::CallAccessKeyB64(AsText(*root));
  crypto::SecureWipe(*root);

  roomEnv env;
  env.text = "# Room secrets of this installation. Keep this file private: it holds the room's keys.\n";
  auto line = [&](std::string_view key, std::string_view value) {
    env.text.append(key).append("=").append(value).append("\n");
  };
  line("ROOM_ID", o.roomLabel);
  line("ROOM_HASH", keys->roomHash);
  line("ADMIN_PUBKEY_B64", keys->adminPub);
  line("ADMIN_PRIVKEY_B64", keys->adminPriv);
  line("INVITE_ROOT_KEY_B64", keys->root);
  line("INVITE_DH_PUBLIC_B64", keys->dh);
  line("SERVER_MODE", "LIGHT");
  line("INVITE_COMPACT", code);
  line("JOIN_URL", keygen::JoinUrl(compact->discoveryUrl, code));
  line("JOIN_APP", keygen::JoinApp(code));
  line("CALLS_ACCESS_KEY_B64", callKey);
  crypto::SecureWipe(callKey);
  if (o.turn) {
    auto secret = randomToken(random, 32);
    if (!secret) return Fail(secret.error());
    line("CALLS_TURN_SECRET", *secret);
    crypto::SecureWipe(*secret);
  }
  if (o.access) {
    auto token = randomToken(random, 32);
    if (!token) return Fail(token.error());
    line("ACCESS_OWNER_TOKEN", *token);
    line("ACCESS_OWNER_CLAIM_SHA256", crypto::Sha256Hex(*token));
    line("ACCESS_OWNER_CLAIM_EXPIRES", std::to_string(clock.UnixSeconds() + o.ownerClaimDays * 86400));
    crypto::SecureWipe(*token);
  }
  if (auto w = files::CreateExclusive(files::JoinPath(dir, home::kRoomEnvFile), env.text, files::Access::Secret); !w)
    return Fail(w.error());

  home::Config cfg;
  if (o.turn) {
    cfg.Turn = home::relay::Config{.Listen = "0.0.0.0:" + std::string(kTurnListenPort),
                                   .PublicIP = ip.ToString(),
                                   .MinPort = kTurnMinPort,
                                   .MaxPort = kTurnMaxPort,
                                   .MaxAllocations = kTurnMaxPort - kTurnMinPort + 1};
  }
  cfg.LocalCertificate = o.localCertificate;
  cfg.AccessEnabled = o.access;
  cfg.PublicURL = publicUrl;
  cfg.Listen = (ip.Is4() ? "0.0.0.0:" : "[::]:") + std::to_string(o.port);
  cfg.MessengerListen = o.messengerListen;
  cfg.DiscoveryListen = o.discoveryListen;
  // Absolute paths, as the installer writes them: a backup records where its
  // state was, and a restore moves the folder to a new place.
  cfg.DataDir = home::ResolvePath(dir, ".");
  cfg.CertFile = files::JoinPath(cfg.DataDir, home::certificates::kLocalBundleFile);
  cfg.KeyFile = cfg.CertFile;
  cfg.BinDir = fs::absolute(o.binDir).lexically_normal().string();
  return files::CreateExclusive(files::JoinPath(dir, home::kDefaultConfigFile), home::EncodeConfig(cfg) + "\n",
                                files::Access::Secret);
}

}  // namespace

Result<createdInstallation> CreateInstallation(const initOptions& o, const Clock& clock,
                                               const keygen::RandomSource& random) {
  auto ip = net::IpAddress::Parse(o.publicIp);
  if (!ip || ip->IsUnspecified() || ip->IsMulticast()) return Fail("-public-ip must be a literal IP address");
  if (o.turn && !ip->Is4()) return Fail("the TURN relay serves IPv4 only; leave out -turn for an IPv6 address");
  if (o.port < 1 || o.port > 65535) return Fail("-port must be from 1 to 65535");
  if (o.dataDir.empty()) return Fail("-data-dir is required");
  if (o.binDir.empty()) return Fail("-bin-dir is required");
  if (o.localCertificate != "ca" && o.localCertificate != "selfsigned")
    return Fail("-local-certificate must be ca or selfsigned");
  if (hasControlCharacter(o.roomLabel)) return Fail("room label must not contain control characters");
  if (o.ownerClaimDays < 1 || o.ownerClaimDays > 365) return Fail("-owner-claim-days must be from 1 to 365");

  std::error_code ec;
  const std::string dir = fs::absolute(o.dataDir, ec).lexically_normal().string();
  if (ec) return Fail("data folder " + o.dataDir + ": " + ec.message());
  auto created = prepareFolder(dir);
  if (!created) return Fail(created.error());

  const std::string publicUrl = publicUrlOf(*ip, o.port);
  const std::string configPath = files::JoinPath(dir, home::kDefaultConfigFile);
  auto cleanUp = [&] {
    // Only what this run made goes: a folder it created, or the files it put
    // into an empty one.
    std::error_code ignored;
    if (*created) {
      fs::remove_all(dir, ignored);
    } else {
      for (const auto& entry : fs::directory_iterator(dir, ignored)) fs::remove_all(entry.path(), ignored);
    }
  };
  auto written = writeInstallation(o, *ip, dir, publicUrl, clock, random);
  if (!written) {
    cleanUp();
    return Fail(written.error());
  }
  // The result must be an installation vinu-home accepts; a mistake here
  // would otherwise surface only when the operator first starts it.
  auto loaded = home::loadInstallation(configPath, clock);
  if (!loaded) {
    cleanUp();
    return Fail("the new installation does not load: " + loaded.error().text());
  }
  return createdInstallation{.configPath = configPath, .publicUrl = publicUrl};
}

int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err, const std::string& programDir,
        const Clock& clock, const keygen::RandomSource& random) {
  OptionSet set("vinu-home-init");
  initOptions o;
  set.String("public-ip", &o.publicIp, "", "the literal public IP address devices reach the installation at (required)");
  set.String("data-dir", &o.dataDir, "", "new or empty folder for the installation (required)");
  set.Int("port", &o.port, 443, "public HTTPS port");
  set.String("bin-dir", &o.binDir, programDir, "folder holding vinu-messenger and vinu-discovery");
  set.String("messenger-listen", &o.messengerListen, o.messengerListen, "loopback address of vinu-messenger");
  set.String("discovery-listen", &o.discoveryListen, o.discoveryListen, "loopback address of vinu-discovery");
  set.Bool("turn", &o.turn, false, "enable the TURN relay for calls (UDP 3478, relay ports 49160-49200)");
  set.Bool("access", &o.access, true, "enable access control with an owner claim token");
  set.String("local-certificate", &o.localCertificate, "selfsigned",
             "local TLS trust: selfsigned (pinned certificate) or ca (private authority)");
  set.String("room", &o.roomLabel, o.roomLabel, "room label");
  set.Int("owner-claim-days", &o.ownerClaimDays, 7, "days the owner has to claim the room");
  auto parsed = set.Parse(args, err);
  if (parsed.done()) return parsed.exitStatus;
  if (o.publicIp.empty() || o.dataDir.empty()) {
    err << "-public-ip and -data-dir are required\n" << set.Usage();
    return 2;
  }
  auto made = CreateInstallation(o, clock, random);
  if (!made) {
    err << made.error().text() << "\n";
    return 1;
  }
  out << "Installation created for " << made->publicUrl << ".\n"
      << "Check it with: vinu-home -check -config " << made->configPath << "\n";
  return 0;
}

}  // namespace vinu::homeinit
