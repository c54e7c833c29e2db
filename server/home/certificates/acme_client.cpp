/*
 * Obtains a certificate for one IP address from an ACME authority in a single blocking call.
 * Obtain checks its options before any network access, then leads a session through directory,
 * account, order, authorisation, finalisation and download, each step using what earlier ones
 * returned. Signed requests go through Post, which spends one nonce per attempt, while send picks
 * up the next nonce from the answers. authorize keeps the HTTP-01 responder alive while the
 * authority validates, and all polling shares one deadline.
 */
#include "home/certificates/acme_client.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "core/address.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/http/client.h"
#include "core/json_writer.h"
#include "core/url.h"
#include "home/certificates/acme_jws.h"
#include "home/certificates/acme_messages.h"
#include "home/certificates/acme_responder.h"

namespace vinu::home::certificates::acme {

namespace {

using steadyClock = std::chrono::steady_clock;

// Authorities hand out a fresh nonce with every answer, a badNonce one
// included, so a retry normally succeeds at once; the bound only keeps a
// server that rejects everything from holding us forever.
constexpr int kNonceAttempts = 16;
// The only problem type that Post retries; other refusals go straight back to the caller.
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
constexpr std::size_t kExcerptBytes = 200;

// An answer kept with the method and URL that led to it, so that statusError can name the request.
struct reply {
  std::string method;
  std::string url;
  int status = 0;
  http::Headers headers;
  std::string body;
};

// Printable start of a body that is not a problem document, on one line.
std::string excerpt(std::string_view body) {
  std::string out(body.substr(0, kExcerptBytes));
  for (char& c : out) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and
    // UTF-8 text would turn into spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// "acme: 429 POST https://x/new-order: <type>: <detail>".
Error statusError(const reply& r) {
  std::string text = "acme: " + std::to_string(r.status) + " " + r.method + " " + r.url + ": ";
  // A problem document speaks for itself. Otherwise a 502 with the body "Bad", a newline and
  // "gateway" ends in "unexpected answer: Bad gateway".
  if (auto problem = ProblemText(r.body); !problem.empty()) return Error(text + problem);
  text += "unexpected answer";
  if (!r.body.empty()) text += ": " + excerpt(r.body);
  return Error(text);
}

// Transport failures keep the runtime's words ("dial tcp ...: connection
// refused"); an expired whole-request limit also names the limit, so that it
// reads as the timeout it is.
// Every answer of an authority is a small JSON document or a certificate
// chain of a few kilobytes; anything much larger is not read whole.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

Error transportError(const Error& e, std::chrono::seconds limit) {
  std::string text = "acme: " + e.text();
  // The timeout is recognised by its wording, so this text must stay in step with the HTTP
  // client's messages.
  if (text.find("timed out") != std::string::npos) text += " (timeout " + std::to_string(limit.count()) + "s)";
  return Error(text);
}

// A certificate signing request for the one IP address, signed by key.
Result<std::string> makeCsr(const crypto::EcdsaP256Key& key, const net::IpAddress& ip) {
  auto* pkey = static_cast<EVP_PKEY*>(key.native());
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(sk_GENERAL_NAME_new_null(), GENERAL_NAMES_free);
  // Starts null because X509V3_add1_i2d creates the stack itself; it is then freed by hand,
  // whether or not the build succeeded.
  STACK_OF(X509_EXTENSION)* extensions = nullptr;
  auto freeExtensions = [&] { sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free); };
  if (!req || !names) return Fail("csr: out of memory");

  const auto bytes16 = ip.Bytes16();
  const auto bytes4 = ip.Bytes4();
  const std::uint8_t* data = ip.Is4() ? bytes4.data() : bytes16.data();
  const int size = ip.Is4() ? 4 : 16;
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  GENERAL_NAME* name = GENERAL_NAME_new();
  // Nothing owns these two objects yet. Both free functions accept null, so one branch covers
  // every way this can fail.
  if (octets == nullptr || name == nullptr || ASN1_OCTET_STRING_set(octets, data, size) != 1) {
    ASN1_OCTET_STRING_free(octets);
    GENERAL_NAME_free(name);
    return Fail("csr: out of memory");
  }
  // This hands octets over to name, so from here freeing name frees both. A successful push in
  // turn hands name to names, and freeing it after that would be a double free.
  GENERAL_NAME_set0_value(name, GEN_IPADD, octets);
  if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
    GENERAL_NAME_free(name);
    return Fail("csr: out of memory");
  }

