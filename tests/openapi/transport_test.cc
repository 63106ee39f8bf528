/*
 * Sends requests through HttpClient over loopback sockets to scripted servers and checks both ends
 * of each exchange. A test scripts a reply for a method and path, makes the call, then compares
 * the HttpResult with the requests the server recorded. In that result the body and the error are
 * separate: an empty optional body means that no reply is handed back, an engaged one may be
 * empty, and both can be set when a transfer breaks midway. The recorded requests pile up until
 * they are cleared, so tests that count them clear them between cases. Proxy and certificate
 * variables are unset before requests go out.
 */
#include "openapi/transport.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/codings.h"
#include "support/fake_platform.h"
#include "support/scoped_env.h"

namespace tarnwell::openapi {
namespace {

using tarnwell::testing::Brotli;
using tarnwell::testing::FakePlatform;
using tarnwell::testing::Gzip;
using tarnwell::testing::RecordedRequest;
using tarnwell::testing::ScopedEnv;
using tarnwell::testing::ScriptedReply;

// Cleared before the client is used, so that a proxy or certificate setting of the machine running
// the tests cannot steer a request. Both spellings are listed because the client reads the
// lower-case proxy names as well.
constexpr const char* kClientEnvironment[] = {
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",   "ALL_PROXY",
    "all_proxy",  "NO_PROXY",   "no_proxy",    "SSL_CERT_FILE", "SSL_CERT_DIR",
};

// 1 MiB of text that compresses poorly, so that its coded form spans many reads.
std::string LargeText() {
  // The fixed seed gives the same text on every run. The arithmetic is unsigned and wraps at 32
  // bits by definition.
  std::string text;
  text.reserve(1 << 20);
  std::uint32_t state = 12345;
  while (text.size() < (1u << 20)) {
    // A linear congruential step. Its low bits repeat after short periods, so the letter is taken
    // from bit 16 up; otherwise the text would be regular enough to compress well. 26 even letters
    // carry about 4.7 bits each, which keeps the coded form above half a MiB.
    state = state * 1103515245u + 12345u;
    text.push_back(static_cast<char>('a' + (state >> 16) % 26));
  }
  return text;
}

// The order of the members matters: they are built from top to bottom and destroyed from bottom to
// top.
class TransportTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, client_ included. Unsetting the variables this late
  // still works because the client reads them when a request is made, which the proxy and
  // certificate tests rely on too.
  TransportTest() {
    for (const char* name : kClientEnvironment) env_.Unset(name);
  }

  // The path is appended to the base URL unchanged, so it must bring its own leading slash. An
  // empty method goes out as GET, and null headers add none.
  HttpResult Call(std::string_view path, std::string_view method = "",
                  std::string_view post_data = "", const HttpHeaders* headers = nullptr) {
    return client_.Request(platform_.base_url() + std::string(path), method, post_data, headers);
  }

  // Works on a copy of the recorded requests. With none recorded it notes a failure and returns an
  // empty record, because back() on an empty vector is undefined. ADD_FAILURE is used since the
  // ASSERT macros need a function that returns void.
  RecordedRequest LastRequest() const {
    const auto requests = platform_.requests();
    if (requests.empty()) {
      ADD_FAILURE() << "the platform received no request";
      return {};
    }
    return requests.back();
  }

  // First, so that it is in place before the client is built and goes away after it.
  const HttpGlobal curl_;
  ScopedEnv env_;
  FakePlatform platform_;
  HttpClient client_;  // made after the platform, so gone before it stops
};

// The rows pin down when an empty body still announces its length: POST and PATCH send
// "Content-Length: 0", while GET, DELETE, HEAD and the lower-case "post" send no such header. A
// body that is present is counted in bytes, so {"a":1} gives 7.
TEST_F(TransportTest, SendsTheMethodAndBodyAsGiven) {
  const struct {
    std::string_view method;
    std::string_view post_data;
    std::string_view sent_method;
    std::string_view content_length;  // "" for none
  } cases[] = {
      {"", "", "GET", ""},
      {"GET", "", "GET", ""},
      {"POST", "", "POST", "0"},
      {"POST", R"({"a":1})", "POST", "7"},
      {"PUT", "x", "PUT", "1"},
      {"PATCH", "", "PATCH", "0"},
      {"DELETE", "", "DELETE", ""},
      {"post", "", "post", ""},  // a method other than "POST", sent as it is
      {"HEAD", "", "HEAD", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with body \"" + std::string(c.post_data) + "\"");
    // Scripted under the method expected on the wire. A request sent with another method would
    // meet the platform's 404 reply, and the body check below would fail as well.
    platform_.Reply(std::string(c.sent_method), "/m", {.body = "ok"});
    const HttpResult result = Call("/m", c.method, c.post_data);
    // The streamed text is evaluated only when the expectation fails, which is when the error is
    // set, so reading through the optional here is valid.
    EXPECT_FALSE(result.error) << result.error->text;
    // For HEAD the body must be an engaged, empty string; an empty optional would not compare
    // equal to "".
    EXPECT_EQ(result.body, c.sent_method == "HEAD" ? "" : "ok");
    const RecordedRequest seen = LastRequest();
    EXPECT_EQ(seen.method, c.sent_method);
    EXPECT_EQ(seen.body, c.post_data);
    EXPECT_EQ(seen.Header("Content-Length"), c.content_length);
    // The length of the body is known beforehand, so Content-Length alone frames it.
    EXPECT_EQ(seen.HeaderCount("Transfer-Encoding"), 0u);
    EXPECT_EQ(seen.HeaderCount("Content-Type"), 0u);  // no form type of libcurl's
    // libcurl can add "Expect: 100-continue" to a request with a body, and would then hold the
    // body back for an interim answer.
    EXPECT_EQ(seen.HeaderCount("Expect"), 0u);
  }
}

TEST_F(TransportTest, CallsInARowEachSendTheirOwnRequest) {
  // The handle keeps its setup from one call to the next; each call must still go out with its
  // own method, target, headers and body, whether or not the one before was of the same kind.
  const struct {
    std::string_view method;
    std::string_view target;
    std::string_view post_data;
    std::string_view token;
  } calls[] = {
      {"GET", "/a?x=1", "", "t1"},
      {"GET", "/b", "", "t2"},
      {"POST", "/c", R"({"a":1})", "t2"},
      {"POST", "/c", R"({"bb":22})", "t2"},
      {"POST", "/d", "", "t3"},
      {"GET", "/a?y=2", "", "t3"},
      {"HEAD", "/a", "", "t3"},
      {"HEAD", "/b", "", "t3"},
      {"PUT", "/e", "x", "t3"},
      {"PUT", "/e", "yyy", "t4"},
      {"GET", "/f", "", "t4"},
  };
  // Each of the four methods is scripted on each of the six paths, so a call that goes out with a
  // leftover method or path still gets a normal reply. The mistake then shows in the recorded
  // request and not as a puzzling 404.
  for (const char* method : {"GET", "POST", "HEAD", "PUT"}) {
    for (const char* path : {"/a", "/b", "/c", "/d", "/e", "/f"}) {
      platform_.Reply(method, path, {.body = "ok"});
    }
  }
  // The order of the rows is the test. The POST bodies go from 7 bytes to 9 and then to none, so a
  // length or body kept from the call before would show. Runs of GET, HEAD and PUT cover repeats
  // of one kind, and the changes between them cover switching.
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const HttpHeaders headers{{"access_token", std::string(c.token)}};
    const HttpResult result = Call(c.target, c.method, c.post_data, &headers);
    ASSERT_FALSE(result.error) << result.error->text;
    const RecordedRequest seen = LastRequest();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.body, c.post_data);
    EXPECT_EQ(seen.Header("access_token"), c.token);
    // For POST and PUT the length comes from this row's own body, so the empty POST to "/d"
    // expects "0". GET and HEAD expect no header, which reads as "".
    EXPECT_EQ(seen.Header("Content-Length"),
              c.method == "POST" || c.method == "PUT" ? std::to_string(c.post_data.size()) : "");
  }
}

