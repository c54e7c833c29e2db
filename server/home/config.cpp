/*
 * Turns the configuration text into a checked installation, and a Config back into text.
 * loadInstallation is the main path: readConfig decodes the file, the public URL is checked first
 * because listeners and TURN are compared with it, and the port texts from checkListeners then
 * feed checkTurn and checkAcme. Paths are made absolute before the certificate and the secrets are
 * loaded through them. The first failed step ends the load with its message, so a caller gets
 * either a complete installation or an error.
 */
#include "home/config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/address.h"
#include "core/files.h"
#include "core/json.h"
#include "core/json_writer.h"

namespace vinu::home {
namespace {

namespace fs = std::filesystem;

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct fileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The first kMaxConfigBytes of the file; anything beyond is never read.
Result<std::string> readHead(const std::string& path) {
  std::error_code ec;
  // On POSIX systems a folder can be opened for reading and fails only at the first read, so it is
  // refused here. An error from this query itself is ignored; a missing file is then reported by
  // fopen.
  if (fs::is_directory(path, ec)) return Fail("read " + path + ": is a directory");
  std::unique_ptr<std::FILE, fileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return Fail("open " + path + ": " + std::string(std::strerror(errno)));
  std::string head(kMaxConfigBytes, '\0');
  const std::size_t n = std::fread(head.data(), 1, head.size(), f.get());
  // A short count means either the end of the file or a read error, and only ferror tells them
  // apart.
  if (n < head.size() && std::ferror(f.get())) return Fail("read " + path + ": " + std::string(std::strerror(errno)));
  // Cuts off the zero bytes that filled the buffer, which would otherwise follow the JSON text.
  head.resize(n);
  return head;
}

// Checks the shape only. Whether ports and address make sense is decided later by relay::Validate
// in checkTurn.
Result<void> readTurn(const boost::json::value& v, relay::Config& out, json::Mode mode) {
  if (!v.is_object()) return Fail("json: field \"turn\" is not an object");
  json::ObjectReader r(v.get_object(), mode);
  r.Field("listen", out.Listen)
      .Field("public_ip", out.PublicIP)
      .Field("min_port", out.MinPort)
      .Field("max_port", out.MaxPort)
      .Field("max_allocations", out.MaxAllocations);
  return r.Finish();
}

Result<void> readAcme(const boost::json::value& v, certificates::Config& out, json::Mode mode) {
  if (!v.is_object()) return Fail("json: field \"acme\" is not an object");
  json::ObjectReader r(v.get_object(), mode);
  r.Field("email", out.Email).Field("directory", out.Directory).Field("accept_terms", out.AcceptTerms)
      .Field("http_port", out.HTTPPort);
  return r.Finish();
}

// A listen address as home.json holds it: an IP literal and a port from 1 to
// 65535. Returns the port text.
std::optional<std::string> listenPort(const std::string& address) {
  auto hp = net::SplitHostPort(address);
  if (!hp || hp->host.empty() || !net::IpAddress::Parse(hp->host)) return std::nullopt;
  auto port = net::ParsePort(hp->port);
  if (!port || *port == 0) return std::nullopt;
  return hp->port;
}

// Names are not resolved, so "localhost:8081" is false, as is any text that does not split into
// host and port.
bool isLoopbackHost(const std::string& address) {
  auto hp = net::SplitHostPort(address);
  auto ip = hp ? net::IpAddress::Parse(hp->host) : std::nullopt;
  return ip && ip->IsLoopback();
}

Result<net::Url> checkPublicUrl(const std::string& text) {
  const auto refused = [] { return Fail("public_url must be an HTTPS URL with a literal IP address"); };
  auto url = net::ParseUrl(text);
  if (!url || url->scheme != "https" || url->HasUserInfo() || !url->rawQuery.empty() || url->forceQuery ||
      url->hasFragment || !(url->path.empty() || url->path == "/") || !url->opaque.empty())
    return refused();
  if (!net::IpAddress::Parse(url->Hostname())) return refused();
  return url;
}

// The three TCP port texts, in the order "listen", "messenger_listen",
// "discovery_listen".
using tcpPorts = std::array<std::string, 3>;

Result<tcpPorts> checkListeners(const Config& cfg, const net::Url& url) {
  const std::string* addresses[] = {&cfg.Listen, &cfg.MessengerListen, &cfg.DiscoveryListen};
  tcpPorts ports;
  for (std::size_t i = 0; i < 3; ++i) {
    auto port = listenPort(*addresses[i]);
    bool duplicate = false;
    // Compares with the entries already filled in. Only ports count, so the same port on two
    // different addresses is still a duplicate.
    for (std::size_t j = 0; port && j < i; ++j) duplicate |= ports[j] == *port;
    if (!port || duplicate) return Fail("invalid or duplicate listen address");
    ports[i] = *port;
    if (i == 0 && *port != publicPort(url)) return Fail("public URL and HTTPS listener must use the same port");
    if (i > 0 && !isLoopbackHost(*addresses[i])) return Fail("backend listeners must be loopback only");
  }
  return ports;
}

// Both ends belong to the range. Text that is not a port is outside every range.
bool inRange(const std::string& portText, std::int64_t low, std::int64_t high) {
  auto port = net::ParsePort(portText);
  return port && *port >= low && *port <= high;
}

bool anyEqual(const tcpPorts& ports, const std::string& text) {
  return ports[0] == text || ports[1] == text || ports[2] == text;
}

// The relay settings are validated first, because the comparisons below use their ports and range.
Result<void> checkTurn(const relay::Config& turn, const net::Url& url, const tcpPorts& ports) {
  if (auto v = relay::Validate(turn); !v) return v;
  // This is a text comparison, so the address must be spelled the same way in both places.
  if (turn.PublicIP != url.Hostname()) return Fail("TURN and HTTPS must advertise the same public IP");
  if (anyEqual(ports, relay::ListenPort(turn))) return Fail("TURN control port overlaps a TCP service");
  for (const auto& port : ports) {
    // With a relay range of 50000 to 50100, a service on 50100 is refused and one on 50101 is
    // accepted.
    if (inRange(port, turn.MinPort, turn.MaxPort)) return Fail("TURN relay range overlaps a service");
  }
  return {};
}

Result<void> checkAcme(const certificates::Config& acme, const std::optional<relay::Config>& turn,
                       const tcpPorts& ports) {
  if (auto v = certificates::Validate(acme); !v) return v;
  // The port bound on this machine is what matters for collisions, so it is taken from
  // LocalHTTPPort and compared both as text and as a number.
  const std::int64_t local = certificates::LocalHTTPPort(acme);
  const std::string localText = std::to_string(local);
  if (anyEqual(ports, localText)) return Fail("ACME HTTP-01 requires a separate local port");
  // Applies only when TURN is configured. By then loadInstallation has passed those settings
  // through checkTurn, so the range is usable.
  if (turn && (relay::ListenPort(*turn) == localText || (local >= turn->MinPort && local <= turn->MaxPort)))
    return Fail("ACME local port overlaps TURN");
  return {};
}

}  // namespace

std::string publicPort(const net::Url& publicUrl) {
  std::string port = publicUrl.Port();
  return port.empty() ? "443" : port;
}

Result<std::string> ConfigDirectory(const std::string& configPath) {
  std::error_code ec;
  fs::path dir = fs::path(configPath).parent_path();
  // A bare "home.json" has no parent part and means the current folder.
  if (dir.empty()) dir = ".";
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) return Fail("abs " + dir.string() + ": " + ec.message());
  // Works on the text alone: symbolic links are not followed and the folder need not exist.
  return absolute.lexically_normal().string();
}

