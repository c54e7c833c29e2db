#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vinu::json {
namespace {

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string_view("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\b\f")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},                   // truncated sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},         // each byte of it
      {"\xc0\xaf", R"("\ufffd\ufffd")"},         // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

TEST(JsonWriter, FormatsNumbers) {
  struct Case {
    double in;
    std::string_view out;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740992.0, "9007199254740992"},
      {123456789.125, "123456789.125"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.in), c.out) << c.out;
  Writer w;
  w.BeginArray().Int(std::numeric_limits<std::int64_t>::min()).Uint(std::numeric_limits<std::uint64_t>::max()).EndArray();
  EXPECT_EQ(w.str(), "[-9223372036854775808,18446744073709551615]");
}

TEST(JsonWriter, KeepsDeclaredOrderAndIndents) {
  Writer compact;
  compact.BeginObject().Member("z", "1").Member("a", std::int64_t{2}).Key("list").BeginArray().Bool(true).Null().EndArray()
      .Key("empty").BeginObject().EndObject().EndObject();
  EXPECT_EQ(compact.str(), R"({"z":"1","a":2,"list":[true,null],"empty":{}})");

  Writer pretty(2);
  pretty.BeginObject().Member("z", "1").Key("list").BeginArray().Int(1).Int(2).EndArray().Key("e").BeginArray()
      .EndArray().EndObject();
  EXPECT_EQ(pretty.str(), "{\n  \"z\": \"1\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"e\": []\n}");
}

TEST(JsonValue, WritesMapsInByteOrderAndNumbersAsDoubles) {
  auto v = Parse(R"({"b":1,"a":{"\u00e9":1,"z":2,"Z":3},"c":[1.0,12345678901234567890,1e21,0.1]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Serialize(*v), "{\"a\":{\"Z\":3,\"z\":2,\"\xc3\xa9\":1},\"b\":1,\"c\":[1,12345678901234567890,1e+21,0.1]}");
  auto asDoubles = Parse(R"({"n":9007199254740993,"m":-7,"x":"<&>"})");
  ASSERT_TRUE(asDoubles);
  EXPECT_EQ(Serialize(*asDoubles, {.sortKeys = true, .numbersAsDouble = true}),
            R"({"m":-7,"n":9007199254740992,"x":"\u003c\u0026\u003e"})");
}

TEST(JsonParse, ReadsDoublesCorrectlyRounded) {
  // Texts that naive decimal-to-binary conversions get wrong by one unit.
  for (std::string_view text : {"2.2250738585072011e-308", "0.1", "1.7976931348623157e308", "9007199254740993.0",
                                "0.30000000000000004", "5e-324", "123456789012345678901234567890e-10"}) {
    auto v = Parse(text);
    ASSERT_TRUE(v) << text;
    double want = std::strtod(std::string(text).c_str(), nullptr);
    EXPECT_EQ(v->as_double(), want) << text;
  }
}

TEST(JsonParse, StrictAndLenientModes) {
  struct Case {
    std::string_view text;
    bool strictOk, lenientOk;
  } cases[] = {
      {R"({"a":1})", true, true},
      {" {\"a\":1} \n", true, true},
      {R"({"a":1} {"b":2})", false, true},
      {R"({"a":1}x)", false, true},
      {R"({"a":1)", false, false},
      {"", false, false},
      {"nul", false, false},
      {R"({"a":1,})", false, false},
      {"{\"a\":\"\xff\"}", false, false},
      {R"({"a":"\ud800"})", false, false},  // a lone surrogate is not text
      // Past the largest double: read as infinity, these were written back as null.
      {R"({"a":1e400})", false, false},
      {R"({"a":[-1.8e308]})", false, false},
      {R"({"a":1e-400})", true, true},  // rounds to zero, a value like any other
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.text, {.mode = Mode::Strict}).has_value(), c.strictOk) << c.text;
    EXPECT_EQ(Parse(c.text, {.mode = Mode::Lenient}).has_value(), c.lenientOk) << c.text;
  }
  // Nesting is limited in every mode, arrays and objects alike.
  auto nested = [](std::size_t depth, bool objects) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
  };
  for (bool objects : {false, true}) {
    EXPECT_TRUE(Parse(nested(kMaxDepth, objects))) << objects;
    EXPECT_FALSE(Parse(nested(kMaxDepth + 1, objects))) << objects;
    EXPECT_FALSE(Parse(nested(kMaxDepth + 1, objects), {.mode = Mode::Strict})) << objects;
    EXPECT_FALSE(Parse(nested(20000, objects))) << objects;
    // The writer gives back the deepest accepted value unchanged.
    auto deepest = Parse(nested(kMaxDepth, objects));
    ASSERT_TRUE(deepest);
    EXPECT_EQ(Serialize(*deepest), nested(kMaxDepth, objects));
  }
}

