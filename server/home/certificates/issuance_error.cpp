#include "home/certificates/issuance_error.h"

#include <ctime>
#include <string>

#include "core/calendar.h"
#include "core/clock.h"

namespace vinu::home::certificates {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Every run of white space as one space, no space at either end.
std::string collapseSpaces(const std::string& text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (isSpace(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool containsAny(const std::string& text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// Every link ("http://" or "https://" up to the next white space) as "[URL]":
// links may carry account or order numbers. A plain scan, linear in the text,
// because the text comes from the network and may be long.
std::string maskLinks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest(text.data() + i, text.size() - i);
    const std::size_t scheme = rest.starts_with("https://") ? 8 : rest.starts_with("http://") ? 7 : 0;
    if (scheme == 0 || scheme == rest.size() || isSpace(rest[scheme])) {
      out += text[i++];
      continue;
    }
    out += "[URL]";
    i += scheme;
    while (i < text.size() && !isSpace(text[i])) ++i;
  }
  return out;
}

std::string twoDigits(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// " Повторить после <local time> (время этого ПК); <UTC text> UTC." when the
// detail names a retry time the authority gave.
std::string retrySentence(const std::string& detail) {
  // "retry after YYYY-MM-DD hh:mm:ss UTC", the first such text.
  constexpr std::string_view kLead = "retry after ";
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  auto fits = [&](std::size_t at) {
    if (at + kShape.size() + 4 > detail.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
      const char c = detail[at + i];
      if (kShape[i] == 'd' ? !(c >= '0' && c <= '9') : c != kShape[i]) return false;
    }
    return std::string_view(detail).substr(at + kShape.size(), 4) == " UTC";
  };
  std::size_t at = detail.find(kLead);
  while (at != std::string::npos && !fits(at + kLead.size())) at = detail.find(kLead, at + 1);
  if (at == std::string::npos) return {};
  const std::string utc = detail.substr(at + kLead.size(), kShape.size());
  std::string rfc = utc;
  rfc[10] = 'T';
  auto instant = ParseRfc3339(rfc + "Z");
  if (!instant) return {};
  const std::time_t t = ToUnixSeconds(*instant);
  std::tm local{};
  if (!UtcFields(t + LocalOffsetSeconds(t), local)) return {};
  const std::string shown = twoDigits(local.tm_mday) + "." + twoDigits(local.tm_mon + 1) + "." +
                            std::to_string(local.tm_year + 1900) + " " + twoDigits(local.tm_hour) + ":" +
                            twoDigits(local.tm_min) + ":" + twoDigits(local.tm_sec);
  return " Повторить после " + shown + " (время этого ПК); " + utc + " UTC.";
}

}  // namespace

Error issuanceError(const Error& failure, std::int64_t localPort) {
  // 1-3. The technical detail.
  std::string detail = maskLinks(collapseSpaces(failure.text()));
  if (detail.size() > kIssuanceDetailBytes) detail.resize(kIssuanceDetailBytes);

  // 4-5. The reason.
  const std::string l = lower(detail);
  const std::string port = std::to_string(localPort);
  std::string reason;
  if (containsAny(l, {"ratelimited", "429"})) {
    reason = "Удостоверяющий центр временно ограничил запросы. Не повторяйте подготовку до окончания ожидания." +
             retrySentence(detail);
  } else if (containsAny(l, {"bind:", "address already in use"})) {
    reason = "Не удалось запустить проверку сертификата на локальном TCP " + port +
             ". Проверьте занятость порта, выберите другой и согласуйте его с правилом роутера и Windows.";
  } else if (containsAny(l, {"timeout", "connection", "unauthorized"})) {
    reason = "Проверка сертификата или соединение с удостоверяющим центром не прошли. Для HTTP-01 проверьте "
             "внешний TCP 80 → локальный TCP " +
             port + ", адрес ПК, брандмауэр и доступность подключения. Точная причина ниже.";
  } else {
    reason = "Не удалось получить сертификат.";
  }
  // 6.
  return Error(reason + " Техническая причина: " + detail);
}

}  // namespace vinu::home::certificates