TEST_F(TransportTest, RefusesWhatCannotBeSent) {
  // Sent as it stands, the line break would end the header and start a second one, X-Forged, that
  // the caller never named as a header.
  const HttpHeaders injected = {{"access_token", "t\r\nX-Forged: 1"}};
  const HttpHeaders bad_name = {{"bad name", "v"}};
  // A missing scheme and an empty one are told apart: "open/v1/user_info?" has none and is
  // reported as the unsupported scheme "", whereas "://x" fails while it is parsed. Errors about a
  // URL quote it in full, except for the control character, where the row gives only the fixed
  // part of the message.
  const struct {
    std::string_view name;
    std::string url;
    std::string_view method;
    const HttpHeaders* headers;
    std::string error;
  } cases[] = {
      {"bare path", "open/v1/user_info?", "GET", nullptr,
       R"(Get "open/v1/user_info?": unsupported protocol scheme "")"},
      {"other scheme", "ftp://127.0.0.1/x", "POST", nullptr,
       R"(Post "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"no host", "http:///x", "", nullptr, R"(Get "http:///x": http: no Host in request URL)"},
      {"only a scheme", "https://", "", nullptr, R"(Get "https://": http: no Host in request URL)"},
      {"empty scheme", "://x", "", nullptr, R"(parse "://x": missing protocol scheme)"},
      {"control character", platform_.base_url() + "/a\nb", "", nullptr,
       "net/url: invalid control character in URL"},
      {"method with a space", platform_.base_url() + "/m", "GE T", nullptr,
       R"(net/http: invalid method "GE T")"},
      {"method with a line break", platform_.base_url() + "/m", "GET\r\n", nullptr,
       "net/http: invalid method"},
      {"line break in a value", platform_.base_url() + "/m", "GET", &injected,
       R"(net/http: invalid header field value for "Access_token")"},
      {"space in a name", platform_.base_url() + "/m", "GET", &bad_name,
       R"(net/http: invalid header field name "bad name")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes to the client directly, since Call would put the platform's address in front of URLs
    // that must be tried bare.
    const HttpResult result = client_.Request(c.url, c.method, "", c.headers);
    EXPECT_FALSE(result.body.has_value());
    ASSERT_TRUE(result.error.has_value());
    // Compared as a part of the text, because some rows hold only a piece of the full message.
    EXPECT_NE(result.error->text.find(c.error), std::string::npos) << result.error->text;
  }
  // Checked once for all rows. Those aimed at the platform's own address show that a bad method or
  // header is caught before a request goes out.
  EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(TransportTest, ReportsAFailedConnectionWithoutABody) {
  // Relies on nothing listening on port 1 of the loopback address, so the connection is refused at
  // once.
  const HttpResult result = client_.Request("http://127.0.0.1:1/x", "POST", "{}", nullptr);
  EXPECT_FALSE(result.body.has_value());
  ASSERT_TRUE(result.error.has_value());
  EXPECT_TRUE(result.error->text.starts_with(R"(Post "http://127.0.0.1:1/x": )"))
      << result.error->text;
  // The words after the prefix come from the failed connection and may differ between systems, so
  // the test asks only that some are there.
  EXPECT_GT(result.error->text.size(), std::string_view(R"(Post "http://127.0.0.1:1/x": )").size());
}

// Canonical form raises the first letter and each letter after a hyphen and lowers the rest:
// "x-DUP" becomes "X-Dup", but "access_token" becomes "Access_token", as an underscore does not
// start a new word. The caller's User-Agent and Host are overridden by the client's own values.
TEST_F(TransportTest, SendsTheUrlAsGivenAndEachHeaderOnceInCanonicalForm) {
  const HttpHeaders headers = {
      {"access_token", "tok-1"},
      {"content-type", "application/json"},
      {"user-agent", "curl/8"},
      {"x-DUP", "a"},
      {"X-dup", "b"},
      {"x-empty", ""},
      {"HOST", "elsewhere"},
  };
  const HttpResult result = Call("/open/v1/../v1/user_info?", "GET", "", &headers);
  EXPECT_FALSE(result.error) << result.error->text;
  const RecordedRequest seen = LastRequest();
  // The "/../" and the bare "?" at the end must both survive. libcurl removes dot segments from a
  // path unless it is told to leave them.
  EXPECT_EQ(seen.target, "/open/v1/../v1/user_info?");
  // A multiset leaves the order of the headers open but still counts a line that is sent twice.
  std::multiset<std::string> lines;
  for (const auto& [name, value] : seen.headers) lines.insert(name + ": " + value);
  // Which of two keys that differ only in case wins is not settled; that one line goes out is.
  const std::string dup = seen.Header("X-Dup");
  EXPECT_TRUE(dup == "a" || dup == "b") << dup;
  // The whole set is compared, so an unexpected header, such as the Accept that libcurl adds by
  // itself, fails the test. The empty X-Empty must go out too, though libcurl drops a header given
  // as a name and colon with nothing after it.
  EXPECT_EQ(lines, (std::multiset<std::string>{
                       "Host: 127.0.0.1:" + std::to_string(platform_.port()),
                       "Access_token: tok-1",
                       "Content-Type: application/json",
                       "X-Dup: " + dup,
                       "X-Empty: ",
                       "Accept-Encoding: gzip",
                       "User-Agent: mcp",
                   }));
}

TEST_F(TransportTest, ReturnsTheBodyWhateverTheStatus) {
  // A status of 400 or 500 is still a complete exchange, so it leaves the error unset. Callers
  // have to read the status code's meaning out of the body.
  for (const int status : {200, 201, 400, 404, 500, 503}) {
    SCOPED_TRACE(status);
    const std::string body = R"({"code":)" + std::to_string(status) + R"(,"msg":"x"})";
    platform_.Reply("POST", "/s", {.status = status, .body = body});
    const HttpResult result = Call("/s", "POST", "{}");
    EXPECT_EQ(result.body, body);
    EXPECT_FALSE(result.error);
  }
  // No script matches this path, so the platform answers with its own 404, which is passed on like
  // any other reply.
  const HttpResult unscripted = Call("/nowhere");
  EXPECT_EQ(unscripted.body, R"({"code":404,"msg":"not scripted"})");
  EXPECT_FALSE(unscripted.error);
}

// The two codings are matched differently. "br" is decoded only when the header is exactly that,
// so "BR" and "br, gzip" hand back the coded bytes, while "gzip" is matched in either case. Any
// coding not decoded is no error: the body is returned as it came.
TEST_F(TransportTest, DecodesExactlyTheCodingsItShould) {
  const std::string text = R"({"code":0,"msg":"success","data":{"name":"Tarnwell豆"}})";
  const std::string br = Brotli(text);
  const std::string gz = Gzip(text);
  // Two gzip members in a row decode to their texts joined together. The deflate row reuses the
  // gzip bytes, since they are only passed through. An empty "br" body counts as complete and
  // empty, although a stream cut after its first byte is an error.
  const struct {
    std::string_view name;
    std::string_view content_encoding;  // "" for none
    std::string wire;
    std::string body;
  } cases[] = {
      {"br", "br", br, text},
      {"br upper case", "BR", br, br},
      {"br among others", "br, gzip", br, br},
      {"gzip", "gzip", gz, text},
      {"gzip upper case", "GZIP", gz, text},
      {"gzip members back to back", "gzip", gz + Gzip("[1]"), text + "[1]"},
      {"deflate", "deflate", gz, gz},
      {"identity", "", text, text},
      {"empty br", "br", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReply reply{.body = c.wire};
    // The header is left out altogether when no coding is given, not sent with an empty value.
    if (!c.content_encoding.empty()) {
      reply.headers.emplace_back("Content-Encoding", std::string(c.content_encoding));
    }
    platform_.Reply("GET", "/c", reply);
    const HttpResult result = Call("/c");
    EXPECT_FALSE(result.error) << result.error->text;
    EXPECT_EQ(result.body, c.body);
    // The request offers gzip alone, even though a reply in br is decoded when one comes.
    EXPECT_EQ(LastRequest().Header("Accept-Encoding"), "gzip");
  }
}

TEST_F(TransportTest, LeavesGzipToACallerThatAskedForIt) {
  const std::string gz = Gzip("plain");
  platform_.Reply("GET", "/c", {.body = gz, .headers = {{"Content-Encoding", "gzip"}}});
  // Naming the header, in whatever case, takes over decoding from the client: the gzip reply below
  // comes back still coded.
  const HttpHeaders headers = {{"accept-encoding", "gzip, br"}};
  const HttpResult result = Call("/c", "GET", "", &headers);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.body, gz);
  const RecordedRequest seen = LastRequest();
  // The caller's value replaces the client's own "gzip" offer and is not sent beside it.
  EXPECT_EQ(seen.HeaderCount("Accept-Encoding"), 1u);
  EXPECT_EQ(seen.Header("Accept-Encoding"), "gzip, br");
}

TEST_F(TransportTest, ReturnsTheBytesDecodedBeforeACodingFault) {
  const std::string large = LargeText();
  const std::string text = "the whole text";
  const std::string br = Brotli(large);
  const std::string gz = Gzip(large);
  std::string bad_crc = Gzip(text);
  // A gzip stream ends in eight bytes, the CRC-32 and then the length. The byte at size() - 8 is
  // thus the first of the checksum; flipping one bit there leaves the data intact and spoils only
  // the check. The cast is needed because ^ yields an int.
  bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 1);
  // Each row sets bounds on the body and not its exact length, since how much is decoded before a
  // fault depends on how the bytes arrive. Half of the coded large text decodes to far more than
  // the 64 KiB asked for. Where only the end is wrong, as with a bad checksum or extra bytes, the
  // least is the full text.
  const struct {
    std::string_view name;
    std::string_view content_encoding;
    std::string wire;
    std::string_view whole;  // the body is a prefix of this
    std::size_t least;       // and at least this long
    std::string_view error;
  } cases[] = {
      {"br cut short", "br", br.substr(0, br.size() / 2), large, 64 * 1024, "unexpected EOF"},
      {"br cut at one byte", "br", br.substr(0, 1), large, 0, "unexpected EOF"},
      {"not br", "br", "this is not brotli at all", "", 0, "brotli: "},
      {"bytes after br", "br", Brotli(text) + "xx", text, text.size(), "brotli: excessive input"},
      {"gzip cut short", "gzip", gz.substr(0, gz.size() / 2), large, 64 * 1024, "unexpected EOF"},
      {"gzip checksum", "gzip", bad_crc, text, text.size(), "gzip: invalid checksum"},
      {"bytes after gzip", "gzip", Gzip(text) + "garbage", text, text.size(),
       "gzip: invalid header"},
      {"not gzip", "gzip", "plain text", "", 0, "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Reply(
        "GET", "/c",
        {.body = c.wire, .headers = {{"Content-Encoding", std::string(c.content_encoding)}}});
    const HttpResult result = Call("/c");
    // The body must be engaged even where nothing could be decoded, as for "not br".
    ASSERT_TRUE(result.body.has_value());
    // With an empty whole, this lets only an empty body pass. On failure it prints the size and
    // not the bytes.
    EXPECT_TRUE(c.whole.starts_with(*result.body)) << result.body->size();
    EXPECT_GE(result.body->size(), c.least);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_NE(result.error->text.find(c.error), std::string::npos) << result.error->text;
  }
}

TEST_F(TransportTest, FollowsAtMostTenRedirects) {
  // "/hop?n=K" redirects to "/hop?n=K-1", alternately by a relative and an absolute Location.
  platform_.Handle("GET", "/hop", [&](const RecordedRequest& request) {
    // Skips the two characters "n=", so "n=10" gives 10.
    const int n = std::stoi(request.raw_query.substr(2));
    if (n == 0) return ScriptedReply{.body = "landed"};
    const std::string next = "/hop?n=" + std::to_string(n - 1);
    // An even n answers with the bare path and an odd one with the full URL, so a single chain
    // covers both forms: 10 leads to "/hop?n=9", and 9 to the platform's address followed by
    // "/hop?n=8".
    return ScriptedReply{
        .status = 302, .headers = {{"Location", n % 2 == 0 ? next : platform_.base_url() + next}}};
  });
  const HttpResult ten = Call("/hop?n=10");
  EXPECT_FALSE(ten.error) << ten.error->text;
  EXPECT_EQ(ten.body, "landed");
  // The first request and the ten that follow it, for n from 10 down to 0.
  EXPECT_EQ(platform_.requests().size(), 11u);

  // Without this the second count would include the eleven requests of the first chain.
  platform_.ClearRequests();
  const HttpResult eleven = Call("/hop?n=11");
  EXPECT_FALSE(eleven.body.has_value());
  ASSERT_TRUE(eleven.error.has_value());
  EXPECT_NE(eleven.error->text.find("stopped after 10 redirects"), std::string::npos)
      << eleven.error->text;
  // Requests go out for n from 11 down to 1. The reply to n=1 is the eleventh redirect, which is
  // not followed, and its body is not returned either.
  EXPECT_EQ(platform_.requests().size(), 11u);
}

// After a POST, 301, 302 and 303 continue with a GET without a body, while 307 and 308 repeat the
// method and the body. A 300, a 304, or a 302 without a Location ends the exchange: that reply is
// the result, without an error.
TEST_F(TransportTest, RedirectsByTheRulesOfEachStatus) {
  const HttpHeaders headers = {{"access_token", "tok"}, {"Content-Type", "application/json"}};
  const struct {
    int status;
    std::string_view location;
    std::string_view method;  // of the request that follows; "" when none follows
    std::string_view body;
  } cases[] = {
      {301, "/to", "GET", ""},    {302, "/to", "GET", ""},    {303, "/to", "GET", ""},
      {307, "/to", "POST", "{}"}, {308, "/to", "POST", "{}"}, {300, "/to", "", ""},
      {304, "/to", "", ""},       {302, "", "", ""},
  };
  platform_.Reply("GET", "/to", {.body = "target"});
  platform_.Reply("POST", "/to", {.body = "target"});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " to \"" + std::string(c.location) + "\"");
    // A 304 reply carries no body in HTTP, so none is scripted for it.
    ScriptedReply redirect{.status = c.status, .body = c.status == 304 ? "" : "moved"};
    if (!c.location.empty()) redirect.headers.emplace_back("Location", std::string(c.location));
    platform_.Reply("POST", "/from", redirect);
    // Leaves only this row's requests, which makes requests[1] the one that followed the redirect.
    platform_.ClearRequests();
    const HttpResult result = Call("/from", "POST", "{}", &headers);
    EXPECT_FALSE(result.error) << result.error->text;
    const auto requests = platform_.requests();
    if (c.method.empty()) {
      EXPECT_EQ(result.body, redirect.body);
      EXPECT_EQ(requests.size(), 1u);
      continue;
    }
    EXPECT_EQ(result.body, "target");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/to");
    EXPECT_EQ(requests[1].method, c.method);
    EXPECT_EQ(requests[1].body, c.body);
    // Both paths are on the same server under the same address, so the token goes along. The next
    // test covers the cases where it must not.
    EXPECT_EQ(requests[1].Header("Access_token"), "tok");
  }
}

TEST_F(TransportTest, KeepsCredentialsWithTheirOrigin) {
  FakePlatform elsewhere;
  elsewhere.Reply("GET", "/to", {.body = "elsewhere"});
  elsewhere.Reply("POST", "/to", {.body = "elsewhere"});
  platform_.Reply("GET", "/to", {.body = "home"});
  const std::string home_port = std::to_string(platform_.port());
  const HttpHeaders headers = {{"access_token", "tok"},
                               {"Authorization", "Bearer tok"},
                               {"Cookie", "session=tok"},
                               {"Content-Type", "application/json"}};
  // A 307 would repeat the secret in the body at the new origin, so it is refused outright. A 308
  // with an empty body has nothing to leak that way and is followed, without the credentials.
  const struct {
    std::string_view name;
    int status;
    std::string location;
    std::string_view post_data;
    std::string_view error;  // "" when the redirect is followed
  } cases[] = {
      {"another port", 302, elsewhere.base_url() + "/to", "", ""},
      {"another host name for the same server", 302, "http://localhost:" + home_port + "/to", "",
       ""},
      {"a body to another origin", 307, elsewhere.base_url() + "/to", R"({"secret_key":"s"})",
       "refused a redirect that would send the request body to another origin"},
      {"a body-less POST to another origin", 308, elsewhere.base_url() + "/to", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReply redirect{.status = c.status, .body = "moved"};
    redirect.headers.emplace_back("Location", c.location);
    platform_.Reply("POST", "/from", redirect);
    platform_.ClearRequests();
    elsewhere.ClearRequests();
    const HttpResult result = Call("/from", "POST", c.post_data, &headers);
    // Joins what both servers saw into one list. The first request at home is the call to "/from"
    // itself and is taken out, so what is left was sent because of the redirect, wherever it
    // landed.
    std::vector<RecordedRequest> followed = platform_.requests();
    followed.erase(followed.begin());
    for (const RecordedRequest& request : elsewhere.requests()) followed.push_back(request);
    if (!c.error.empty()) {
      ASSERT_TRUE(result.error.has_value());
      EXPECT_NE(result.error->text.find(c.error), std::string::npos) << result.error->text;
      // A refusal has to come before anything is sent to the new origin.
      EXPECT_TRUE(followed.empty());
      continue;
    }
    EXPECT_FALSE(result.error) << result.error->text;
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_EQ(followed[0].path, "/to");
    for (std::string_view name : {"Access_token", "Authorization", "Cookie"}) {
      EXPECT_EQ(followed[0].HeaderCount(name), 0u) << name;
    }
    // Other headers are carried over, so the missing ones above were picked out and not lost with
    // all the rest.
    EXPECT_EQ(followed[0].Header("Content-Type"), "application/json");
  }
}

TEST(TransportTlsTest, RefusesARedirectFromHttpsToHttp) {
  // There is no fixture here, so the test makes its own setup in the same order: this first, the
  // client last.
  const HttpGlobal curl;
  ScopedEnv env;
  for (const char* name : kClientEnvironment) env.Unset(name);
  FakePlatform secure(tarnwell::testing::Tls{});
  FakePlatform plain;
  // The first hop must succeed for its redirect to be seen. Without trust in this certificate the
  // request would end in a TLS error instead.
  env.Set("SSL_CERT_FILE", secure.cert_file());
  secure.Reply("GET", "/from", {.status = 302, .headers = {{"Location", plain.base_url() + "/to"}}});
  plain.Reply("GET", "/to", {.body = "in the clear"});
  HttpClient client;
  const HttpHeaders headers = {{"access_token", "tok"}};
  const HttpResult result = client.Request(secure.base_url() + "/from", "GET", "", &headers);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_NE(result.error->text.find("refused a redirect from https to http"), std::string::npos)
      << result.error->text;
  // The token must not travel unencrypted, so even the opening request to the plain server is
  // ruled out.
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(TransportTest, LimitsTheBodyBeforeAndAfterDecoding) {
  constexpr std::uint64_t kLimit = 1 << 20;
  HttpClient limited({.max_body_bytes = kLimit});
  // 64 MiB of zeros shrink to far less than the 1 MiB limit on the wire, so the coded size stays
  // within it and only a count of the decoded bytes can refuse the reply.
  const std::string zeros(64 << 20, '\0');
  const std::string exactly(kLimit, 'x');
  std::string chunked;  // a body past the limit with no length announced
  // Chunk sizes are written in hexadecimal: 10000 is 65536 bytes. Sixteen such chunks make exactly
  // 1 MiB, so the seventeenth is the one that passes the limit.
  for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  // A chunk of size zero ends the body.
  chunked += "0\r\n\r\n";
  // The first two rows fix the boundary: a body of 1048576 bytes is accepted and one of 1048577 is
  // refused.
  const struct {
    std::string_view name;
    ScriptedReply reply;
    bool refused;
  } cases[] = {
      {"exactly the limit", {.body = exactly}, false},
      {"announced past the limit", {.body = exactly + "x"}, true},
      {"chunked past the limit", {.body = chunked, .headers = {{"Transfer-Encoding", "chunked"}}},
       true},
      {"gzip inflating past the limit",
       {.body = tarnwell::testing::Gzip(zeros), .headers = {{"Content-Encoding", "gzip"}}},
       true},
      {"Brotli decoding past the limit",
       {.body = tarnwell::testing::Brotli(zeros), .headers = {{"Content-Encoding", "br"}}},
       true},
  };
  platform_.Reply("GET", "/ok", {.body = "fine"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Reply("GET", "/big", c.reply);
    const HttpResult result = limited.Request(platform_.base_url() + "/big", "", "", nullptr);
    if (!c.refused) {
      EXPECT_FALSE(result.error) << result.error->text;
      EXPECT_EQ(result.body, exactly);
    } else {
      ASSERT_TRUE(result.error.has_value());
      EXPECT_EQ(result.error->text, "the reply is larger than the limit of 1 MiB");
      // Decoding stops within a step of the limit, however far the body would go.
      EXPECT_LE(result.body.value_or("").size(), kLimit + 64 * 1024);
    }
    // After each row the same client must still serve an ordinary call, so a refused body may
    // leave nothing behind that disturbs the next reply.
    EXPECT_EQ(limited.Request(platform_.base_url() + "/ok", "", "", nullptr).body, "fine");
  }
  // A request may name its own limit.
  platform_.Reply("GET", "/big", {.body = exactly});
  // The body fits the client's 1 MiB but not the 512 KiB named here, so the request's own limit
  // takes precedence. As this is no whole number of MiB, the message gives it in bytes.
  const HttpResult own = limited.Request(platform_.base_url() + "/big", "", "", nullptr,
                                         {.max_body_bytes = kLimit / 2});
  ASSERT_TRUE(own.error.has_value());
  EXPECT_EQ(own.error->text, "the reply is larger than the limit of 524288 bytes");
}

TEST_F(TransportTest, HandsTheBodyToASinkInBoundedParts) {
  const std::string text = LargeText();
  const std::string zeros(32 << 20, '\0');
  platform_.Reply("GET", "/text",
                  {.body = tarnwell::testing::Gzip(text), .headers = {{"Content-Encoding", "gzip"}}});
  platform_.Reply("GET", "/zeros",
                  {.body = tarnwell::testing::Brotli(zeros), .headers = {{"Content-Encoding", "br"}}});
  std::string received;
  std::size_t largest = 0;
  // Returning true asks for the next part. The request is handed a pointer to the sink, so the
  // sink and what it captures must live until the call returns.
  const BodySink sink = [&](std::string_view piece) {
    received += piece;
    largest = std::max(largest, piece.size());
    return true;
  };
  // Pairs each path with a pointer to its text, which avoids copying 32 MiB into the list.
  for (const auto& [path, expected] : {std::pair{"/text", &text}, std::pair{"/zeros", &zeros}}) {
    SCOPED_TRACE(path);
    received.clear();
    largest = 0;
    // The limit of 64 MiB leaves room for the 32 MiB of zeros, which count by their decoded size.
    const HttpResult result = client_.Request(platform_.base_url() + path, "", "", nullptr,
                                              {.sink = &sink, .max_body_bytes = 64 << 20});
    EXPECT_FALSE(result.error) << result.error->text;
    // Everything went to the sink, so the result holds an engaged but empty body.
    EXPECT_EQ(result.body, "");
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(received == *expected);
    // A small coded piece that decodes to megabytes still reaches the sink a part at a time.
    EXPECT_LE(largest, 256u * 1024 + 16 * 1024);
  }
  // Returning false on the first part ends the request with a fixed error text, without the usual
  // prefix of method and URL.
  const BodySink refusing = [](std::string_view) { return false; };
  const HttpResult refused = client_.Request(platform_.base_url() + "/text", "", "", nullptr,
                                             {.sink = &refusing});
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->text, kBodyRefused);
}

TEST_F(TransportTest, AStallOrAStopEndsAnExchange) {
  platform_.Reply("GET", "/stall",
                  {.body = "0123456789", .stall_mid_body = std::chrono::seconds(30)});
  // A zero turns the limit on the whole exchange off, so only the one-second stall limit can end
  // this call before the platform's 30 seconds are over.
  HttpClient stalling({.timeout_seconds = 0, .stall_seconds = 1});
  const HttpResult stalled = stalling.Request(platform_.base_url() + "/stall", "", "", nullptr);
  // The platform pauses after half of its ten bytes. Those that arrived are returned together with
  // the error.
  EXPECT_EQ(stalled.body, "01234");
  ASSERT_TRUE(stalled.error.has_value());
  EXPECT_NE(stalled.error->text.find("too slow"), std::string::npos) << stalled.error->text;

  // The stop is asked for once the exchange runs: it ends at once, not when the platform goes on.
  // It belongs to one request: the next, made without it, runs to its end.
  int asked = 0;
  // The first two checks let the exchange go on and the third one stops it. Counting, unlike a
  // timer, keeps the test independent of how fast the machine is.
  const StopCheck stop = [&] { return ++asked > 2; };
  HttpClient unlimited({.timeout_seconds = 0});
  const HttpResult stopped = unlimited.Request(platform_.base_url() + "/stall", "", "", nullptr,
                                               {.stop_requested = &stop});
  ASSERT_TRUE(stopped.error.has_value());
  EXPECT_EQ(stopped.error->text, "Get \"" + platform_.base_url() + "/stall\": context canceled");
  platform_.Reply("GET", "/ok", {.body = "fine"});
  EXPECT_EQ(unlimited.Request(platform_.base_url() + "/ok", "", "", nullptr).body, "fine");
}

TEST_F(TransportTest, TimeLimitCoversTheWholeExchange) {
  HttpClient quick(HttpSettings{.timeout_seconds = 1});
  platform_.Reply("GET", "/slow", {.body = "late", .delay = std::chrono::seconds(3)});
  platform_.Reply("GET", "/stall",
                  {.body = "0123456789", .stall_mid_body = std::chrono::seconds(3)});

  // The bound of 2.5 seconds lies between the client's limit of 1 second and the platform's delay
  // of 3. Meeting it shows that the client gave up by itself, with room for a slow machine.
  auto start = std::chrono::steady_clock::now();
  const HttpResult before_head = quick.Request(platform_.base_url() + "/slow", "", "", nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  // Time ran out before any reply began, so there is no body at all. The stalled reply below had
  // begun, and its first five bytes are kept.
  EXPECT_FALSE(before_head.body.has_value());
  ASSERT_TRUE(before_head.error.has_value());
  EXPECT_NE(before_head.error->text.find("timed out"), std::string::npos)
      << before_head.error->text;

  start = std::chrono::steady_clock::now();
  const HttpResult mid_body = quick.Request(platform_.base_url() + "/stall", "", "", nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(mid_body.body, "01234");
  ASSERT_TRUE(mid_body.error.has_value());
  EXPECT_NE(mid_body.error->text.find("timed out"), std::string::npos) << mid_body.error->text;

  // Zero means no limit, not one that has already run out: a reply 200 ms late still arrives.
  HttpClient unlimited(HttpSettings{.timeout_seconds = 0});
  platform_.Reply("GET", "/late", {.body = "late", .delay = std::chrono::milliseconds(200)});
  const HttpResult late = unlimited.Request(platform_.base_url() + "/late", "", "", nullptr);
  EXPECT_FALSE(late.error) << late.error->text;
  EXPECT_EQ(late.body, "late");
}

TEST_F(TransportTest, KeepsTheBytesOfABodyCutOff) {
  platform_.Reply("GET", "/cut", {.body = "partial", .reset_mid_body = true});
  const HttpResult result = Call("/cut");
  EXPECT_EQ(result.body, "partial");
  ASSERT_TRUE(result.error.has_value());
  // The wording depends on how the connection broke, so only its presence is checked.
  EXPECT_FALSE(result.error->text.empty());
  // The next call is served normally, over a new connection.
  platform_.Reply("GET", "/ok", {.body = "fine"});
  EXPECT_EQ(Call("/ok").body, "fine");
}

// A watch is told of every exchange as it ends: the reply's status, or a failure with none, and
// a reply cut short as a failure with its status.
TEST_F(TransportTest, AWatchIsToldOfEveryExchange) {
  // Declared before the client, whose watch refers to it, so that it outlives the client.
  std::vector<ExchangeSeen> seen;
  HttpClient watched({.watch = [&seen](const ExchangeSeen& exchange) { seen.push_back(exchange); }});
  platform_.Reply("GET", "/ok", {.body = "fine"});
  platform_.Reply("GET", "/busy", {.status = 503, .body = "busy"});
  platform_.Reply("GET", "/cut", {.body = "partial", .reset_mid_body = true});
  for (const char* path : {"/ok", "/busy", "/cut"}) {
    (void)watched.Request(platform_.base_url() + path, "GET", "", nullptr);
  }
  (void)watched.Request("http://127.0.0.1:1/x", "GET", "", nullptr);
  // The rows follow the order of the calls above. A 503 is not a failure, since the exchange
  // completed; the cut reply keeps its 200 but has failed; the connection that was never made has
  // status 0.
  const struct {
    long status;
    bool failed;
  } expected[] = {{200, false}, {503, false}, {200, true}, {0, true}};
  // Stops the test on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].status, expected[i].status);
    EXPECT_EQ(seen[i].failed, expected[i].failed);
    EXPECT_GE(seen[i].took.count(), 0);
  }
}

// Bodies in buffers that held larger ones before: each body is its own bytes, whatever the
// buffer held, and a kept buffer serves a body it holds (or one of a size not announced).
TEST_F(TransportTest, ABodyInAKeptBufferIsExactlyItsOwnBytes) {
  // Declared before the client, which keeps a pointer to it.
  BufferPool buffers;
  HttpClient client({.buffers = &buffers});
  const std::string large = LargeText();
  // The rows build on one another, as each returned body becomes the buffer on offer to the next.
  // The 2 MiB body does not fit the 1 MiB buffer and gets one of its own; that one then holds the
  // last body of 1 MiB and two bytes. The small body is not put in a kept buffer although it would
  // fit.
  const struct {
    std::string_view name;
    ScriptedReply reply;
    std::string body;
    bool kept_buffer;  // the body went into a kept buffer
  } cases[] = {
      {"1 MiB, nothing kept yet", {.body = large}, large, false},
      {"smaller, announced",
       {.body = std::string(300 << 10, 'b')},
       std::string(300 << 10, 'b'),
       true},
      {"gzip, its size not announced",
       {.body = Gzip(large.substr(0, 600 << 10)), .headers = {{"Content-Encoding", "gzip"}}},
       large.substr(0, 600 << 10),
       true},
      {"until the connection closes",
       {.body = std::string(400 << 10, 'd'), .until_close = true},
       std::string(400 << 10, 'd'),
       true},
      {"small", {.body = "{\"code\":0}"}, "{\"code\":0}", false},
      {"larger than the kept one", {.body = large + large}, large + large, false},
      {"then in the kept buffer it left", {.body = "[" + large + "]"}, "[" + large + "]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Reply("GET", "/list", c.reply);
    // Taken before the request: if the pool holds less afterwards, the client took a buffer out of
    // it for this body.
    const std::size_t kept = buffers.kept_bytes();
    HttpResult result = client.Request(platform_.base_url() + "/list", "GET", "", nullptr);
    ASSERT_TRUE(result.body.has_value());
    EXPECT_FALSE(result.error) << result.error->text;
    EXPECT_TRUE(*result.body == c.body) << "the body is not its own bytes: " << result.body->size()
                                        << " bytes, starting " << result.body->substr(0, 40);
    EXPECT_EQ(buffers.kept_bytes() < kept, c.kept_buffer) << kept;
    // Hands the storage back for the next row, which is why the result is not const.
    buffers.Give(std::move(*result.body));
  }
}

TEST_F(TransportTest, ReusesOneConnectionForConsecutiveCalls) {
  platform_.Reply("GET", "/ping", {.body = "pong"});
  platform_.Reply("POST", "/ping", {.status = 500, .body = "{}"});
  platform_.Reply("GET", "/br", {.body = Brotli("pong"), .headers = {{"Content-Encoding", "br"}}});
  const HttpHeaders headers = {{"access_token", "tok"}};
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    // Every fifth call fetches the Brotli reply; the others alternate between GET and a POST
    // answered with 500. None of these, neither a decoded body nor an error status, may cost the
    // connection.
    const HttpResult result = i % 5 == 4   ? Call("/br")
                              : i % 2 == 0 ? Call("/ping", "GET", "", &headers)
                                           : Call("/ping", "POST", "{}", &headers);
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(result.body == "pong" || result.body == "{}");
  }
  EXPECT_EQ(platform_.requests().size(), 50u);
  EXPECT_EQ(platform_.connections(), 1);
}

TEST_F(TransportTest, TakesProxiesFromTheEnvironment) {
  FakePlatform proxy;
  const std::string proxy_url = proxy.base_url();
  const std::string direct = "http://0.0.0.0:" + std::to_string(platform_.port()) + "/p";
  // Names under .test do not resolve in public DNS, so those rows can succeed only by way of the
  // proxy. Where a variable must be passed over, it points to port 1, and using it would fail
  // instead of reaching the proxy.
  const struct {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::string proxied_target;  // what the proxy sees; "" when the request goes direct
  } cases[] = {
      {"HTTP_PROXY",
       {{"HTTP_PROXY", proxy_url}},
       "http://platform.test/p",
       "http://platform.test/p"},
      {"http_proxy",
       {{"http_proxy", proxy_url}},
       "http://platform.test/p",
       "http://platform.test/p"},
      {"upper case first",
       {{"HTTP_PROXY", proxy_url}, {"http_proxy", "http://127.0.0.1:1"}},
       "http://platform.test/p",
       "http://platform.test/p"},
      {"HTTPS_PROXY tunnels",
       {{"HTTPS_PROXY", proxy_url}},
       "https://platform.test/p",
       "platform.test:443"},
      {"not HTTP_PROXY for https",
       {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"https_proxy", proxy_url}},
       "https://platform.test/p",
       "platform.test:443"},
      {"NO_PROXY", {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "0.0.0.0"}}, direct, ""},
      {"no_proxy", {{"HTTP_PROXY", proxy_url}, {"no_proxy", "example.com,0.0.0.0"}}, direct, ""},
      {"loopback", {{"HTTP_PROXY", proxy_url}}, platform_.base_url() + "/p", ""},
      {"localhost",
       {{"HTTP_PROXY", proxy_url}},
       "http://localhost:" + std::to_string(platform_.port()) + "/p",
       ""},
      {"ALL_PROXY is not read", {{"ALL_PROXY", proxy_url}, {"all_proxy", proxy_url}}, direct, ""},
  };
  platform_.Reply("GET", "/p", {.body = "direct"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one row, so that its variables are not meant to carry over into the next.
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    proxy.ClearRequests();
    platform_.ClearRequests();
    const HttpResult result = client_.Request(c.url, "GET", "", nullptr);
    const auto seen_by_proxy = proxy.requests();
    if (c.proxied_target.empty()) {
      EXPECT_EQ(result.body, "direct");
      EXPECT_TRUE(seen_by_proxy.empty());
      EXPECT_EQ(platform_.requests().size(), 1u);
      continue;
    }
    ASSERT_EQ(seen_by_proxy.size(), 1u);
    // For http the proxy gets the full URL as the target; for https it is asked for a tunnel to a
    // host and port. The result itself is not checked, as the proxy has no reply scripted.
    EXPECT_EQ(seen_by_proxy[0].target, c.proxied_target);
    EXPECT_TRUE(platform_.requests().empty());
  }
}

// A hop under a destination rule connects to the address the rule judged, whatever its URL's
// host resolves to by the time of connecting (libcurl looks nothing up); through a proxy, the
// proxy is asked for that address. A refused hop connects to nothing.
TEST_F(TransportTest, AJudgedHopConnectsToTheJudgedAddressAlone) {
  FakePlatform proxy;
  const std::string port = std::to_string(platform_.port());
  platform_.Reply("GET", "/p", {.body = "direct"});
  const struct {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    Result<Addresses> judged;
    std::string proxied_target;  // what the proxy is asked for; "" when the hop goes direct
  } cases[] = {
      {"refused",
       {},
       platform_.base_url() + "/p",
       std::unexpected(Error(RefusedHostText("127.0.0.1"), Error::Kind::kRefused)),
       ""},
      {"direct", {}, "http://127.0.0.3:" + port + "/p", Addresses{{127, 0, 0, 1}}, ""},
      {"http through a proxy",
       {{"HTTP_PROXY", proxy.base_url()}},
       "http://download.test/p",
       Addresses{{198, 51, 100, 7}, {198, 51, 100, 8}},
       "198.51.100.7:80"},
      {"https through a proxy",
       {{"HTTPS_PROXY", proxy.base_url()}},
       "https://download.test/p",
       Addresses{{198, 51, 100, 7}},
       "198.51.100.7:443"},
      {"IPv6 through a proxy",
       {{"HTTP_PROXY", proxy.base_url()}},
       "http://download.test:8080/p",
       Addresses{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}},
       "[2001:db8:0:0:0:0:0:7]:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    std::vector<std::string> looked_up;
    // Stands in for name resolution: it notes the host and returns the row's addresses or its
    // refusal. The request gets a pointer to the rule, so the rule and what it captures must last
    // through the call.
    const DownloadDestinations rule{.addresses = [&](const std::string& host) {
      looked_up.push_back(host);
      return c.judged;
    }};
    proxy.ClearRequests();
    platform_.ClearRequests();
    // The count of connections runs on across the rows, so a refused hop is checked by its not
    // growing.
    const int connections = platform_.connections();
    const HttpResult result = client_.Request(c.url, "GET", "", nullptr, {.destinations = &rule});
    // One lookup for the hop. A second could give another answer than the one that was judged.
    EXPECT_EQ(looked_up.size(), 1u);
    const auto seen_by_proxy = proxy.requests();
    if (!c.judged) {
      ASSERT_TRUE(result.error.has_value());
      EXPECT_EQ(result.error->text, RefusedHostText("127.0.0.1"));
      // The refusal comes through with its kind and text unchanged, without the method and URL
      // that other errors put in front.
      EXPECT_EQ(result.error->kind, Error::Kind::kRefused);
      EXPECT_EQ(platform_.connections(), connections);
      EXPECT_TRUE(seen_by_proxy.empty());
    } else if (c.proxied_target.empty()) {
      EXPECT_EQ(result.body, "direct") << (result.error ? result.error->text : "");
      // The Host header still follows the URL, although the connection went to the judged address.
      EXPECT_EQ(LastRequest().Header("Host"), "127.0.0.3:" + port);
      EXPECT_TRUE(seen_by_proxy.empty());
    } else {
      ASSERT_EQ(seen_by_proxy.size(), 1u);
      // Holds for plain http too: a tunnel lets the client name the address while the URL's host
      // stays inside it.
      EXPECT_EQ(seen_by_proxy[0].method, "CONNECT");
      EXPECT_EQ(seen_by_proxy[0].target, c.proxied_target);
      EXPECT_TRUE(platform_.requests().empty());
    }
  }
}

// A stop ends a hop's wait for its lookup, though the name server keeps the lookup waiting, and
// nothing is connected to.
TEST_F(TransportTest, AStopEndsTheWaitForALookup) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool finished = false;
  const DownloadDestinations rule{.addresses = [&](const std::string&) -> Result<Addresses> {
    // Held until the test lets go (at most 30 s, so that a lookup that blocks the exchange
    // fails the test rather than hanging it).
    std::unique_lock lock(mutex);
    // Waiting releases the mutex, and the predicate guards against waking without a reason.
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    finished = true;
    // Notified while the mutex is held, so the test cannot wake, return and destroy the condition
    // variable during this call.
    changed.notify_all();
    return Addresses{{127, 0, 0, 1}};
  }};
  int asked = 0;
  // Becomes true at the third check, so the exchange is under way and waiting when it is stopped.
  const StopCheck stop = [&asked] { return ++asked >= 3; };
  const std::string url = platform_.base_url() + "/p";
  const HttpResult result =
      client_.Request(url, "GET", "", nullptr, {.stop_requested = &stop, .destinations = &rule});
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->text, "Get \"" + url + "\": context canceled");
  EXPECT_EQ(platform_.connections(), 0);
  // The lookup, let go, finishes by itself.
  std::unique_lock lock(mutex);
  // Set under the mutex, which the wait below gives up so that the lookup can go on. The test
  // waits for it to finish because the lookup refers to locals of this function.
  released = true;
  changed.notify_all();
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return finished; }))
      << "the hop was never looked up";
}

TEST(TransportTlsTest, TrustsOnlyTheConfiguredRoots) {
  const HttpGlobal curl;
  ScopedEnv env;
  for (const char* name : kClientEnvironment) env.Unset(name);
  FakePlatform platform(tarnwell::testing::Tls{});
  ASSERT_FALSE(platform.cert_file().empty());
  platform.Reply("GET", "/secure", {.body = "sealed"});
  // Made once, before any root is configured. The later calls show that the same client takes up
  // changes to the variables from one request to the next.
  HttpClient client;
  const std::string url = platform.base_url() + "/secure";

  // With neither variable set, the platform's certificate leads to no trusted root, so the
  // handshake fails before a reply.
  const HttpResult refused = client.Request(url, "", "", nullptr);
  EXPECT_FALSE(refused.body.has_value());
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_TRUE(refused.error->text.starts_with("Get \"" + url + "\": ")) << refused.error->text;

  env.Set("SSL_CERT_FILE", platform.cert_file());
  const HttpResult by_file = client.Request(url, "", "", nullptr);
  EXPECT_FALSE(by_file.error) << by_file.error->text;
  EXPECT_EQ(by_file.body, "sealed");

  // Unset first, so that the directory alone has to provide the root.
  env.Unset("SSL_CERT_FILE");
  env.Set("SSL_CERT_DIR", platform.cert_dir());
  const HttpResult by_dir = client.Request(url, "", "", nullptr);
  EXPECT_FALSE(by_dir.error) << by_dir.error->text;
  EXPECT_EQ(by_dir.body, "sealed");
  // Two and not three: the refused call ended in the handshake and its request never reached the
  // platform.
  EXPECT_EQ(platform.requests().size(), 2u);
}

}  // namespace
}  // namespace tarnwell::openapi