  // The signature comes last because it covers the key and extensions set before it. Version 0 is
  // how PKCS#10 encodes its version 1, and X509_REQ_sign returns the signature's size, hence the
  // comparison with 0.
  const bool built = X509_REQ_set_version(req.get(), 0) == 1 && X509_REQ_set_pubkey(req.get(), pkey) == 1 &&
                     X509V3_add1_i2d(&extensions, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1 &&
                     X509_REQ_add_extensions(req.get(), extensions) == 1 &&
                     X509_REQ_sign(req.get(), pkey, EVP_sha256()) > 0;
  freeExtensions();
  if (!built) return Fail("csr: cannot build the request");
  // The first call, with no buffer, only measures. The second writes and moves its pointer past
  // the end, so it is given the separate variable out.
  const int length = i2d_X509_REQ(req.get(), nullptr);
  if (length <= 0) return Fail("csr: cannot encode the request");
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &out);
  return der;
}

// One issuance's conversation with the authority: the nonce in hand, the
// account once known, and the signed requests.
class session {
 public:
  // The options are held by reference and must outlive the session.
  session(const options& o, http::Client client, crypto::EcdsaP256Key key)
      : o_(o), client_(std::move(client)), key_(std::move(key)) {}

  const crypto::EcdsaP256Key& key() const { return key_; }
  const std::string& accountUrl() const { return kid_; }

  Result<void> LoadDirectory() {
    // A plain unsigned GET, since the address for fetching nonces is itself part of the directory.
    auto r = send("GET", o_.directoryUrl, {}, {});
    if (!r) return Fail(r.error());
    if (r->status != 200) return Fail(statusError(*r));
    auto d = DecodeDirectory(r->body);
    if (!d) return Fail(d.error().wrap("acme"));
    dir_ = std::move(*d);
    return {};
  }

  // newAccount with the key itself: the authority answers 201 with a new
  // account or 200 with the one that already exists for the key.
  Result<void> Register() {
    json::Writer w;
    w.BeginObject().Member("termsOfServiceAgreed", o_.acceptTerms);
    if (!o_.contactEmail.empty()) w.Key("contact").BeginArray().String("mailto:" + o_.contactEmail).EndArray();
    w.EndObject();
    auto r = Post(dir_.newAccount, w.str());
    if (!r) return Fail(r.error());
    if (r->status != 200 && r->status != 201) return Fail(statusError(*r));
    const std::string location(r->headers.Get("Location"));
    if (location.empty()) return Fail("acme: newAccount answer without the account URL");
    auto acct = DecodeAccount(r->body);
    if (!acct) return Fail(acct.error().wrap("acme"));
    // An answer without a status is accepted; a stated status other than "valid" stops the
    // issuance before an order is made.
    if (!acct->status.empty() && acct->status != "valid")
      return Fail("acme: account " + location + " is " + acct->status);
    // Until this point kid_ is empty, and Register's own request is signed that way. Later
    // requests are signed with the account URL, so Register must come before NewOrder.
    kid_ = location;
    return {};
  }

  Result<std::pair<std::string, order>> NewOrder(const std::string& identifier) {
    json::Writer w;
    w.BeginObject().Key("identifiers").BeginArray();
    w.BeginObject().Member("type", "ip").Member("value", identifier).EndObject();
    w.EndArray();
    if (!o_.profile.empty()) w.Member("profile", o_.profile);
    w.EndObject();
    auto r = Post(dir_.newOrder, w.str());
    if (!r) return Fail(r.error());
    if (r->status != 200 && r->status != 201) return Fail(statusError(*r));
    // The order's URL is read from this header alone, and it is returned with the order because
    // the later polls need it.
    const std::string location(r->headers.Get("Location"));
    if (location.empty()) return Fail("acme: newOrder answer without the order URL");
    auto decoded = DecodeOrder(r->body);
    if (!decoded) return Fail(decoded.error().wrap("acme"));
    return std::pair{location, std::move(*decoded)};
  }

