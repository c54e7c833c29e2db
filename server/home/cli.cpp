/*
 * Turns one command line into one operation: the options are parsed into a single struct, and Run
 * then tests its fields in a fixed order and returns from the first branch that applies. The work
 * itself is done by functions from other headers; here their results become a line of text and an
 * exit status. A failed operation passes its error through fail, so it ends as one line on err and
 * status 1. When no branch applies, the installation itself is run, either as a service or in the
 * console until it is stopped.
 */
#include "home/cli.h"

#include <ostream>

#include "core/build_stamp.h"
#include "core/json_writer.h"
#include "core/options.h"
#include "home/certificate_runtime.h"
#include "home/check.h"
#include "home/connection_check.h"
#include "home/local_certificate.h"
#include "home/private_qr.h"
#include "home/service.h"
#include "home/setup_address.h"
#include "home/snapshot_operations.h"
#include "home/supervisor.h"
#include "home/verify_update.h"

namespace vinu::home {
namespace {

constexpr std::string_view kServiceName = "VINUHome";
constexpr std::string_view kTestServicePrefix = "VINUHomeTest-";

// Filled by OptionSet::Parse through the pointers that define registers. For the operations that
// take a value, an empty string means not requested, so giving such an option an empty value does
// not select it.
struct options {
  std::string serviceName;
  bool check = false;
  bool version = false;
  bool buildInfo = false;
  std::string config;
  bool certificateRenew = false;
  std::string setupPublicIp;
  std::string backup;
  std::string restore;
  std::string restoreDirectory;
  std::string verifyUpdate;
  bool exportPrivateQr = false;
  std::string localCertificate;
  bool connectionCheck = false;
};

// The set is handed pointers into o, so o must stay in place until Parse has returned. Only
// service-name and config have a non-empty default; the other defaults are false or empty, which
// Run reads as not chosen.
void define(OptionSet& set, options& o) {
  set.String("service-name", &o.serviceName, std::string(kServiceName),
             "SCM instance; alternate VINUHomeTest-UUID is reserved for isolated lifecycle testing");
  set.Bool("check", &o.check, false, "validate configuration and free ports without starting backends");
  set.Bool("version", &o.version, false, "print package version");
  set.Bool("build-info", &o.buildInfo, false, "print setup version as JSON");
  set.String("config", &o.config, std::string(kDefaultConfigFile), "installation configuration");
  set.Bool("certificate-renew", &o.certificateRenew, false,
           "issue/renew the configured IP certificate using HTTP-01 port 80");
  set.String("setup-public-ip", &o.setupPublicIp, "",
             "correct the public IP of an unfinished setup; no keys regenerated");
  set.String("backup", &o.backup, "",
             "create encrypted backup to a NEW file; password from stdin; installation must be stopped");
  set.String("restore", &o.restore, "", "restore encrypted backup; password from stdin");
  set.String("restore-directory", &o.restoreDirectory, "", "NEW protected restore destination");
  set.String("verify-update", &o.verifyUpdate, "", "verify a signed release package before installing it");
  set.Bool("export-private-qr", &o.exportPrivateQr, false,
           "write local owner/bootstrap QR inside protected state; never serve over HTTP");
  set.String("local-certificate", &o.localCertificate, "",
             "initial local TLS: ca or selfsigned; trust distributed in private QR");
  set.Bool("connection-check", &o.connectionCheck, false,
           "verify local HTTPS and backend listeners without external requests or secrets");
}

// True for an empty string as well, so the caller has to check the length itself, as
// ValidServiceName does.
bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Returns the exit status so that callers can report and leave in one statement.
int fail(std::ostream& err, const Error& e) {
  err << e.text() << "\n";
  return 1;
}

// -check: everything up to the ports, which are closed again at once.
int checkOnly(const options& o, std::ostream& out, std::ostream& err, const runContext& ctx) {
  auto checked = checkInstallation(o.config, *ctx.clock);
  if (!checked) return fail(err, checked.error());
  // The check really opens the ports to learn whether they are free, so they are released before
  // success is reported.
  checked->listeners.CloseAll();
  out << "Configuration, certificate/IP and ports checked. Public certificate trust and external reachability "
         "still require verification.\n";
  return 0;
}

// Running the installation: as the service when a service manager started
// this process; otherwise in the console, where a configured ACME certificate
// is renewed first (nothing happens without "acme"), the -check steps keep
// the ports, and supervision runs until Ctrl+C.
int runInstallation(const options& o, std::ostream& out, std::ostream& err, const runContext& ctx) {
  // Asked first, because under a service manager the whole run happens inside this call and only
  // its status is left to return. Renewal and supervision below then belong to the console case
  // alone.
  auto service = maybeService(o.config, o.serviceName, *ctx.clock);
  if (!service) return fail(err, service.error());
  if (service->ranAsService) return service->status;

  // Must come before checkInstallation, which loads the certificate: in the other order this run
  // would start with the one that was just replaced.
  if (auto renewed = renewConfiguration(o.config, *ctx.clock); !renewed) return fail(err, renewed.error());
  // Stop requests are watched before any thread starts, so that Ctrl+C and
  // SIGTERM always reach the supervisor rather than ending it on the spot.
  stopSignal interrupt;
  // The callback holds a reference to interrupt. Because interrupt is declared first, the watcher
  // is destroyed before it on every return path, so keep this order.
  auto watcher = platform::stopRequests::Watch([&interrupt] { interrupt.Fire(Error("interrupted")); });
  if (!watcher) return fail(err, watcher.error());
  auto checked = checkInstallation(o.config, *ctx.clock);
  if (!checked) return fail(err, checked.error());
  // Blocks for as long as the installation runs. It works on the installation and the open
  // listeners inside checked, which therefore has to live until the call returns.
  auto ran = runWithReady(interrupt, checked->inst, checked->listeners, {}, {.out = &out, .clock = ctx.clock});
  if (!ran) return fail(err, ran.error());
  return 0;
}

}  // namespace

// Compares the whole name, case included. A test name is the prefix plus 32 digits and 4 dashes,
// consumed from the front group by group.
bool ValidServiceName(std::string_view name) {
  if (name == kServiceName) return true;
  if (!name.starts_with(kTestServicePrefix)) return false;
  std::string_view uuid = name.substr(kTestServicePrefix.size());
  // 8-4-4-4-12 lower-case hexadecimal digits.
  constexpr std::size_t groups[] = {8, 4, 4, 4, 12};
  for (std::size_t i = 0; i < 5; ++i) {
    // The length is tested first because substr would quietly return a shorter piece: a last group
    // of 11 digits fails here against 12.
    if (uuid.size() < groups[i] || !isLowerHex(uuid.substr(0, groups[i]))) return false;
    uuid.remove_prefix(groups[i]);
    // A dash follows each group but the last, so "0123abcd_4567" fails after its first group.
    if (i < 4) {
      if (uuid.empty() || uuid.front() != '-') return false;
      uuid.remove_prefix(1);
    }
  }
  // Anything left over is refused: with 13 digits in the last group, one character remains.
  return uuid.empty();
}

int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err, const runContext& ctx) {
  OptionSet set("vinu-home");
  options o;
  define(set, o);
  auto parsed = set.Parse(args, err);
  // Covers both a bad command line, which ends with status 2, and a request for help, which ends
  // with 0. Parse has already written to err in either case.
  if (parsed.done()) return parsed.exitStatus;

  // 1-2. Operations that do not depend on the service instance.
  if (o.connectionCheck) {
    if (auto checked = connectionCheck(o.config, out); !checked) return fail(err, checked.error());
    return 0;
  }
  if (o.buildInfo) {
    json::Writer w;
    w.BeginObject().Member("version", build::Version).EndObject();
    out << w.str() << "\n";
    return 0;
  }
  // 3. Every other operation runs for a known service instance only.
  if (!ValidServiceName(o.serviceName)) {
    err << "invalid VINU service instance\n";
    return 1;
  }
  // 4-13. The first operation that applies.
  if (o.version) {
    // The line is written as VersionLine returns it, with no newline added here.
    out << build::VersionLine("vinu-home");
    return 0;
  }
  if (o.exportPrivateQr) {
    if (auto done = exportPrivateQR(o.config); !done) return fail(err, done.error());
    out << "Private owner/bootstrap QR saved inside protected state. Never publish owner QR.\n";
    return 0;
  }
  if (!o.localCertificate.empty()) {
    if (auto done = localCertificate(o.config, o.localCertificate, {.clock = ctx.clock}); !done)
      return fail(err, done.error());
    out << "Local certificate prepared; use the updated private QR with a compatible client.\n";
    return 0;
  }
  // Tested before restore, so a command line that names both only makes the backup.
  if (!o.backup.empty()) {
    if (auto done = createSnapshot(o.config, o.backup); !done) return fail(err, done.error());
    out << "Encrypted backup created; no room keys were regenerated.\n";
    return 0;
  }
  if (!o.restore.empty()) {
    // The destination has no default, and its absence is reported before the backup file is looked
    // at. On its own, restore-directory selects no operation.
    if (o.restoreDirectory.empty()) {
      err << "-restore-directory is required\n";
      return 1;
    }
    if (auto done = restoreSnapshot(o.restore, o.restoreDirectory, ctx.programDir); !done)
      return fail(err, done.error());
    out << "Backup restored into a new protected folder; no room keys were regenerated.\n";
    return 0;
  }
  if (!o.verifyUpdate.empty()) {
    if (auto done = verifyUpdate(o.config, o.verifyUpdate, ctx.trustBundle, *ctx.clock, out); !done)
      return fail(err, done.error());
    return 0;
  }
  if (o.certificateRenew) {
    // Refused because this branch returns before the one for setup-public-ip, so the new address
    // would otherwise be dropped without a word.
    if (!o.setupPublicIp.empty()) {
      err << "correct the setup address in a separate operation\n";
      return 1;
    }
    if (auto renewed = renewConfiguration(o.config, *ctx.clock); !renewed) return fail(err, renewed.error());
    out << "IP certificate checked and renewed where due; no room keys were changed.\n";
    return 0;
  }
  if (!o.setupPublicIp.empty()) {
    if (auto done = correctSetupAddress(o.config, o.setupPublicIp); !done) return fail(err, done.error());
    out << "Setup address corrected; room and installation keys retained. Use the updated bootstrap QR.\n";
    return 0;
  }
  // The last test, so check has an effect only when no operation above was chosen.
  if (o.check) return checkOnly(o, out, err, ctx);
  return runInstallation(o, out, err, ctx);
}

}  // namespace vinu::home