// With base "/etc/vinu", "../data/" becomes "/etc/data", while an absolute path ignores the base.
// An empty path yields the base folder itself, so callers that need a real value must test for
// emptiness first.
std::string ResolvePath(const std::string& base, const std::string& path) {
  fs::path p(path);
  if (!p.is_absolute()) p = fs::path(base) / p;
  std::string out = p.lexically_normal().string();
  // "dir/." normalises to "dir/"; the folder is meant, without the separator.
  while (out.size() > 1 && (out.back() == '/' || out.back() == fs::path::preferred_separator)) out.pop_back();
  return out;
}

Result<std::string> ReadConfigText(const std::string& path) { return readHead(path); }

Result<std::string> DataDirectory(const std::string& configPath, const Config& cfg) {
  auto base = ConfigDirectory(configPath);
  if (!base) return Fail(base.error());
  return ResolvePath(*base, cfg.DataDir);
}

Result<Config> DecodeConfig(const boost::json::object& object, json::Mode mode) {
  Config cfg;
  // These point into the object passed in and are read before this function returns, so nothing
  // keeps them beyond its lifetime.
  const boost::json::value* turn = nullptr;
  const boost::json::value* acme = nullptr;
  json::ObjectReader r(object, mode);
  r.Field("turn", turn)
      .Field("acme", acme)
      .Field("local_certificate", cfg.LocalCertificate)
      .Field("access_enabled", cfg.AccessEnabled)
      .Field("public_url", cfg.PublicURL)
      .Field("listen", cfg.Listen)
      .Field("messenger_listen", cfg.MessengerListen)
      .Field("discovery_listen", cfg.DiscoveryListen)
      .Field("data_dir", cfg.DataDir)
      .Field("cert_file", cfg.CertFile)
      .Field("key_file", cfg.KeyFile)
      .Field("bin_dir", cfg.BinDir);
  if (auto done = r.Finish(); !done) return Fail(done.error());
  // A missing section and an explicit null both leave the optional empty. An empty object {} still
  // creates the section, whose values are then judged by the later checks.
  if (turn != nullptr && !turn->is_null()) {
    if (auto t = readTurn(*turn, cfg.Turn.emplace(), mode); !t) return Fail(t.error());
  }
  if (acme != nullptr && !acme->is_null()) {
    if (auto a = readAcme(*acme, cfg.Acme.emplace(), mode); !a) return Fail(a.error());
  }
  return cfg;
}