  // A signed POST; an empty payload makes it a POST-as-GET. A badNonce
  // refusal is retried with the nonce that came with it.
  Result<reply> Post(const std::string& url, std::string_view payload, std::string_view accept = {}) {
    for (int attempt = 1;; ++attempt) {
      // The nonce is part of what is signed, so each attempt takes a new one and signs again
      // instead of resending the refused request.
      auto nonce = takeNonce();
      if (!nonce) return Fail(nonce.error());
      auto jws = SignJws(signer{key_, kid_}, *nonce, url, payload);
      if (!jws) return Fail(jws.error().wrap("acme"));
      auto r = send("POST", url, std::move(*jws), accept);
      if (!r) return r;
      // On the sixteenth badNonce this condition fails and the refusal becomes the error. Since
      // statuses from 400 up never leave as a reply, callers only have to judge the lower ones.
      if (r->status >= 400 && attempt < kNonceAttempts && ProblemType(r->body) == kBadNonce) continue;
      if (r->status >= 400) return Fail(statusError(*r));
      return r;
    }
  }

  // Fetches url until final says the object is done or the deadline passes;
  // between fetches it waits as the authority's Retry-After asks, within
  // bounds.
  template <class T, class Decode, class Final>
  Result<T> Poll(const std::string& url, Decode decode, Final final, std::string_view what,
                 steadyClock::time_point deadline) {
    for (;;) {
      auto r = Post(url, "");
      if (!r) return Fail(r.error());
      auto value = decode(r->body);
      if (!value) return Fail(value.error().wrap("acme"));
      // Checked before the deadline, so an object found finished by the last fetch is returned
      // even if time has just run out. At least one fetch happens in any case.
      if (final(*value)) return std::move(*value);
      const auto now = steadyClock::now();
      if (now >= deadline)
        return Fail("acme: timeout: " + std::string(what) + " still " + value->status + " after " +
                    std::to_string(o_.orderWait.count()) + "s");
      // The time left is passed along and is above zero here, because an expired deadline has
      // already returned.
      std::this_thread::sleep_for(
          PollDelay(r->headers.Get("Retry-After"), std::chrono::system_clock::now(), deadline - now));
    }
  }

 private:
  Result<reply> send(std::string method, std::string url, std::string body, std::string_view accept) {
    http::ClientRequest req;
    req.method = method;
    req.url = url;
    req.body = std::move(body);
    if (method == "POST") req.headers.Set("Content-Type", "application/jose+json");
    if (!accept.empty()) req.headers.Set("Accept", accept);
    auto r = client_.Do(req);
    if (!r) return Fail(transportError(r.error(), o_.requestTimeout));
    // Stored before anyone looks at the status, so error answers supply a nonce too; Post's retry
    // depends on this. An answer without the header leaves nonce_ as it was.
    if (auto fresh = r->headers.Get("Replay-Nonce"); !fresh.empty()) nonce_ = std::string(fresh);
    return reply{std::move(method), std::move(url), r->status, std::move(r->headers), std::move(r->body)};
  }

  Result<std::string> takeNonce() {
    // The extra HEAD request is made only with no nonce in hand; if the directory's answer already
    // brought one, the first POST uses that.
    if (!nonce_) {
      auto r = send("HEAD", dir_.newNonce, {}, {});
      if (!r) return Fail(r.error());
      if (r->status < 200 || r->status > 299) return Fail(statusError(*r));
      // send stores the nonce as a side effect, so a successful status alone does not prove that
      // one arrived.
      if (!nonce_) return Fail("acme: " + dir_.newNonce + " gave no Replay-Nonce");
    }
    // Taking the nonce empties the member, so the same one is not signed twice.
    return std::exchange(nonce_, std::nullopt).value();
  }

