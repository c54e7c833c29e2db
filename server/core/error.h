// Errors are values: a short lower-case English text, wrapped with a context as
// it travels up ("native TURN startup: " + cause). No exception crosses a module
// boundary; functions that can fail return Result<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vinu {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // Returns "context: text".
  Error wrap(std::string_view context) const {
    std::string s;
    s.reserve(context.size() + 2 + text_.size());
    s.append(context).append(": ").append(text_);
    return Error(std::move(s));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// Propagates the error of a Result with a context added.
template <class T>
std::unexpected<Error> Wrap(const Result<T>& r, std::string_view context) {
  return std::unexpected<Error>(r.error().wrap(context));
}

}  // namespace vinu