// Three kinds of fault are told apart in order: a text that does not parse, extra data after the
// object, and members that do not decode.
Result<Config> readConfig(const std::string& path) {
  // 1. Open, and read no more than the first 32 KiB.
  auto head = readHead(path);
  if (!head) return Fail(head.error());

  // 2. One object of known members. Keys may not repeat: an operator who
  // edits the file and leaves two "listen" lines would otherwise get the
  // last one silently.
  auto first = json::ParseObject(*head, {.mode = json::Mode::Lenient, .refuseDuplicateKeys = true});
  if (!first) return Fail(first.error());
  // 3. Nothing but white space after it.
  if (!json::Parse(*head, {.mode = json::Mode::Strict, .refuseDuplicateKeys = true}))
    return Fail("trailing configuration data");

  // The first parse was lenient only about the text. Decoding is strict, and the same mode is
  // passed on to the turn and acme sections.
  return DecodeConfig(*first, json::Mode::Strict);
}

// The member names must stay equal to those in DecodeConfig, since readConfig decodes strictly and
// has to accept what is written here.
std::string EncodeConfig(const Config& cfg) {
  json::Writer w(2);
  w.BeginObject();
  if (cfg.Turn) {
    w.Key("turn").BeginObject();
    w.Member("listen", cfg.Turn->Listen)
        .Member("public_ip", cfg.Turn->PublicIP)
        .Member("min_port", cfg.Turn->MinPort)
        .Member("max_port", cfg.Turn->MaxPort)
        .Member("max_allocations", cfg.Turn->MaxAllocations);
    w.EndObject();
  }
  if (cfg.Acme) {
    w.Key("acme").BeginObject();
    w.Member("email", cfg.Acme->Email).Member("directory", cfg.Acme->Directory)
        .Member("accept_terms", cfg.Acme->AcceptTerms);
    // Zero stands for a port that was not set, so it is left out.
    if (cfg.Acme->HTTPPort != 0) w.Member("http_port", cfg.Acme->HTTPPort);
    w.EndObject();
  }
  // Optional members are written only when they carry something; the paths and addresses below are
  // written even when empty.
  if (!cfg.LocalCertificate.empty()) w.Member("local_certificate", cfg.LocalCertificate);
  if (cfg.AccessEnabled) w.Member("access_enabled", true);
  w.Member("public_url", cfg.PublicURL)
      .Member("listen", cfg.Listen)
      .Member("messenger_listen", cfg.MessengerListen)
      .Member("discovery_listen", cfg.DiscoveryListen)
      .Member("data_dir", cfg.DataDir)
      .Member("cert_file", cfg.CertFile)
      .Member("key_file", cfg.KeyFile)
      .Member("bin_dir", cfg.BinDir);
  w.EndObject();
  return w.Take();
}

