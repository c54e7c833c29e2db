#include "home/certificates/acme_messages.h"

#include <algorithm>
#include <array>

#include "core/json.h"
#include "core/text.h"

namespace vinu::home::certificates::acme {

namespace {

using json::Mode;
using json::ObjectReader;

// The text of a problem object already parsed; empty when it names neither a
// type nor a detail.
std::string problemOf(const boost::json::object& obj) {
  std::string type, detail;
  const boost::json::value* subproblems = nullptr;
  ObjectReader r(obj, Mode::Lenient);
  r.Field("type", type).Field("detail", detail).Field("subproblems", subproblems);
  if (!r.Finish() || (type.empty() && detail.empty())) return {};
  std::string text = type;
  if (!detail.empty()) text += (text.empty() ? "" : ": ") + detail;
  if (subproblems != nullptr && subproblems->is_array()) {
    for (const auto& sub : subproblems->as_array()) {
      if (!sub.is_object()) continue;
      std::string subType, subDetail, identifier;
      const boost::json::value* id = nullptr;
      ObjectReader s(sub.as_object(), Mode::Lenient);
      s.Field("type", subType).Field("detail", subDetail).Field("identifier", id);
      if (!s.Finish()) continue;
      if (id != nullptr && id->is_object()) ObjectReader(id->as_object(), Mode::Lenient).Field("value", identifier);
      text += "; " + (identifier.empty() ? std::string() : identifier + ": ") + subType;
      if (!subDetail.empty()) text += (subType.empty() ? "" : ": ") + subDetail;
    }
  }
  return text;
}

std::string problemOf(const boost::json::value* v) {
  return v != nullptr && v->is_object() ? problemOf(v->as_object()) : std::string();
}

Result<boost::json::object> object(std::string_view body, std::string_view what) {
  auto obj = json::ParseObject(body);
  if (!obj) return Fail("invalid " + std::string(what) + ": " + obj.error().text());
  return obj;
}

}  // namespace

Result<directory> DecodeDirectory(std::string_view body) {
  auto obj = object(body, "directory");
  if (!obj) return Fail(obj.error());
  directory d;
  ObjectReader r(*obj, Mode::Lenient);
  r.Field("newNonce", d.newNonce).Field("newAccount", d.newAccount).Field("newOrder", d.newOrder);
  if (auto done = r.Finish(); !done) return Fail("invalid directory: " + done.error().text());
  for (const auto& [name, value] : {std::pair{"newNonce", &d.newNonce}, std::pair{"newAccount", &d.newAccount},
                                    std::pair{"newOrder", &d.newOrder}}) {
    if (value->empty()) return Fail("invalid directory: no " + std::string(name) + " URL");
  }
  return d;
}

Result<authorization> DecodeAuthorization(std::string_view body) {
  auto obj = object(body, "authorization");
  if (!obj) return Fail(obj.error());
  authorization a;
  const boost::json::value* identifier = nullptr;
  const boost::json::value* challenges = nullptr;
  ObjectReader r(*obj, Mode::Lenient);
  r.Field("status", a.status).Field("identifier", identifier).Field("challenges", challenges);
  if (auto done = r.Finish(); !done) return Fail("invalid authorization: " + done.error().text());
  if (identifier != nullptr) {
    if (!identifier->is_object()) return Fail("invalid authorization: identifier is not an object");
    ObjectReader id(identifier->as_object(), Mode::Lenient);
    id.Field("type", a.identifierType).Field("value", a.identifierValue);
    if (auto done = id.Finish(); !done) return Fail("invalid authorization: identifier: " + done.error().text());
  }
  if (challenges != nullptr) {
    if (!challenges->is_array()) return Fail("invalid authorization: challenges is not an array");
    for (const auto& item : challenges->as_array()) {
      if (!item.is_object()) return Fail("invalid authorization: a challenge is not an object");
      challenge c;
      const boost::json::value* error = nullptr;
      ObjectReader cr(item.as_object(), Mode::Lenient);
      cr.Field("type", c.type).Field("url", c.url).Field("token", c.token).Field("status", c.status);
      cr.Field("error", error);
      if (auto done = cr.Finish(); !done) return Fail("invalid authorization: challenge: " + done.error().text());
      c.error = problemOf(error);
      a.challenges.push_back(std::move(c));
    }
  }
  if (a.status.empty()) return Fail("invalid authorization: no status");
  return a;
}

Result<order> DecodeOrder(std::string_view body) {
  auto obj = object(body, "order");
  if (!obj) return Fail(obj.error());
  order o;
  const boost::json::value* error = nullptr;
  ObjectReader r(*obj, Mode::Lenient);
  r.Field("status", o.status)
      .Field("authorizations", o.authorizations)
      .Field("finalize", o.finalize)
      .Field("certificate", o.certificate)
      .Field("error", error);
  if (auto done = r.Finish(); !done) return Fail("invalid order: " + done.error().text());
  if (o.status.empty()) return Fail("invalid order: no status");
  o.error = problemOf(error);
  return o;
}

Result<account> DecodeAccount(std::string_view body) {
  auto obj = object(body, "account");
  if (!obj) return Fail(obj.error());
  account a;
  ObjectReader r(*obj, Mode::Lenient);
  r.Field("status", a.status);
  if (auto done = r.Finish(); !done) return Fail("invalid account: " + done.error().text());
  return a;
}

std::string ProblemText(std::string_view body) {
  auto obj = json::ParseObject(body);
  return obj ? problemOf(*obj) : std::string();
}

std::string ProblemType(std::string_view body) {
  auto obj = json::ParseObject(body);
  if (!obj) return {};
  std::string type;
  ObjectReader(*obj, Mode::Lenient).Field("type", type);
  return type;
}

std::optional<std::chrono::seconds> RetryAfter(std::string_view value, TimePoint now) {
  value = text::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    long long seconds = 0;
    if (value.size() > 9 || !text::ParseInt64(value, seconds)) return std::nullopt;
    return std::chrono::seconds(seconds);
  }
  // IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT": rewritten as RFC 3339 for
  // the parser we already have.
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto parts = text::Split(value, ' ');
  if (parts.size() != 6 || parts[0].size() != 4 || parts[0][3] != ',' || parts[1].size() != 2 ||
      parts[3].size() != 4 || parts[4].size() != 8 || parts[5] != "GMT")
    return std::nullopt;
  std::size_t month = 0;
  while (month < kMonths.size() && kMonths[month] != parts[2]) ++month;
  if (month == kMonths.size()) return std::nullopt;
  const std::string rfc3339 = std::string(parts[3]) + "-" + (month < 9 ? "0" : "") + std::to_string(month + 1) +
                              "-" + std::string(parts[1]) + "T" + std::string(parts[4]) + "Z";
  auto at = ParseRfc3339(rfc3339);
  if (!at) return std::nullopt;
  if (*at <= now) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(*at - now);
}

std::chrono::steady_clock::duration PollDelay(std::string_view retryAfter, TimePoint now,
                                              std::chrono::steady_clock::duration left) {
  // No busy polling of a server that asks for nothing, no long naps on a
  // server's slow estimate.
  const auto asked = std::clamp(RetryAfter(retryAfter, now).value_or(kPollMin), kPollMin, kPollMax);
  return std::max(std::chrono::steady_clock::duration::zero(),
                  std::min<std::chrono::steady_clock::duration>(asked, left));
}

}  // namespace vinu::home::certificates::acme
