// The ACME server's side of the conversation as plain values: the directory,
// orders, authorisations with their challenges, problem documents (RFC 7807)
// and Retry-After. Decoding is lenient about members we do not use, since
// authorities add their own, and strict about the kinds of those we do.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace vinu::home::certificates::acme {

struct directory {
  std::string newNonce;
  std::string newAccount;
  std::string newOrder;
};
// Fails with "invalid directory: ..." for anything but a JSON object naming
// the three URLs.
Result<directory> DecodeDirectory(std::string_view body);

struct challenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
  std::string error;  // the problem's text (see ProblemText), empty when none
};

struct authorization {
  std::string identifierType;
  std::string identifierValue;
  std::string status;
  std::vector<challenge> challenges;
};
Result<authorization> DecodeAuthorization(std::string_view body);

struct order {
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;  // present once the order is valid
  std::string error;        // the problem's text, empty when none
};
Result<order> DecodeOrder(std::string_view body);

struct account {
  std::string status;
};
Result<account> DecodeAccount(std::string_view body);

// "type: detail", then "; <identifier>: type: detail" for every subproblem.
// Empty when the text is not a JSON object with a type or a detail.
std::string ProblemText(std::string_view body);
// The problem's "type" member alone; empty when there is none.
std::string ProblemType(std::string_view body);

// How long a Retry-After value asks to wait from now: delay-seconds or an
// HTTP date (IMF-fixdate). Nothing for an absent or unreadable value; a date
// in the past is zero.
std::optional<std::chrono::seconds> RetryAfter(std::string_view value, TimePoint now);

// How long to wait before asking about an object that is not final yet: what
// Retry-After asks, kept between kPollMin and kPollMax (kPollMin when it asks
// nothing readable), and never beyond the time left.
inline constexpr std::chrono::seconds kPollMin{1};
inline constexpr std::chrono::seconds kPollMax{10};
std::chrono::steady_clock::duration PollDelay(std::string_view retryAfter, TimePoint now,
                                              std::chrono::steady_clock::duration left);

}  // namespace vinu::home::certificates::acme
