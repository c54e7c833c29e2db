#include "core/options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vinu {
namespace {

struct Parsed {
  std::string domain, mode;
  bool emit = false;
  std::int64_t count = 0;
  std::uint64_t size = 0;
  OptionSet::Outcome outcome;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  OptionSet set("tool");
  set.String("domain", &p.domain, "", "public host");
  set.String("mode", &p.mode, "HEAVY", "LIGHT or HEAVY");
  set.Bool("emit-join", &p.emit, false, "encode existing keys");
  set.Int("n", &p.count, 3, "count");
  set.Uint("size", &p.size, 0, "size");
  std::ostringstream err;
  p.outcome = set.Parse(args, err);
  p.err = err.str();
  return p;
}

TEST(OptionSet, ParsesFormsAndStopsAtFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string domain, mode;
    bool emit;
    std::int64_t count;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", "HEAVY", false, 3, {}},
      {{"-domain", "a.org"}, "a.org", "HEAVY", false, 3, {}},
      {{"--domain=b.org", "-mode=LIGHT"}, "b.org", "LIGHT", false, 3, {}},
      {{"-emit-join", "label"}, "", "HEAVY", true, 3, {"label"}},
      {{"-emit-join=false", "-n", "-7"}, "", "HEAVY", false, -7, {}},
      {{"--emit-join", "true"}, "", "HEAVY", true, 3, {"true"}},
      {{"room", "-mode", "LIGHT"}, "", "HEAVY", false, 3, {"room", "-mode", "LIGHT"}},
      {{"--", "-mode"}, "", "HEAVY", false, 3, {"-mode"}},
      {{"-", "x"}, "", "HEAVY", false, 3, {"-", "x"}},
      {{"-domain="}, "", "HEAVY", false, 3, {}},
      {{"-domain", "-mode"}, "-mode", "HEAVY", false, 3, {}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_FALSE(p.outcome.done()) << p.err;
    EXPECT_EQ(p.domain, c.domain);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.emit, c.emit);
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(p.outcome.rest, c.rest);
  }
}

TEST(OptionSet, ReportsErrorsWithUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-n", "x"}, 2, "invalid value \"x\" for flag -n: parse error"},
      {{"-n", "99999999999999999999"}, 2, "invalid value \"99999999999999999999\" for flag -n: parse error"},
      {{"-size=-1"}, 2, "invalid value \"-1\" for flag -size: parse error"},
      {{"-emit-join=maybe"}, 2, "invalid boolean value \"maybe\" for flag -emit-join: parse error"},
      {{"-domain"}, 2, "flag needs an argument: -domain"},
      {{"---domain"}, 2, "bad flag syntax: ---domain"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-h"}, 0, "Usage of tool:"},
      {{"--help"}, 0, "Usage of tool:"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.outcome.exitStatus, c.status) << c.firstLine;
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.firstLine);
    EXPECT_NE(p.err.find("  -mode string\n    \tLIGHT or HEAVY (default \"HEAVY\")\n"), std::string::npos) << p.err;
  }
  auto usage = parse({"-h"}).err;
  EXPECT_EQ(usage,
            "Usage of tool:\n"
            "  -domain string\n    \tpublic host\n"
            "  -emit-join\n    \tencode existing keys\n"
            "  -mode string\n    \tLIGHT or HEAVY (default \"HEAVY\")\n"
            "  -n int\n    \tcount (default 3)\n"
            "  -size uint\n    \tsize\n");
}

}  // namespace
}  // namespace vinu