  const options& o_;
  http::Client client_;
  crypto::EcdsaP256Key key_;
  directory dir_;
  std::string kid_;
  std::optional<std::string> nonce_;
};

Result<crypto::EcdsaP256Key> accountKey(std::string_view pem) {
  auto key = crypto::EcdsaP256Key::FromPem(pem);
  if (key) return key;
  // Damaged PEM and a wrong kind of key are told apart by the error's exact text, which must match
  // the crypto module's.
  if (key.error().text() == "invalid private key pem") return Fail("acme: invalid ACME account key");
  return Fail("acme: unsupported ACME account key type: " + key.error().text());
}

// Final does not mean successful: "invalid" ends the polling as well, so authorize still checks
// for "valid" afterwards.
bool isFinalAuthorization(const authorization& a) { return a.status != "pending"; }

// Answers every pending authorisation through HTTP-01, with the responder
// listening from just before the first answer until all are final.
Result<void> authorize(session& s, const std::vector<std::string>& urls, const std::string& address,
                       steadyClock::time_point deadline) {
  struct pending {
    std::string url;
    std::string identifier;
    challenge http01;
  };
  std::vector<pending> todo;
  std::map<std::string, std::string> answers;
  // The first pass only collects. The responder takes the whole token table when it starts, so
  // every token must be known before then.
  for (const auto& url : urls) {
    auto r = s.Post(url, "");
    if (!r) return Fail(r.error());
    auto a = DecodeAuthorization(r->body);
    if (!a) return Fail(a.error().wrap("acme"));
    if (a->status == "valid") continue;  // validated for this account before
    if (a->status != "pending") return Fail("acme: authorization for " + a->identifierValue + " is " + a->status);
    auto c = std::find_if(a->challenges.begin(), a->challenges.end(),
                          [](const challenge& c) { return c.type == "http-01"; });
    if (c == a->challenges.end()) return Fail("acme: no http-01 challenge offered for " + a->identifierValue);
    if (c->token.empty() || c->url.empty()) return Fail("acme: http-01 challenge without token or url");
    // The answer joins the token with the account key, so it must come from the key that signs
    // this session's requests.
    answers[c->token] = KeyAuthorization(c->token, s.key());
    todo.push_back({url, a->identifierValue, *c});
  }
  if (todo.empty()) return {};

  // Holding the result in a local keeps the responder alive through the polls below and releases
  // it on every return, failures included.
  auto listening = responder::Start(address, std::move(answers));
  if (!listening) return Fail(listening.error());
  for (const auto& p : todo) {
    if (p.http01.status != "pending") continue;  // already answered by an earlier attempt
    // The empty JSON object asks the authority to start validating; an empty payload would only
    // fetch the challenge.
    if (auto r = s.Post(p.http01.url, "{}"); !r) return Fail(r.error());
  }
  for (const auto& p : todo) {
    auto a = s.Poll<authorization>(p.url, DecodeAuthorization, isFinalAuthorization,
                                   "authorization for " + p.identifier, deadline);
    if (!a) return Fail(a.error());
    if (a->status == "valid") continue;
    std::string why;
    // If several challenges carry an error, the last one is reported.
    for (const auto& c : a->challenges) {
      if (!c.error.empty()) why = c.error;
    }
    return Fail("acme: authorization for " + p.identifier + " is " + a->status + (why.empty() ? "" : ": " + why));
  }
  return {};
}

// Takes the poll's result as it is, so a failed poll passes through unchanged. An order that ended
// as "invalid" when "ready" was wanted fails with the order's own error appended, if it has one.
Result<order> requireStatus(Result<order> o, std::string_view wanted, const std::string& url) {
  if (!o) return o;
  if (o->status == wanted) return o;
  return Fail("acme: order " + url + " is " + o->status + (o->error.empty() ? "" : ": " + o->error));
}

Result<std::string> checkAddress(std::string_view address) {
  // The host may be left out, but a given one must be a literal IP, so a name such as "localhost"
  // is refused.
  auto hp = net::SplitHostPort(address);
  if (!hp || !net::ParsePort(hp->port) || (!hp->host.empty() && !net::IpAddress::Parse(hp->host)))
    return Fail("acme: invalid HTTP-01 responder address \"" + std::string(address) + "\"");
  return std::string(address);
}

}  // namespace

