/*
 * Decides from the access state whether a fresh installation is still unused, and rewrites the
 * invitation lines of room.env. The two parts share no state: checkNobodyJoined reads a file and
 * answers with success or an error, while rewriteInvitationLines works only on text in memory and
 * leaves reading and writing room.env to its caller.
 */
#include "home/setup_files.h"

#include <boost/json.hpp>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"

namespace vinu::home {
namespace {

namespace bj = boost::json;

// The access state is the messenger's; only whether anybody is in it matters
// here, so it is read with a generous bound and decoded leniently.
constexpr std::size_t kMaxAccessState = 64 << 20;

}  // namespace

std::string AccessStateFile(const std::string& dataDir) {
  return files::JoinPath(files::JoinPath(files::JoinPath(dataDir, "queue"), "access"), "state.json");
}

Result<void> checkNobodyJoined(const std::string& dataDir, missingAccessState missing, std::string_view refusal) {
  const std::string path = AccessStateFile(dataDir);
  if (missing == missingAccessState::meansNobody) {
    auto absent = files::NotExists(path);
    // Not being able to tell whether the file exists is an error, not a sign that nobody has
    // joined.
    if (!absent) return Fail(absent.error());
    if (*absent) return {};
  }
  auto text = files::ReadFileLimited(path, kMaxAccessState);
  if (!text) return Fail(text.error());
  // Text that was read but does not decode ends in this refusal, whereas a failed read above
  // returns its own error.
  const auto refused = [&] { return Fail(std::string(refusal)); };
  auto state = json::ParseObject(*text);
  if (!state) return refused();
  std::string owner;
  const bj::value* devices = nullptr;
  const bj::value* invites = nullptr;
  json::ObjectReader r(*state, json::Mode::Lenient);
  r.Field("owner", owner).Field("devices", devices).Field("invites", invites);
  if (!r.Finish()) return refused();
  // A missing value, a JSON null and {} all count as empty. One entry is enough to refuse,
  // whatever it holds, so a device that is only pending counts too.
  const auto empty = [](const bj::value* v) {
    return v == nullptr || v->is_null() || (v->is_object() && v->get_object().empty());
  };
  const auto wellFormed = [](const bj::value* v) { return v == nullptr || v->is_null() || v->is_object(); };
  if (!wellFormed(devices) || !wellFormed(invites) || !owner.empty() || !empty(devices) || !empty(invites))
    return refused();
  return {};
}

std::string rewriteInvitationLines(std::string_view original, const std::string& code, const std::string& joinUrl,
                                   const std::string& joinApp, lineEnds ends) {
  std::string unixText;
  std::string_view text = original;
  if (ends == lineEnds::unix) {
    unixText.reserve(original.size());
    for (std::size_t i = 0; i < original.size(); ++i) {
      // Drops a CR only when an LF follows: "a\r\nb" becomes "a\nb", while a lone CR stays.
      if (original[i] == '\r' && i + 1 < original.size() && original[i + 1] == '\n') continue;
      unixText.push_back(original[i]);
    }
    // text now points into unixText, which must stay unchanged until the loop is done.
    text = unixText;
  }
  std::string out;
  out.reserve(text.size() + code.size() * 3);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::string_view key = line.substr(0, line.find('='));
    const std::string* value = key == "INVITE_COMPACT" ? &code
                               : key == "JOIN_URL"      ? &joinUrl
                               : key == "JOIN_APP"      ? &joinApp
                                                        : nullptr;
    // Without "=" the key is the whole line, so a bare "JOIN_URL" matches above but is kept as it
    // is.
    if (value != nullptr && line.find('=') != std::string_view::npos) {
      out.append(key).append("=").append(*value);
      // A line that ended in CR LF keeps its CR, so the file keeps one style.
      if (ends == lineEnds::keep && line.ends_with('\r')) out.push_back('\r');
    } else {
      out.append(line);
    }
    // Leaving before the line feed is added keeps the ending of the text: "a\n" splits into "a"
    // and an empty last piece, and comes out as "a\n" again.
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  crypto::SecureWipe(unixText);  // room.env holds secrets
  return out;
}

}  // namespace vinu::home
