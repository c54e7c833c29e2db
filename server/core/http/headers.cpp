#include "core/http/headers.h"

#include <algorithm>

#include "core/text.h"

namespace vinu::http {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (text::EqualFoldAscii(f.name, name)) return f.value;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::ranges::any_of(fields_, [&](const Header& f) { return text::EqualFoldAscii(f.name, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (text::EqualFoldAscii(f.name, name)) out.push_back(f.value);
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Header{std::string(name), std::string(value)});
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Header& f) { return text::EqualFoldAscii(f.name, name); });
}

}  // namespace vinu::http