Result<issuedCertificate> Obtain(const options& o) {
  auto key = accountKey(o.accountKeyPem);
  if (!key) return Fail(key.error());
  const auto ip = net::IpAddress::Parse(o.ip);
  if (!ip) return Fail("acme: invalid IP identifier \"" + o.ip + "\"");
  // The order's identifier is written from the parsed address, not copied from the option, and the
  // CSR uses the same parsed value, so the two agree.
  const std::string identifier = ip->ToString();
  auto address = checkAddress(o.responderAddress);
  if (!address) return Fail(address.error());
  auto url = net::ParseUrl(o.directoryUrl);
  if (!url || url->scheme != "https" || url->Hostname().empty())
    return Fail("acme: directory URL must be an https URL: \"" + o.directoryUrl + "\"");

  auto client = http::Client::Make({.timeout = o.requestTimeout, .roots = o.roots, .maxBodyBytes = kMaxAnswerBytes});
  if (!client) return Fail(client.error().wrap("acme"));
  // The account key moves into the session here; later code reaches it through key().
  session s(o, std::move(*client), std::move(*key));

  if (auto d = s.LoadDirectory(); !d) return Fail(d.error());
  if (auto a = s.Register(); !a) return Fail(a.error());
  auto created = s.NewOrder(identifier);
  if (!created) return Fail(created.error());
  // One allowance covers the authorisations and both order polls: with the default 180 seconds,
  // validation that takes 170 leaves 10 for the rest.
  const auto deadline = steadyClock::now() + o.orderWait;
  const auto& [orderUrl, first] = *created;
  // "ready" counts as final along with "valid" and "invalid", so one test serves both polls and
  // requireStatus decides which outcome was wanted.
  auto isFinalOrder = [](const order& x) { return x.status != "pending" && x.status != "processing"; };

  if (first.status == "pending") {
    if (auto a = authorize(s, first.authorizations, *address, deadline); !a) return Fail(a.error());
  }
  // The order is fetched again because the first copy predates validation; the finalize URL is
  // read from this newer one.
  auto ready = requireStatus(s.Poll<order>(orderUrl, DecodeOrder, isFinalOrder, "order " + orderUrl, deadline),
                             "ready", orderUrl);
  if (!ready) return Fail(ready.error());
  if (ready->finalize.empty()) return Fail("acme: order " + orderUrl + " has no finalize URL");

  // A new key for each issuance, separate from the account key. It lives only in this call until
  // the result carries it out, so a later failure discards it.
  const auto certificateKey = crypto::EcdsaP256Key::Generate();
  auto csr = makeCsr(certificateKey, *ip);
  if (!csr) return Fail(csr.error().wrap("acme"));
  json::Writer w;
  w.BeginObject().Member("csr", Base64UrlEncode(*csr)).EndObject();
  // The order in this answer is not read; the poll that follows decides whether the certificate
  // was issued.
  if (auto f = s.Post(ready->finalize, w.str()); !f) return Fail(f.error());
  auto issued = requireStatus(s.Poll<order>(orderUrl, DecodeOrder, isFinalOrder, "order " + orderUrl, deadline),
                              "valid", orderUrl);
  if (!issued) return Fail(issued.error());
  if (issued->certificate.empty()) return Fail("acme: valid order " + orderUrl + " without a certificate URL");

  auto chain = s.Post(issued->certificate, "", "application/pem-certificate-chain");
  if (!chain) return Fail(chain.error());
  // Post has already turned statuses from 400 up into errors, so this catches the rest, such as a
  // 204 or a 200 whose body holds no PEM certificate.
  if (chain->status != 200 || chain->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return Fail(statusError(*chain));
  return issuedCertificate{std::move(chain->body), certificateKey.PrivateKeyPkcs8Pem(), s.accountUrl()};
}

}  // namespace vinu::home::certificates::acme
