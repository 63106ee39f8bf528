// The tenants file, matching keys to tenants, the sealed session ids and the listening address.
#include "hosted/tenants.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "hosted/http_server.h"
#include "hosted/session_id.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tarnwell::hosted {
namespace {

// Table-driven tests for four pieces: parsing tenant entries, looking a tenant up by its key,
// sealing and opening session ids, and splitting a listening address. Tenant JSON is built as text
// by two small helpers, then given to the parser directly or written to a temporary file when
// permissions matter. Keys appear in that JSON only as hex digests, while lookup takes the plain
// key, so both sides meet at the same digest. Each table loops over its rows under a trace naming
// the row, and a null or empty expected value selects the other outcome.
const std::string kDigestA = HexOf(DigestOf("key-a"));
const std::string kDigestB = HexOf(DigestOf("key-b"));

// Splices `rest` in unescaped just before the closing brace, so it must be empty or begin with a
// comma: `,"app_secret":"s"` adds one member after "app_id". This lets a row add wrong, duplicate
// or unknown members freely.
std::string Entry(std::string_view id, std::string_view digest, std::string_view rest) {
  return "{\"id\":\"" + std::string(id) + "\",\"key_sha256\":\"" + std::string(digest) +
         "\",\"app_id\":\"app\"" + std::string(rest) + "}";
}
std::string File(const std::vector<std::string>& tenants) {
  std::string text = "{\"tenants\":[";
  for (std::size_t i = 0; i < tenants.size(); ++i) text += (i > 0 ? "," : "") + tenants[i];
  return text + "]}";
}

TEST(TenantsFile, ReadsEachTenantOrSaysWhatIsWrong) {
  testing::ScopedEnv env;
  // Both variables are settled before any parsing, because "app_secret_env" is resolved while the
  // text is parsed. Unsetting the second keeps a value inherited from the caller's environment
  // from changing the "variable not set" row.
  env.Set("TEAM_SECRET", "held-secret");
  env.Unset("UNSET_SECRET");
  const std::string secret = ",\"app_secret\":\"inline-secret\"";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: the file is read
  };
  // Rows that refuse a pair vary only the clashing field: "id twice" uses two digests and "key
  // twice" two ids, so neither can fail for the other's reason. Tenants are counted from 1 in
  // messages, so the first bad entry is "tenant 1".
  const std::vector<Case> cases = {
      {"two tenants", File({Entry("team-a", kDigestA, secret + ",\"platform\":\"https://p.example\""),
                            Entry("team_b.2", kDigestB, ",\"app_secret_env\":\"TEAM_SECRET\"")}),
       ""},
      {"not json", "{", "not JSON"},
      {"no list", "{\"tenant\":[]}", "whose \"tenants\" is a list"},
      {"more than the list", "{\"tenants\":[" + Entry("a", kDigestA, secret) + "],\"x\":1}",
       "takes \"tenants\" alone"},
      {"empty list", "{\"tenants\":[]}", "holds no tenant"},
      {"entry not an object", "{\"tenants\":[7]}", "tenant 1 must be an object"},
      {"no id", File({"{\"key_sha256\":\"" + kDigestA + "\",\"app_id\":\"a\"" + secret + "}"}),
       "tenant 1 gives no \"id\""},
      {"id with a slash", File({Entry("../x", kDigestA, secret)}), "\"id\" must be letters"},
      {"id starting with a dot", File({Entry(".x", kDigestA, secret)}), "\"id\" must be letters"},
      {"digest in upper case",
       File({Entry("a", std::string(64, 'A'), secret)}), "64 lower-case hex digits"},
      {"digest too short", File({Entry("a", kDigestA.substr(1), secret)}),
       "64 lower-case hex digits"},
      {"no secret", File({Entry("a", kDigestA, "")}), "exactly one of"},
      {"both secrets",
       File({Entry("a", kDigestA, secret + ",\"app_secret_env\":\"TEAM_SECRET\"")}),
       "exactly one of"},
      {"variable not set", File({Entry("a", kDigestA, ",\"app_secret_env\":\"UNSET_SECRET\"")}),
       "UNSET_SECRET that \"app_secret_env\" names is not set"},
      {"unknown member", File({Entry("a", kDigestA, secret + ",\"secret\":\"x\"")}),
       "does not take: \"secret\""},
      {"member not a string", File({Entry("a", kDigestA, ",\"app_secret\":7")}),
       "\"app_secret\" must be a string, not number"},
      {"platform not http", File({Entry("a", kDigestA, secret + ",\"platform\":\"ftp://x\"")}),
       "must be an http or https address"},
      {"id twice", File({Entry("a", kDigestA, secret), Entry("a", kDigestB, secret)}),
       "two tenants have the id \"a\""},
      {"key twice", File({Entry("a", kDigestA, secret), Entry("b", kDigestA, secret)}),
       "have the same key"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto read = ParseTenants(row.text, "https://default.example");
    if (row.error.empty()) {
      // The ASSERT forms leave the test here, since reading through a failed result or indexing
      // past the end below would be undefined.
      ASSERT_TRUE(read.has_value()) << read.error().text;
      ASSERT_EQ(read->size(), 2U);
      EXPECT_EQ((*read)[0].id, "team-a");
      EXPECT_EQ((*read)[0].app_secret, "inline-secret");
      EXPECT_EQ((*read)[0].platform, "https://p.example");
      EXPECT_EQ((*read)[0].key_digest, DigestOf("key-a"));
      EXPECT_EQ((*read)[1].app_secret, "held-secret");
      // The second entry gives no "platform", so it takes the default passed to the parser; the
      // first keeps its own.
      EXPECT_EQ((*read)[1].platform, "https://default.example");
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().text.starts_with(kTenantsFileError)) << read.error().text;
    EXPECT_NE(read.error().text.find(row.error), std::string::npos) << read.error().text;
    // No error quotes a secret or a digest.
    EXPECT_EQ(read.error().text.find("inline-secret"), std::string::npos);
    EXPECT_EQ(read.error().text.find(kDigestA), std::string::npos);
  }
}

TEST(TenantsFile, MustBeTheUsersOwnAndWritableByNoOneElse) {
  const testing::TempDir dir;
  const std::string path = dir.File("tenants.json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its mode is changed and it is read.
  std::ofstream(path) << File({Entry("a", kDigestA, ",\"app_secret\":\"s\"")});
  // Set explicitly so that the starting mode does not depend on the umask.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto read = ReadTenantsFile(path, "https://p.example");
  ASSERT_TRUE(read.has_value()) << read.error().text;
  // 0622 adds only the write bits for group and others. Contents and owner stay as in the
  // successful read, so the mode alone causes the refusal.
  ASSERT_EQ(::chmod(path.c_str(), 0622), 0);
  read = ReadTenantsFile(path, "https://p.example");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, Error::Kind::kNotPrivate) << read.error().text;
  EXPECT_TRUE(read.error().text.starts_with(kTenantsFileError)) << read.error().text;
}

TEST(TenantTable, MatchesAKeyToItsTenantAlone) {
  const TenantTable table({{"a", DigestOf("key-a"), nullptr}, {"b", DigestOf("key-b"), nullptr}});
  struct Case {
    const char* key;
    const char* tenant;  // nullptr: none
  };
  // The misses sit close to a real key: a prefix, a trailing newline, another case and one extra
  // character, so trimming, case folding or prefix matching would show up here.
  const Case cases[] = {
      {"key-a", "a"},  {"key-b", "b"},       {"key-", nullptr},    {"key-a\n", nullptr},
      {"KEY-A", nullptr}, {"", nullptr},     {"key-ab", nullptr},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.key);
    const hosted::Tenant* found = table.Match(row.key);
    if (row.tenant == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->id, row.tenant);
    }
  }
  // The digest itself is no key.
  EXPECT_EQ(table.Match(kDigestA), nullptr);
  // A fixed literal pins the hash itself; the other checks compute both sides with DigestOf and
  // would still agree if the algorithm changed.
  EXPECT_EQ(HexOf(DigestOf("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SessionId, OpensForItsTenantUnderItsKeyAlone) {
  const std::string key(32, 'k');
  mcp::Negotiated negotiated{mcp::Era::k2025_11_25, {{"elicitation", boost::json::object()}}};
  auto id = SealSessionId(key, "team-a", negotiated);
  ASSERT_TRUE(id.has_value()) << id.error().text;
  // MCP allows only visible ASCII in a session id, which excludes spaces and control characters.
  EXPECT_TRUE(std::ranges::all_of(*id, [](char c) { return c >= 0x21 && c <= 0x7E; })) << *id;

  const std::optional<mcp::Negotiated> opened = OpenSessionId(key, "team-a", *id);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->era, mcp::Era::k2025_11_25);
  EXPECT_EQ(opened->client_capabilities, negotiated.client_capabilities);

  std::string altered = *id;
  // Picks a character sure to differ from the one there: 'A' becomes 'B', anything else becomes
  // 'A'. The middle is used because the last character of base64 can hold bits that no decoded
  // byte uses.
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string key;
    std::string tenant;
    std::string id;
  };
  // Each row changes one argument of the call that succeeded above, so each refusal has a single
  // cause.
  const std::vector<Case> refused = {
      {"another tenant", key, "team-b", *id},
      {"another key", std::string(32, 'j'), "team-a", *id},
      {"altered", key, "team-a", altered},
      {"not base64", key, "team-a", "!!" + *id},
      {"empty", key, "team-a", ""},
  };
  for (const Case& row : refused) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(OpenSessionId(row.key, row.tenant, row.id).has_value());
  }
  // An era without a handshake has no session.
  auto stateless = SealSessionId(key, "team-a", {mcp::Era::k2026_07_28, {}});
  ASSERT_TRUE(stateless.has_value());
  EXPECT_FALSE(OpenSessionId(key, "team-a", *stateless).has_value());
}

TEST(Endpoint, ReadsHostAndPort) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    std::uint16_t port;
  };
  // A bare number listens on loopback, and brackets around an IPv6 host are stripped. Port 0 is
  // accepted and 65535 is the highest; 65536 must be refused, not wrapped to 0 in the 16-bit port.
  const Case cases[] = {
      {"8080", "127.0.0.1", 8080}, {"0", "127.0.0.1", 0},       {"0.0.0.0:80", "0.0.0.0", 80},
      {"[::1]:9", "::1", 9},       {"localhost:65535", "localhost", 65535},
      {"65536", nullptr, 0},       {"", nullptr, 0},             {":80", nullptr, 0},
      {"host:", nullptr, 0},       {"80x", nullptr, 0},          {"-1", nullptr, 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    auto endpoint = ParseEndpoint(row.text);
    if (row.host == nullptr) {
      EXPECT_FALSE(endpoint.has_value());
      continue;
    }
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().text;
    EXPECT_EQ(endpoint->host, row.host);
    EXPECT_EQ(endpoint->port, row.port);
  }
}

}  // namespace
}  // namespace tarnwell::hosted
