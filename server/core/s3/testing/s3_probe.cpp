// The object-store client driven from a system test.
//
//   vinu_s3_probe presign <cases.json>
//       one line per case: the presigned URL, or "error: <text>". A case is
//       {"host", "tls", "accessKey", "secretKey", "region", "now" (Unix seconds),
//        "method" ("GET" or "PUT"), "bucket", "key", "lifetime" (seconds),
//        "contentLength" (optional)}.
//   vinu_s3_probe stat|remove|list <host> <bucket> [<key>] <timeout ms>
//       with the credentials in S3_ACCESS_KEY and S3_SECRET_KEY; prints the
//       size, "removed", or a JSON array of {"key","size","lastModified"}, or
//       "error: <text>" with exit status 1.
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/s3/client.h"

namespace {

using namespace vinu;

int fail(const std::string& text) {
  std::cout << "error: " << text << "\n";
  return 1;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int presignCases(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  boost::system::error_code ec;
  const auto doc = boost::json::parse(buf.str(), ec);
  if (ec || !doc.is_array()) return fail("cases: not a JSON array");
  for (const auto& v : doc.as_array()) {
    const auto& c = v.as_object();
    auto str = [&](const char* k) { return std::string(c.at(k).as_string()); };
    s3::ClientConfig config;
    config.host = str("host");
    config.tls = c.at("tls").as_bool();
    config.credentials = {str("accessKey"), str("secretKey")};
    config.region = str("region");
    auto client = s3::Client::Make(config);
    if (!client) {
      std::cout << "error: " << client.error().text() << "\n";
      continue;
    }
    const TimePoint now = FromUnixSeconds(c.at("now").as_int64());
    const std::chrono::seconds lifetime(c.at("lifetime").as_int64());
    Result<std::string> url;
    if (str("method") == "GET") {
      url = client->PresignGet(str("bucket"), str("key"), lifetime, now);
    } else {
      std::optional<std::int64_t> length;
      if (c.contains("contentLength")) length = c.at("contentLength").as_int64();
      url = client->PresignPut(str("bucket"), str("key"), lifetime, now, length);
    }
    std::cout << (url ? *url : "error: " + url.error().text()) << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "presign") return presignCases(args[1]);
  const bool withKey = !args.empty() && (args[0] == "stat" || args[0] == "remove");
  if (args.empty() || args.size() != (withKey ? 5u : 4u) || (!withKey && args[0] != "list")) {
    std::cerr << "usage: vinu_s3_probe presign <cases.json> | stat|remove|list <host> <bucket> [<key>] <timeout ms>\n";
    return 2;
  }
  s3::ClientConfig config;
  config.host = args[1];
  config.credentials = {env("S3_ACCESS_KEY"), env("S3_SECRET_KEY")};
  auto client = s3::Client::Make(config);
  if (!client) return fail(client.error().text());
  const auto timeout = std::chrono::milliseconds(std::atoll(args.back().c_str()));
  if (args[0] == "stat") {
    auto size = client->Stat(args[2], args[3], timeout);
    if (!size) return fail(size.error().text());
    std::cout << *size << "\n";
  } else if (args[0] == "remove") {
    auto r = client->Remove(args[2], args[3], timeout);
    if (!r) return fail(r.error().text());
    std::cout << "removed\n";
  } else {
    auto objects = client->List(args[2], timeout);
    if (!objects) return fail(objects.error().text());
    boost::json::array out;
    for (const auto& o : *objects) {
      out.push_back(boost::json::object{{"key", o.key}, {"size", o.size}, {"lastModified", o.lastModified}});
    }
    std::cout << boost::json::serialize(out) << "\n";
  }
  return 0;
}
