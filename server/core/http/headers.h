// HTTP header fields as plain data: names compare without regard to letter case,
// fields keep the order they were added in, and one name may carry several
// values (as "Set-Cookie" or a repeated "X-Forwarded-For" do on the wire).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vinu::http {

struct Header {
  std::string name;
  std::string value;
};

class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> fields) : fields_(fields) {}

  // First value of the name, or empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  // Replaces every field of the name with one field.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping earlier ones of the same name.
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::vector<Header>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Header>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Header> fields_;
};

}  // namespace vinu::http
