// The installation: home.json (where it listens, which public address it
// serves, where its certificate, data and backend programs are, which optional
// services are on) and room.env, read and checked together into one record
// the rest of the supervisor works from. Loading stops at the first
// inconsistency, before any port is touched.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/http/tls.h"
#include "core/url.h"
#include "home/certificates/acme_config.h"
#include "home/relay/relay_config.h"
#include "home/secrets.h"

namespace vinu::home {

inline constexpr std::string_view kDefaultConfigFile = "home.json";
// home.json is read from at most this many bytes.
inline constexpr std::size_t kMaxConfigBytes = 32768;

// home.json, members in the order the supervisor writes them.
struct Config {
  std::optional<relay::Config> Turn;          // "turn"
  std::optional<certificates::Config> Acme;   // "acme"
  std::string LocalCertificate;               // "local_certificate": "", "ca" or "selfsigned"
  bool AccessEnabled = false;                 // "access_enabled"
  std::string PublicURL;                      // "public_url"
  std::string Listen;                         // "listen"
  std::string MessengerListen;                // "messenger_listen"
  std::string DiscoveryListen;                // "discovery_listen"
  std::string DataDir;                        // "data_dir"
  std::string CertFile;                       // "cert_file"
  std::string KeyFile;                        // "key_file"
  std::string BinDir;                         // "bin_dir"
};

struct installation {
  Config config;  // paths made absolute
  net::Url publicUrl;
  std::shared_ptr<const http::TlsCertificate> certificate;
  roomSecrets secrets;
};

// home.json as written, without checks beyond its JSON form: one object of
// known members within the first 32 KiB, nothing after it.
Result<Config> readConfig(const std::string& path);
// The members of a home.json object. Strict refuses members the record does
// not know; Lenient ignores them (a configuration from another version).
Result<Config> DecodeConfig(const boost::json::object& object, json::Mode mode);
// The text readConfig decodes: the first 32 KiB of the file.
Result<std::string> ReadConfigText(const std::string& path);
// The configuration's folder joined with its data_dir (as written, relative
// paths read from the configuration's folder).
Result<std::string> DataDirectory(const std::string& configPath, const Config& cfg);

// home.json written the way the supervisor writes it: two-space indentation,
// members in declaration order, optional members left out when unset.
std::string EncodeConfig(const Config& cfg);

// readConfig, then every check of the installation in its order, the
// certificate and room.env; the first failure is returned.
Result<installation> loadInstallation(const std::string& path, const Clock& clock = SystemClock::Instance());

// The port of the public URL, or "443" when it names none.
std::string publicPort(const net::Url& publicUrl);

// The absolute form of a home.json path's folder, against which the
// configuration's relative paths are read.
Result<std::string> ConfigDirectory(const std::string& configPath);
// path when absolute, else base joined with it; normalised either way.
std::string ResolvePath(const std::string& base, const std::string& path);

}  // namespace vinu::home