TEST(JsonParse, RefusesDuplicateKeysWhenAsked) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", false},
      // The same key in two different objects is no repeat.
      {R"({"a":{"a":1},"b":{"a":2}})", true},
      {R"({"a":{"x":1,"x":1}})", false},
      {R"([{"a":1},{"a":1}])", true},
      // An escaped spelling is the same key once decoded.
      {R"({"a":1,"\u0061":2})", false},
      {R"({"a":{"b":1},"a":3})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.text, {.mode = Mode::Strict, .refuseDuplicateKeys = true}).has_value(), c.ok) << c.text;
    // Without the option the last value is kept, as always.
    EXPECT_TRUE(Parse(c.text, {.mode = Mode::Strict})) << c.text;
  }
  // Long keys are compared whole.
  std::string longKey(70000, 'k');
  std::string text = "{\"" + longKey + "\":1,\"" + longKey + "\":2}";
  auto r = Parse(text, {.refuseDuplicateKeys = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid json: duplicate key");
}

struct Record {
  std::string name;
  std::int64_t when = 0;
  std::uint64_t count = 0;
  int small = 0;
  double ratio = 0;
  bool flag = false;
  std::vector<std::string> tags;
};

Result<Record> readRecord(std::string_view text, Mode mode) {
  auto obj = ParseObject(text, {.mode = mode});
  if (!obj) return Fail(obj.error());
  Record r;
  ObjectReader reader(*obj, mode);
  reader.Field("name", r.name).Field("when", r.when).Field("count", r.count).Field("small", r.small)
      .Field("ratio", r.ratio).Field("flag", r.flag).Field("tags", r.tags);
  if (auto done = reader.Finish(); !done) return Fail(done.error());
  return r;
}

TEST(ObjectReader, ChecksKindsAndRanges) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {R"({"name":"x","when":-5,"count":5,"small":7,"ratio":1,"flag":true,"tags":["a"]})", true},
      {R"({"when":9223372036854775807,"count":18446744073709551615})", true},
      {R"({"when":9223372036854775808})", false},
      {R"({"count":18446744073709551616})", false},
      {R"({"count":-1})", false},
      {R"({"when":1.0})", false},
      {R"({"when":1e3})", false},
      {R"({"small":2147483648})", false},
      {R"({"name":5})", false},
      {R"({"flag":"true"})", false},
      {R"({"ratio":"1"})", false},
      {R"({"tags":["a",1]})", false},
      {R"({"tags":"a"})", false},
      {R"({"name":null,"when":null})", true},
      {R"(["name"])", false},
      {R"("text")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(readRecord(c.text, Mode::Lenient).has_value(), c.ok) << c.text;
  auto exact = readRecord(R"({"when":9007199254740993,"count":18446744073709551615})", Mode::Strict);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->when, 9007199254740993);
  EXPECT_EQ(exact->count, 18446744073709551615u);
}

TEST(ObjectReader, UnknownKeysNullsAndRepeats) {
  EXPECT_TRUE(readRecord(R"({"name":"x","other":1})", Mode::Lenient));
  auto strict = readRecord(R"({"name":"x","other":1})", Mode::Strict);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "json: unknown field \"other\"");

  auto repeated = readRecord(R"({"name":"first","name":"last"})", Mode::Strict);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->name, "last");

  auto obj = ParseObject(R"({"a":null})").value();
  std::string a = "kept";
  std::optional<std::int64_t> b;
  ObjectReader r(obj, Mode::Strict);
  r.Field("a", a).Field("b", b);
  EXPECT_TRUE(r.Finish());
  EXPECT_EQ(a, "kept");
  EXPECT_FALSE(b.has_value());
  EXPECT_TRUE(r.IsNull("a"));
}

}  // namespace
}  // namespace vinu::json