Result<installation> loadInstallation(const std::string& path, const Clock& clock) {
  // 1. The file.
  auto cfg = readConfig(path);
  if (!cfg) return Fail(cfg.error());
  installation inst;
  inst.config = std::move(*cfg);
  // A reference into the result, so the paths resolved in step 7 are the ones the caller receives.
  Config& c = inst.config;

  // 2. Public URL.
  auto url = checkPublicUrl(c.PublicURL);
  if (!url) return Fail(url.error());
  inst.publicUrl = std::move(*url);
  const std::string publicHost = inst.publicUrl.Hostname();

  // 3. Listen addresses.
  auto ports = checkListeners(c, inst.publicUrl);
  if (!ports) return Fail(ports.error());

  // 4. Public IP.
  const auto publicIp = net::IpAddress::Parse(publicHost);
  // The dereference relies on checkPublicUrl, which has already parsed this same host as an
  // address.
  if (publicIp->IsUnspecified() || publicIp->IsMulticast()) return Fail("invalid public IP address");

  // 5-6. TURN and ACME.
  if (c.Turn) {
    if (auto t = checkTurn(*c.Turn, inst.publicUrl, *ports); !t) return Fail(t.error());
  }
  if (c.Acme) {
    if (auto a = checkAcme(*c.Acme, c.Turn, *ports); !a) return Fail(a.error());
  }

  // 7. Paths, relative ones read from the configuration file's folder.
  auto base = ConfigDirectory(path);
  if (!base) return Fail(base.error());
  // Has to come before ResolvePath, which would turn an empty entry into the configuration folder
  // and so hide the omission.
  if (c.DataDir.empty() || c.CertFile.empty() || c.KeyFile.empty() || c.BinDir.empty())
    return Fail("data_dir, cert_file, key_file and bin_dir are required");
  for (std::string* p : {&c.DataDir, &c.CertFile, &c.KeyFile, &c.BinDir}) *p = ResolvePath(*base, *p);

  // 8. Certificate: loads, names the public IP, is valid now.
  auto cert = http::TlsCertificate::FromFiles(c.CertFile, c.KeyFile);
  if (!cert) return Fail("cannot load TLS certificate/key");
  inst.certificate = std::move(*cert);
  if (!inst.certificate->LeafCoversIp(publicHost)) return Fail("TLS certificate does not cover the public IP");
  const auto validity = inst.certificate->LeafValidity();
  const std::int64_t now = clock.UnixSeconds();
  // The start belongs to the valid period and the end does not: with notBefore 1000 and notAfter
  // 2000, times 1000 to 1999 pass and 2000 is refused.
  if (now < validity.notBefore || now >= validity.notAfter) return Fail("TLS certificate is not currently valid");

  // 9. Room secrets.
  auto secrets = readSecrets(files::JoinPath(c.DataDir, kRoomEnvFile));
  // The secrets file lies in the data folder, so it can be found only after DataDir has been
  // resolved.
  if (!secrets) return Fail(secrets.error());
  inst.secrets = std::move(*secrets);

  // 10-11. Secrets the optional services need.
  if (c.Turn && inst.secrets.Get("CALLS_TURN_SECRET").size() < 32) return Fail("missing private TURN secret");
  // Asked for only when access is enabled. The claim digest must have exactly 64 characters, while
  // the expiry needs only to be present at this point.
  if (c.AccessEnabled && (inst.secrets.Get("ACCESS_OWNER_CLAIM_SHA256").size() != 64 ||
                          inst.secrets.Get("ACCESS_OWNER_CLAIM_EXPIRES").empty()))
    return Fail("missing owner activation settings");
  return inst;
}

}  // namespace vinu::home
