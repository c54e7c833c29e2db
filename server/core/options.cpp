#include "core/options.h"

#include <charconv>
#include <ostream>


namespace vinu {

void OptionSet::String(std::string name, std::string* target, std::string defaultValue, std::string help) {
  *target = defaultValue;
  options_[std::move(name)] = Option{Kind::String, target, std::move(defaultValue), std::move(help)};
}

void OptionSet::Bool(std::string name, bool* target, bool defaultValue, std::string help) {
  *target = defaultValue;
  options_[std::move(name)] = Option{Kind::Bool, target, defaultValue ? "true" : "false", std::move(help)};
}

void OptionSet::Int(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string help) {
  *target = defaultValue;
  options_[std::move(name)] = Option{Kind::Int, target, std::to_string(defaultValue), std::move(help)};
}

void OptionSet::Uint(std::string name, std::uint64_t* target, std::uint64_t defaultValue, std::string help) {
  *target = defaultValue;
  options_[std::move(name)] = Option{Kind::Uint, target, std::to_string(defaultValue), std::move(help)};
}

namespace {
template <class T>
bool parseInteger(std::string_view s, T& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

bool parseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}
}  // namespace

bool OptionSet::assign(Option& o, std::string_view value) {
  switch (o.kind) {
    case Kind::String:
      *static_cast<std::string*>(o.target) = std::string(value);
      return true;
    case Kind::Bool:
      return parseBool(value, *static_cast<bool*>(o.target));
    case Kind::Int:
      return parseInteger(value, *static_cast<std::int64_t*>(o.target));
    case Kind::Uint:
      return !value.starts_with('-') && parseInteger(value, *static_cast<std::uint64_t*>(o.target));
  }
  return false;
}

OptionSet::Outcome OptionSet::Parse(int argc, char** argv, std::ostream& err) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return Parse(args, err);
}

OptionSet::Outcome OptionSet::Parse(std::span<const std::string> args, std::ostream& err) {
  Outcome out;
  auto failure = [&](const std::string& message) {
    err << message << "\n" << Usage();
    out.exitStatus = 2;
    return out;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return failure("bad flag syntax: " + std::string(arg));
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      if (name == "h" || name == "help") {
        err << Usage();
        out.exitStatus = 0;
        return out;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    Option& o = it->second;
    if (o.kind == Kind::Bool && !hasValue) {
      value = "true";
      hasValue = true;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return failure("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    if (!assign(o, value)) {
      return failure("invalid " + std::string(o.kind == Kind::Bool ? "boolean " : "") + "value \"" +
                     std::string(value) + "\" for flag -" + std::string(name) + ": parse error");
    }
    o.set = true;
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string OptionSet::Usage() const {
  std::string u = "Usage of " + program_ + ":\n";
  for (const auto& [name, o] : options_) {
    std::string line = "  -" + name;
    switch (o.kind) {
      case Kind::String: line += " string"; break;
      case Kind::Int: line += " int"; break;
      case Kind::Uint: line += " uint"; break;
      case Kind::Bool: break;
    }
    // One-letter boolean options keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += o.help;
    bool zero = o.defaultText.empty() || o.defaultText == "false" || o.defaultText == "0";
    if (!zero) line += " (default " + (o.kind == Kind::String ? quoted(o.defaultText) : o.defaultText) + ")";
    u += line + "\n";
  }
  return u;
}

bool OptionSet::WasSet(std::string_view name) const {
  auto it = options_.find(name);
  return it != options_.end() && it->second.set;
}

}  // namespace vinu
