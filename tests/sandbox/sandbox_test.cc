/*
 * Drives a real sandbox server over HTTP and checks its replies, stored files, job progress, fault
 * injection and counters. The fixture starts a sandbox whose clock is a shared atomic number,
 * signs in, and keeps the token that later calls send by default. Requests go through Send, then
 * Call, which checks the reply envelope, then Data, which also demands success and hands back the
 * payload. Job states and token expiry change when a test moves the clock, so a test creates
 * something, advances, and asks again. Starting again inside a test replaces the server, the
 * client and the token together. The last test, built when the binary's path is defined, runs the
 * executable as a child process.
 */
#include "sandbox/sandbox.h"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>
#include <variant>
#include <vector>

#include "model/shape.h"
#include "sandbox/platform.h"
#include "tools/catalogue.h"
#include "util/json.h"

// POSIX leaves it to the program to declare this variable; the spawn test passes it on so that the
// child inherits the environment.
extern char** environ;

namespace tarnwell::sandbox {
namespace {

namespace bj = boost::json;
using Members = std::vector<std::pair<std::string_view, char>>;

// A whole number of seconds, so kStartMs / 1000 is exactly 1'700'000'000 and the expiry checks
// need no rounding.
constexpr std::int64_t kStartMs = 1'700'000'000'000;
// Start forces this duration on each sandbox, so progress is easy to predict: 5 seconds in is 50
// percent and 3 seconds in is 30 percent.
constexpr double kJobSeconds = 10;

// Checks that `value` is an object with exactly these members, each of the given kind:
// 's' string, 'i' whole number, 'n' number, 'b' boolean, 'a' array, 'o' object, '0' null.
void ExpectShape(const bj::value& value, const Members& members) {
  // A fatal failure returns from this helper only. The calling test carries on, so a caller that
  // goes on to index into the value does so even after a mismatch.
  ASSERT_TRUE(value.is_object()) << json::Write(value);
  const bj::object& object = value.get_object();
  // The count catches members that are not in the table, and the lookups below catch those that
  // are absent. Together they make the match exact, so a field added to a reply has to be added to
  // its table too.
  EXPECT_EQ(object.size(), members.size()) << json::Write(value);
  for (const auto& [key, kind] : members) {
    SCOPED_TRACE(key);
    const bj::value* member = object.if_contains(key);
    ASSERT_NE(member, nullptr) << json::Write(value);
    switch (kind) {
      case 's':
        EXPECT_TRUE(member->is_string());
        break;
      case 'i':
        // The parser keeps integers as int64 and uses uint64 for those too large for it, so both
        // count as whole. A number written as 5.0 is parsed as a double and fails here.
        EXPECT_TRUE(member->is_int64() || member->is_uint64()) << json::Write(*member);
        break;
      case 'n':
        // Accepts integers and doubles alike, so a duration passes whether it is written as 3 or
        // 3.2.
        EXPECT_TRUE(member->is_number());
        break;
      case 'b':
        EXPECT_TRUE(member->is_bool());
        break;
      case 'a':
        EXPECT_TRUE(member->is_array());
        break;
      case 'o':
        EXPECT_TRUE(member->is_object());
        break;
      case '0':
        EXPECT_TRUE(member->is_null());
        break;
      default:
        // Catches a mistyped letter in a table, which would otherwise skip the check for that
        // member without notice.
        FAIL() << "bad kind";
    }
  }
}

// Shared by the paged lists, whichever name the reply gives to the paging member.
const Members kPageInfo = {{"page", 'i'}, {"size", 'i'}, {"total_count", 'i'}, {"total_page", 'i'}};
const Members kVoice = {{"id", 's'},         {"name", 's'},    {"type", 's'},  {"progress", 'i'},
                        {"audio_path", 's'}, {"err_msg", 's'}, {"status", 'i'}};
const Members kPerson = {{"id", 's'},         {"name", 's'},         {"type", 's'},
                         {"pic_url", 's'},    {"preview_url", 's'},  {"width", 'i'},
                         {"height", 'i'},     {"audio_man_id", 's'}, {"status", 'i'},
                         {"err_reason", 's'}, {"is_open", 'i'},      {"reason", 's'},
                         {"progress", 'i'},   {"create_time", 'i'}};
// Used both for a single video and for an entry of the video list, so the two replies must keep
// the same members.
const Members kVideo = {{"id", 's'},          {"status", 'i'},      {"progress", 'i'},
                        {"msg", 's'},         {"video_url", 's'},   {"subtitle_data_url", 's'},
                        {"create_time", 'i'}, {"preview_url", 's'}, {"duration", 'i'},
                        {"audio_urls", 'a'}};
// Describes a finished task. Until the job is done "full" is null rather than an object, so a
// pending state does not fit this table.
const Members kAudioState = {
    {"id", 's'},    {"type", 's'},   {"status", 'i'},    {"text", 'a'},      {"full", 'o'},
    {"slice", 'a'}, {"errMsg", 's'}, {"errReason", 's'}, {"subtitles", 'a'}, {"focus_titles", 'a'}};

// Unpacks one gzip stream in a single pass. A stream that is damaged, cut short or larger than 1
// MiB unpacked gives an empty string.
std::string Inflate(std::string_view gz) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead of
  // the zlib format.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
  std::string out(1 << 20, '\0');
  // The cast is there because next_in is a pointer to non-const unless zlib is configured
  // otherwise; inflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH asks for everything in one call, so any result other than Z_STREAM_END means the
  // input was incomplete or the buffer was too small.
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

// The decoded text, or nullopt when the input is not one complete Brotli stream.
std::optional<std::string> Unbrotli(std::string_view br) {
  std::string out(1 << 20, '\0');
  // Goes in as the room available and comes back as the decoded length. Text beyond 1 MiB does not
  // fit and ends as nullopt, like broken input.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(br.size(), reinterpret_cast<const std::uint8_t*>(br.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// Turns a parse failure into a JSON null, the same value that the text "null" gives. Callers
// mostly follow with at("code"), which throws on a null, so an unreadable body still fails the
// test.
bj::value ParseOrNull(std::string_view text) {
  auto parsed = json::Parse(text);
  return parsed ? *parsed : bj::value();
}

// One sandbox on a manual clock: jobs move only when a test advances the time.
class SandboxTest : public ::testing::Test {
 protected:
  // Gives each test a running sandbox with default options. A test that needs other options calls
  // Start again, which replaces this one.
  void SetUp() override { Start(Options()); }

  // Starts a sandbox and signs in to it. The job duration and the clock are overwritten whatever
  // the caller set; the other options are kept.
  void Start(Options options) {
    options.job_seconds = kJobSeconds;
    // The lambda holds its own reference to the counter, so the clock stays valid for as long as
    // the sandbox keeps the function. The counter is atomic because the server reads it outside
    // the test's thread while Advance writes to it.
    options.clock = [now = now_ms_] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(now->load()));
    };
    // On a second Start the new object is constructed while the old sandbox still exists. The
    // assignment then destroys the old one, before the new one begins to listen.
    sandbox_ = std::make_unique<Sandbox>(std::move(options));
    auto started = sandbox_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().text;
    // The address is read after the start because the new sandbox may listen on another port. A
    // new client also loses settings made on the old one, such as set_decompress, so a test has to
    // make them again.
    client_ = std::make_unique<httplib::Client>(sandbox_->base_url());
    // On the first start token_ is still empty and no token header goes out. On a later start the
    // header carries the previous sandbox's token, and signing in has to work regardless.
    auto token =
        Call("POST", kTokenPath, R"({"app_id":"sandbox-app","secret_key":"sandbox-secret"})");
    token_ = std::string(token.at("data").at("access_token").as_string());
  }

  // Moves the sandbox's time without sleeping. Fractions of a second work down to whole
  // milliseconds: 0.5 adds 500, and anything finer is cut off.
  void Advance(double seconds) { *now_ms_ += static_cast<std::int64_t>(seconds * 1000); }

  // One exchange; GET takes `args` as the query text, POST as the body.
  httplib::Result Send(std::string_view method, std::string_view path, std::string_view args,
                       const std::string& token) {
    // Header names are case-insensitive in HTTP, so this spelling and the "access_token" used in
    // other tests name the same header. An empty token leaves the header out altogether.
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Access_token", token);
    // The question mark is added even when there are no arguments. A method other than "GET" is
    // sent as a POST, so this helper cannot make a PUT or DELETE.
    if (method == "GET") return client_->Get(std::string(path) + "?" + std::string(args), headers);
    return client_->Post(std::string(path), headers, std::string(args), "application/json");
  }

  // The reply envelope, after checking its own shape.
  bj::object Call(std::string_view method, std::string_view path, std::string_view args = "",
                  std::optional<std::string> token = std::nullopt) {
    // A token left out means the fixture's own, while an explicit empty string means none at all.
    // That difference lets the sign-in and missing-token tests send a request without the header.
    auto res = Send(method, path, args, token.value_or(token_));
    // When the exchange fails, the test is marked as failed and an empty object comes back.
    // Indexing it with [] inserts a null, so the caller's comparison with a code fails as well
    // instead of crashing.
    if (!res) {
      ADD_FAILURE() << "no reply: " << httplib::to_string(res.error());
      return {};
    }
    bj::value envelope = ParseOrNull(res->body);
    if (!envelope.is_object()) {
      ADD_FAILURE() << res->body;
      return {};
    }
    // The kind of "data" is taken from the reply itself, so null, a string, an array and an object
    // all pass and the caller checks the payload. An absent member is looked up as '0' and fails,
    // and a number or boolean is checked as 'o' and fails. The HTTP status is not examined here.
    const bj::value* data = envelope.as_object().if_contains("data");
    const char data_kind = data == nullptr || data->is_null() ? '0'
                           : data->is_string()                ? 's'
                           : data->is_array()                 ? 'a'
                                                              : 'o';
    ExpectShape(envelope, {{"trace_id", 's'}, {"code", 'i'}, {"msg", 's'}, {"data", data_kind}});
    return envelope.get_object();
  }

  // The data of a call that must succeed.
  bj::value Data(std::string_view method, std::string_view path, std::string_view args = "") {
    // The checks are non-fatal because the ASSERT macros need a function returning void. After a
    // failure the test goes on with whatever data the envelope held.
    bj::object envelope = Call(method, path, args);
    EXPECT_EQ(envelope["code"], 0) << json::Write(envelope);
    EXPECT_EQ(envelope["msg"], kMsgSuccess);
    return envelope["data"];
  }

  // The path and query of an absolute sandbox URL.
  std::string Local(const bj::value& url) {
    const std::string text(url.as_string());
    EXPECT_TRUE(text.starts_with(sandbox_->base_url())) << text;
    return text.substr(sandbox_->base_url().size());
  }

  // Sends no token, so the URLs that replies hand out must work by themselves.
  std::string Download(const bj::value& url) {
    auto res = client_->Get(Local(url));
    EXPECT_TRUE(res && res->status == 200) << Local(url);
    return res ? res->body : std::string();
  }

  // Uploads bytes under a new file name; returns the create_upload_url data.
  bj::value Upload(std::string_view name, std::string_view bytes) {
    // First a file entry and its signed URL are created, then the bytes are put there; the file is
    // listed only after the second step. The name goes into the query unescaped, so it must not
    // contain characters such as & or a space.
    bj::value data = Data("GET", "/open/v1/common/create_upload_url",
                          "name=" + std::string(name) + "&service=customised_person");
    // The PUT carries no token, only what the URL holds. The content type is fixed, even for a
    // name that ends in .wav.
    auto res = client_->Put(Local(data.at("sign_url")), std::string(bytes), "video/mp4");
    EXPECT_TRUE(res && res->status == 200);
    return data;
  }

  std::shared_ptr<std::atomic<std::int64_t>> now_ms_ =
      std::make_shared<std::atomic<std::int64_t>>(kStartMs);
  std::unique_ptr<Sandbox> sandbox_;
  // Declared after sandbox_, so it is destroyed first and its connection closes before the server
  // goes away.
  std::unique_ptr<httplib::Client> client_;
  std::string token_;
};

TEST_F(SandboxTest, SignsInOnlyTheConfiguredApplication) {
  // Parameter names match in any letter case. Values that are absent, of the wrong type or
  // unreadable are bad requests, while well-formed but wrong ones are bad credentials.
  const struct {
    std::string_view name;
    std::string_view body;
    std::int64_t code;
  } cases[] = {
      {"right", R"({"app_id":"sandbox-app","secret_key":"sandbox-secret"})", kCodeOk},
      {"case-insensitive keys", R"({"APP_ID":"sandbox-app","Secret_Key":"sandbox-secret"})",
       kCodeOk},
      {"wrong secret", R"({"app_id":"sandbox-app","secret_key":"nope"})", kCodeBadCredentials},
      {"other app", R"({"app_id":"other","secret_key":"sandbox-secret"})", kCodeBadCredentials},
      {"missing secret", R"({"app_id":"sandbox-app"})", kCodeBadRequest},
      {"number", R"({"app_id":7,"secret_key":"sandbox-secret"})", kCodeBadRequest},
      {"null body", "null", kCodeBadRequest},
      {"not JSON", "{app_id", kCodeBadRequest},
  };
  // Taken after the fixture's own sign-in, so the differences below cover this test's requests
  // alone.
  const Stats before = sandbox_->stats();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object envelope = Call("POST", kTokenPath, c.body, "");
    EXPECT_EQ(envelope["code"], c.code);
    if (c.code == kCodeOk) {
      ExpectShape(envelope["data"], {{"access_token", 's'}, {"expire_in", 'i'}});
      // The expiry is a point in time in seconds, not a duration: 1'700'000'000 + 7200 =
      // 1'700'007'200 with the default lifetime.
      EXPECT_EQ(envelope["data"].at("expire_in"), kStartMs / 1000 + 7200);
      // The clock has not moved since the fixture signed in, so this shows that each sign-in gets
      // a token of its own, even within the same millisecond.
      EXPECT_NE(envelope["data"].at("access_token").as_string(), token_);
    } else {
      EXPECT_FALSE(envelope["msg"].as_string().empty());
    }
  }
  // Index 2 is the wrong-secret row, so this line depends on the order of the table. It is also
  // the extra request in the count below: 8 rows + 1 = 9.
  EXPECT_EQ(Call("POST", kTokenPath, cases[2].body, "")["msg"].as_string(), kMsgBadCredentials);
  const Stats after = sandbox_->stats();
  EXPECT_EQ(after.token_requests - before.token_requests,
            static_cast<std::int64_t>(std::size(cases)) + 1);
  // Only the first two rows succeed; refused sign-ins count as requests but issue nothing.
  EXPECT_EQ(after.tokens_issued - before.tokens_issued, 2);
  // Compares running totals rather than differences, so the fixture's sign-in is in both numbers.
  EXPECT_EQ(after.requests_by_path.at(kTokenPath), after.token_requests);
}

TEST_F(SandboxTest, RefusesMissingUnknownAndLapsedTokens) {
  // Reduces a call to one comparable text: "accepted" for code 0, otherwise the refusal's message,
  // which tells the three reasons apart.
  const auto refusal = [&](std::optional<std::string> token) {
    bj::object envelope = Call("GET", "/open/v1/user_info", "", std::move(token));
    return envelope["code"] == 0 ? std::string("accepted")
                                 : std::string(envelope["msg"].as_string());
  };
  EXPECT_EQ(refusal(""), kMsgTokenMissing);
  EXPECT_EQ(refusal("0123456789abcdef"), kMsgTokenUnknown);
  EXPECT_EQ(refusal(token_), "accepted");
  // The lifetime is 7200 seconds and its end is exclusive: the token works at 7199 and is refused
  // at exactly 7200.
  Advance(7199);
  EXPECT_EQ(refusal(token_), "accepted");
  Advance(1);
  EXPECT_EQ(refusal(token_), kMsgTokenExpired);
  // Goes through Send because Call hides the HTTP status, and a refused token must show as 401 as
  // well as in the envelope's code.
  auto res = Send("GET", "/open/v1/user_info", "", token_);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(ParseOrNull(res->body).at("code"), kCodeBadToken);
}

TEST_F(SandboxTest, ExpireInSkewMovesOnlyTheShownExpiry) {
  Options options;
  options.token_ttl_seconds = 60;
  // A negative skew makes a fresh token look expired already: the shown time is 1'700'000'000 + 60
  // - 300 = 1'699'999'760, which lies before the current time.
  options.expire_in_skew_seconds = -300;
  Start(options);
  bj::object envelope =
      Call("POST", kTokenPath, R"({"app_id":"sandbox-app","secret_key":"sandbox-secret"})", "");
  EXPECT_EQ(envelope["data"].at("expire_in"), kStartMs / 1000 + 60 - 300);
  // Uses the token from Start, issued at the same clock reading as the one above. It is accepted
  // although its shown expiry has passed, and refused once the real 60 seconds are over.
  EXPECT_EQ(Call("GET", "/open/v1/user_info")["code"], 0);
  Advance(60);
  EXPECT_EQ(Call("GET", "/open/v1/user_info")["code"], kCodeBadToken);
}

TEST_F(SandboxTest, CatalogueAndAccountRepliesFitTheirRecords) {
  ExpectShape(Data("GET", "/open/v1/user_info"), {{"name", 's'},
                                                  {"id", 's'},
                                                  {"custom_person_nums", 'i'},
                                                  {"custom_person_limit", 'i'},
                                                  {"video_create_seconds", 'i'},
                                                  {"video_create_limit", 'i'}});
  ExpectShape(Data("GET", "/open/v1/user_duration"),
              {{"bean_day30", 'i'}, {"resi_total_bean", 'i'}});

  bj::value fonts = Data("GET", "/open/v1/font_list");
  ASSERT_TRUE(fonts.is_array());
  ASSERT_FALSE(fonts.as_array().empty());
  for (const auto& font : fonts.as_array()) {
    ExpectShape(font, {{"id", 's'}, {"name", 's'}, {"preview", 's'}, {"ttf_path", 's'}});
  }
  // A PNG file begins with a non-text byte followed by the letters PNG, so the comparison starts
  // at offset 1.
  EXPECT_EQ(Download(fonts.at(0).at("preview")).substr(1, 3), "PNG");

  bj::value voices = Data("GET", "/open/v1/list_common_audio", "page=2&size=5");
  ExpectShape(voices, {{"list", 'a'}, {"page_info", 'o'}});
  ExpectShape(voices.at("page_info"), kPageInfo);
  // 12 voices at 5 a page make 3 pages, the last one with 2. Comparing the written text also fixes
  // the order of the members.
  EXPECT_EQ(json::Write(voices.at("page_info")),
            R"({"page":2,"size":5,"total_count":12,"total_page":3})");
  ASSERT_EQ(voices.at("list").as_array().size(), 5u);
  ExpectShape(voices.at("list").at(0), {{"id", 's'},
                                        {"grade", 'i'},
                                        {"name", 's'},
                                        {"gender", 's'},
                                        {"lang", 's'},
                                        {"desc", 's'},
                                        {"speed", 'n'},
                                        {"pitch", 'n'},
                                        {"audition", 's'}});
  // RIFF is the tag that opens a WAV file, so this tells real audio from an error page.
  EXPECT_EQ(Download(voices.at("list").at(0).at("audition")).substr(0, 4), "RIFF");

  // No paging arguments are given, so this also shows that the list falls back to defaults.
  bj::value persons = Data("GET", "/open/v1/list_common_dp", "");
  ExpectShape(persons, {{"list", 'a'}, {"page_info", 'o'}});
  ExpectShape(persons.at("page_info"), kPageInfo);
  const bj::value& person = persons.at("list").at(0);
  ExpectShape(person, {{"id", 's'},
                       {"name", 's'},
                       {"figures", 'a'},
                       {"gender", 's'},
                       {"width", 'i'},
                       {"height", 'i'},
                       {"audio_name", 's'},
                       {"audio_man_id", 's'},
                       {"audio_preview", 's'}});
  ExpectShape(person.at("figures").at(0), {{"pic_path", 's'},
                                           {"type", 's'},
                                           {"cover", 's'},
                                           {"width", 'i'},
                                           {"height", 'i'},
                                           {"preview_video_url", 's'}});
  // An MP4 file opens with a four-byte box size and then the box type, hence offset 4.
  EXPECT_EQ(Download(person.at("figures").at(0).at("preview_video_url")).substr(4, 4), "ftyp");

  // The lists of the account's own things; video_list names its paging "PageInfo".
  const struct {
    std::string_view path, info;
  } lists[] = {{"/open/v1/list_customised_audio", "page_info"},
               {"/open/v1/list_customised_person", "page_info"},
               {"/open/v1/video_list", "PageInfo"}};
  for (const auto& [path, info] : lists) {
    SCOPED_TRACE(path);
    // A body of "null" counts as a request without parameters here, whereas the sign-in refuses
    // the same body.
    bj::value page = Data("POST", path, "null");
    ExpectShape(page, {{"list", 'a'}, {info, 'o'}});
    ExpectShape(page.at(info), kPageInfo);
  }
}

TEST_F(SandboxTest, UploadTrainSpeakAndRenderAVideo) {
  const bj::value upload = Upload("me.mp4", "material video bytes");
  ExpectShape(
      upload,
      {{"sign_url", 's'}, {"full_path", 's'}, {"key", 's'}, {"mime_type", 's'}, {"file_id", 's'}});
  EXPECT_EQ(upload.at("mime_type"), "video/mp4");
  EXPECT_EQ(Download(upload.at("full_path")), "material video bytes");

  // A digital person trained with its voice.
  const std::string material = json::Write(upload.at("full_path"));
  const bj::value person_id = Data("POST", "/open/v1/create_customised_person",
                                   R"({"name":"me","material_video":)" + material + "}");
  ASSERT_TRUE(person_id.is_string());
  const std::string get_person = "id=" + std::string(person_id.as_string());
  bj::value person = Data("GET", "/open/v1/customised_person", get_person);
  ExpectShape(person, kPerson);
  // The clock has not moved since the call that created the job, so it is still queued. Any
  // elapsed time short of the full duration makes it running.
  EXPECT_EQ(person.at("status"), kJobQueued);
  Advance(kJobSeconds / 2);
  person = Data("GET", "/open/v1/customised_person", get_person);
  EXPECT_EQ(person.at("status"), kJobRunning);
  EXPECT_EQ(person.at("progress"), 50);
  // Result URLs stay empty strings until the job is done, and the member is present all along.
  EXPECT_EQ(person.at("pic_url"), "");
  Advance(kJobSeconds / 2);
  person = Data("GET", "/open/v1/customised_person", get_person);
  EXPECT_EQ(person.at("status"), kJobDone);
  EXPECT_EQ(person.at("progress"), 100);
  EXPECT_EQ(Download(person.at("pic_url")).substr(1, 3), "PNG");
  // Training the person also yields a voice with its own id. It is finished at the same moment, so
  // the speech below needs no further wait.
  const std::string voice_id(person.at("audio_man_id").as_string());
  ASSERT_FALSE(voice_id.empty());
  bj::value voice = Data("GET", "/open/v1/customised_audio", "id=" + voice_id);
  ExpectShape(voice, kVoice);
  EXPECT_EQ(voice.at("status"), kJobDone);

  // Speech in that voice.
  const bj::value task =
      Data("POST", "/open/v1/create_audio_task",
           R"({"audio_man":")" + voice_id +
               R"(","speed":1,"text":{"text":"你好，世界。Hello!"},"aigc_watermark":true})");
  ExpectShape(task, {{"task_id", 's'}});
  const std::string task_args = R"({"task_id":)" + json::Write(task.at("task_id")) + "}";
  // With no time elapsed there is no audio yet; the other members are checked against the full
  // table once the job is done.
  EXPECT_TRUE(Data("POST", "/open/v1/audio_task_state", task_args).at("full").is_null());
  Advance(kJobSeconds);
  const bj::value state = Data("POST", "/open/v1/audio_task_state", task_args);
  ExpectShape(state, kAudioState);
  ExpectShape(state.at("full"), {{"url", 's'}, {"path", 's'}, {"duration", 'n'}});
  EXPECT_EQ(Download(state.at("full").at("url")).substr(0, 4), "RIFF");
  // The text splits at its punctuation into three subtitles, two Chinese ones and "Hello". The
  // marks themselves are dropped, which is why the last one has no exclamation mark.
  ASSERT_EQ(state.at("subtitles").as_array().size(), 3u);
  const bj::value& last = state.at("subtitles").at(2);
  ExpectShape(
      last,
      {{"key", 's'}, {"start_time", 'n'}, {"end_time", 'n'}, {"subtitle", 's'}, {"keywords", 'a'}});
  EXPECT_EQ(last.at("subtitle"), "Hello");
  // The subtitles span the whole recording, so the last one ends exactly where the audio does.
  EXPECT_EQ(last.at("end_time"), state.at("full").at("duration"));

  // A video of the person speaking, paid in credits.
  const std::int64_t credits =
      Data("GET", "/open/v1/user_duration").at("resi_total_bean").as_int64();
  const bj::value video_id = Data(
      "POST", "/open/v1/create_video",
      R"({"person":{"id":)" + json::Write(person_id) +
          R"(,"x":0,"y":480,"width":1080,"height":1920},"audio":{"type":"tts","tts":{"text":["大家好，我是数字人。"],"speed":1,"audio_man":")" +
          voice_id +
          R"("}},"subtitle_config":{"show":true,"font_id":"font_roboto"},"screen_width":1080,"screen_height":1920,"add_compliance_watermark":true,"compliance_watermark_position":0})");
  ASSERT_TRUE(video_id.is_string());
  const std::string get_video = "id=" + std::string(video_id.as_string());
  // 3 of 10 seconds gives 30 percent. The next step adds a full duration, 13 seconds in total,
  // which shows that going past the end still reports done.
  Advance(kJobSeconds * 0.3);
  bj::value video = Data("GET", "/open/v1/video", get_video);
  ExpectShape(video, kVideo);
  EXPECT_EQ(video.at("status"), kJobRunning);
  EXPECT_EQ(video.at("progress"), 30);
  EXPECT_EQ(video.at("video_url"), "");
  Advance(kJobSeconds);
  video = Data("GET", "/open/v1/video", get_video);
  EXPECT_EQ(video.at("status"), kJobDone);
  EXPECT_EQ(Download(video.at("video_url")).substr(4, 4), "ftyp");
  const std::int64_t seconds = video.at("duration").as_int64();
  EXPECT_GE(seconds, 1);
  const bj::value account = Data("GET", "/open/v1/user_duration");
  // One credit is charged for each second of video, so the same number shows up in the balance,
  // the recent usage and the account's total. This holds because the sandbox is new and has
  // rendered nothing else.
  EXPECT_EQ(account.at("resi_total_bean"), credits - seconds);
  EXPECT_EQ(account.at("bean_day30"), seconds);
  EXPECT_EQ(Data("GET", "/open/v1/user_info").at("video_create_seconds"), seconds);
  const bj::value list = Data("POST", "/open/v1/video_list", R"({"page":1,"page_size":10})");
  EXPECT_EQ(list.at("PageInfo").at("total_count"), 1);
  ExpectShape(list.at("list").at(0), kVideo);

  // Deletes really delete.
  EXPECT_EQ(Data("POST", "/open/v1/delete_video", R"({"id":)" + json::Write(video_id) + "}"), "");
  EXPECT_EQ(Call("GET", "/open/v1/video", get_video)["code"], kCodeNotFound);
  // The rendered file goes away with its record. The URL comes from the reply fetched before the
  // deletion, since the video can no longer be queried.
  EXPECT_EQ(client_->Get(Local(video.at("video_url")))->status, 404);
  EXPECT_EQ(
      Data("POST", "/open/v1/delete_customised_person", R"({"id":)" + json::Write(person_id) + "}"),
      "");
  EXPECT_EQ(Call("GET", "/open/v1/customised_person", get_person)["code"], kCodeNotFound);
  // The voice trained with the person outlives it: this call must still find it, and only then is
  // the voice list empty.
  EXPECT_EQ(Data("POST", "/open/v1/delete_customised_audio", R"({"id":")" + voice_id + "\"}"), "");
  EXPECT_EQ(Data("POST", "/open/v1/list_customised_audio", "{}").at("page_info").at("total_count"),
            0);
}

TEST_F(SandboxTest, TrainingFromAnEmptyUploadFailsAndAVoiceInTrainingIsRefused) {
  // Storing an empty file succeeds; the fault shows only when the training job that uses it ends.
  const bj::value upload = Upload("empty.wav", "");
  const bj::value voice_id =
      Data("POST", "/open/v1/create_customised_audio",
           R"({"name":"v","url":)" + json::Write(upload.at("full_path")) + "}");
  const std::string speak =
      R"({"audio_man":)" + json::Write(voice_id) + R"(,"speed":1,"text":{"text":"hi"}})";
  // The clock has not moved, so the voice exists but is still in training, which is a different
  // answer from an unknown voice.
  EXPECT_EQ(Call("POST", "/open/v1/create_audio_task", speak)["code"], kCodeNotReady);
  Advance(kJobSeconds);
  const bj::value voice =
      Data("GET", "/open/v1/customised_audio", "id=" + std::string(voice_id.as_string()));
  EXPECT_EQ(voice.at("status"), kJobFailed);
  EXPECT_NE(voice.at("err_msg"), "");
  // A failed voice gives the same code as one still in training, so the code alone does not tell a
  // caller whether waiting will help.
  EXPECT_EQ(Call("POST", "/open/v1/create_audio_task", speak)["code"], kCodeNotReady);
}

TEST_F(SandboxTest, FileListPagesBothOrdersAndDeletes) {
  std::vector<std::string> ids;
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
    // The content equals the name, so each file holds 5 bytes, a size that is checked further
    // down.
    ids.emplace_back(Upload(name, name).at("file_id").as_string());
    // Gives each upload its own creation time; with equal times the order of the list would not be
    // determined by what it sorts on.
    Advance(1);
  }
  // An upload URL that was never used lists nothing.
  (void)Data("GET", "/open/v1/common/create_upload_url", "name=d.mp4&service=customised_person");

  // Fetches one page and returns its ids. Three files at 2 a page make 2 pages, and the count of 3
  // also shows that the URL without an upload is left out. Doubled braces are how fmt writes a
  // literal brace.
  const auto page_ids = [&](std::string_view order, int page) {
    const bj::value data = Data(
        "POST", "/open/v1/common/file_list",
        fmt::format(R"({{"service":"customised_person","order":"{}","page":{},"page_size":2}})",
                    order, page));
    EXPECT_EQ(json::Write(data.at("page_info")),
              fmt::format(R"({{"page":{},"size":2,"total_count":3,"total_page":2}})", page));
    std::vector<std::string> out;
    for (const auto& item : data.at("list").as_array()) {
      ExpectShape(item, {{"id", 's'},
                         {"service", 's'},
                         {"bytes", 'i'},
                         {"create_time", 'i'},
                         {"file_path", 's'}});
      out.emplace_back(item.at("id").as_string());
    }
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(page_ids("create_time_asc", 1), (Ids{ids[0], ids[1]}));
  EXPECT_EQ(page_ids("create_time_asc", 2), (Ids{ids[2]}));
  // Descending order is applied before paging: page 1 holds the third and second files and page 2
  // the first, not each ascending page turned round.
  EXPECT_EQ(page_ids("create_time_desc", 1), (Ids{ids[2], ids[1]}));
  EXPECT_EQ(page_ids("create_time_desc", 2), (Ids{ids[0]}));
  const bj::value one = Data("POST", "/open/v1/common/file_list",
                             R"({"service":"customised_person","id":")" + ids[1] + "\"}");
  ASSERT_EQ(one.at("list").as_array().size(), 1u);
  EXPECT_EQ(one.at("list").at(0).at("bytes"), 5);
  // Kept before the deletion, because afterwards the list no longer gives the path.
  const std::string path = Local(one.at("list").at(0).at("file_path"));

  EXPECT_EQ(Data("POST", "/open/v1/common/delete_file", R"({"id":")" + ids[1] + "\"}"), "");
  // Deleting twice is an error rather than a silent success.
  EXPECT_EQ(Call("POST", "/open/v1/common/delete_file", R"({"id":")" + ids[1] + "\"}")["code"],
            kCodeNotFound);
  EXPECT_EQ(client_->Get(path)->status, 404);
  EXPECT_EQ(Data("POST", "/open/v1/common/file_list", R"({"service":"customised_person"})")
                .at("page_info")
                .at("total_count"),
            2);
}

TEST_F(SandboxTest, UploadsCheckSignatureAndSize) {
  Options options;
  options.max_upload_bytes = 1000;
  Start(options);
  const bj::value data =
      Data("GET", "/open/v1/common/create_upload_url", "name=x.wav&service=customised_person");
  const std::string sign = Local(data.at("sign_url"));
  const auto put = [&](const std::string& url, std::size_t bytes) {
    auto res = client_->Put(url, std::string(bytes, 'x'), "audio/wav");
    EXPECT_TRUE(res);
    return res ? ParseOrNull(res->body) : bj::value();
  };
  // One extra character at the end of the signed URL is enough to be refused.
  EXPECT_EQ(put(sign + "0", 10).at("code"), kCodeForbidden);
  // An unknown file is reported as not found, whatever signature comes with it.
  EXPECT_EQ(put("/upload/file_nope?signature=1", 10).at("code"), kCodeNotFound);
  // One byte over the limit. The refusal does not use up the URL: the same one accepts 1000 bytes
  // just after, so the limit itself is allowed.
  const bj::value too_big = put(sign, 1001);
  EXPECT_EQ(too_big.at("code"), kCodePayloadTooLarge);
  EXPECT_EQ(too_big.at("msg"), "the request body is larger than 1000 bytes");
  EXPECT_EQ(put(sign, 1000).at("code"), kCodeOk);
  EXPECT_EQ(Download(data.at("full_path")).size(), 1000u);
}

TEST_F(SandboxTest, MalformedInputGetsAnErrorEnvelope) {
  const struct {
    std::string_view method, path, args;
    std::int64_t code;
    // Compared as a prefix, because the message for broken JSON goes on with details from the
    // parser. For the other rows that still means a changed beginning fails and an added ending
    // does not.
    std::string_view msg;
  } cases[] = {
      {"POST", "/open/v1/video_list", "{\"page\":", kCodeBadRequest,
       "the request body is not valid JSON: "},
      {"POST", "/open/v1/video_list", "[1,2]", kCodeBadRequest,
       "the request body must be a JSON object, not array"},
      {"POST", "/open/v1/video_list", R"({"page":"1"})", kCodeBadRequest,
       R"(parameter "page" must be a whole number)"},
      {"POST", "/open/v1/video_list", R"({"page_size":2.5})", kCodeBadRequest,
       R"(parameter "page_size" must be a whole number)"},
      {"POST", "/open/v1/video_list", R"({"page_size":1000})", kCodeBadRequest,
       R"(parameter "page_size" must be between 1 and 100)"},
      {"GET", "/open/v1/list_common_audio", "page=abc", kCodeBadRequest,
       R"(parameter "page" must be a whole number)"},
      {"GET", "/open/v1/video", "", kCodeBadRequest, R"(parameter "id" is required)"},
      {"GET", "/open/v1/video", "id=video_nope", kCodeNotFound,
       R"(video "video_nope" does not exist)"},
      {"POST", "/open/v1/audio_task_state", R"({"task_id":5})", kCodeBadRequest,
       R"(parameter "task_id" must be a string)"},
      {"POST", "/open/v1/common/file_list", R"({"service":"customised_person","order":"newest"})",
       kCodeBadRequest, R"(parameter "order" must be one of: create_time_desc, create_time_asc)"},
      {"POST", "/open/v1/common/file_list", "null", kCodeBadRequest,
       R"(parameter "service" is required)"},
      {"GET", "/open/v1/common/create_upload_url", "name=a.mp4&service=video", kCodeBadRequest,
       R"(parameter "service" must be one of: customised_person)"},
      {"POST", "/open/v1/create_customised_person", R"({"name":"x","material_video":"ftp://a/b"})",
       kCodeBadRequest, R"(parameter "material_video" must be an http or https URL)"},
      {"POST", "/open/v1/create_customised_person",
       R"({"name":"x","material_video":"https://a/b","train_type":"voice"})", kCodeBadRequest,
       R"(parameter "train_type" must be one of: both, figure)"},
      {"POST", "/open/v1/create_audio_task", R"({"audio_man":"cv_emma","speed":1,"text":"hi"})",
       kCodeBadRequest, R"(parameter "text" must be an object)"},
      {"POST", "/open/v1/create_audio_task",
       R"({"audio_man":"cv_nope","speed":1,"text":{"text":"hi"}})", kCodeNotFound,
       R"(audio_man: voice "cv_nope" does not exist)"},
      {"POST", "/open/v1/create_audio_task",
       R"({"audio_man":"cv_emma","speed":3,"text":{"text":"hi"}})", kCodeBadRequest,
       R"(parameter "speed" must be between 0.5 and 2)"},
      {"POST", "/open/v1/create_video", "{}", kCodeBadRequest, R"(parameter "person" is required)"},
      {"POST", "/open/v1/create_video",
       R"({"person":{"id":"dp_anna","x":0,"y":0,"width":1080,"height":1920},"audio":{"type":"tts","tts":{"text":["hi"],"speed":1,"audio_man":"cv_emma"}},"screen_width":1080,"screen_height":1920})",
       kCodeBadRequest,
       R"(parameter "person.figure_type" is required for the public digital person "dp_anna")"},
      {"POST", "/open/v1/create_video",
       R"({"person":{"id":"dp_anna","x":0,"y":0,"width":1080,"height":1920,"figure_type":"sit_body"},"audio":{"type":"tts","tts":{"text":"hi","speed":1,"audio_man":"cv_emma"}},"screen_width":1080,"screen_height":1920})",
       kCodeBadRequest, R"(parameter "audio.tts.text" must be an array of strings)"},
      {"POST", "/open/v1/create_video",
       R"({"person":{"id":"dp_anna","x":0,"y":0,"width":1080,"height":1920,"figure_type":"sit_body"},"audio":{"type":"midi"},"screen_width":1080,"screen_height":1920})",
       kCodeBadRequest, R"(parameter "audio.type" must be one of: tts, audio)"},
      {"GET", "/open/v1/create_video", "", kCodeMethodNotAllowed,
       "/open/v1/create_video takes POST, not GET"},
      {"GET", "/open/v1/nope", "", kCodeNotFound, "no such endpoint: GET /open/v1/nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.method, c.path, c.args));
    bj::object envelope = Call(c.method, c.path, c.args);
    EXPECT_EQ(envelope["code"], c.code);
    EXPECT_TRUE(std::string_view(envelope["msg"].as_string()).starts_with(c.msg))
        << envelope["msg"];
  }
  // Nothing was created by the refused calls, and the sandbox still serves.
  EXPECT_EQ(Data("POST", "/open/v1/video_list", "{}").at("PageInfo").at("total_count"), 0);
}

// Every endpoint a catalogue row forwards to is served under the row's method, and a reply the
// sandbox gives to a call without arguments fits the row's record.
TEST_F(SandboxTest, ServesEveryEndpointTheCatalogueForwardsTo) {
  for (const tools::Tool& tool : tools::Catalogue()) {
    const auto* forwarding = std::get_if<tools::Forwarding>(&tool.call);
    // Catalogue rows whose call is of another kind have no endpoint to ask for and are passed
    // over.
    if (forwarding == nullptr) continue;
    SCOPED_TRACE(tool.name);
    const auto& [method, path] = forwarding->endpoint;
    // Sent without arguments on purpose: an endpoint that needs some answers with a bad request,
    // which is enough to show that it is served.
    bj::object envelope = Call(method, path, method == "GET" ? "" : "{}");
    // The same code also stands for a missing object, but an absent id is a bad request, as the
    // malformed-input cases show for a video. Here it therefore points to a path that is not
    // served.
    EXPECT_NE(envelope["code"], kCodeNotFound) << envelope["msg"];
    EXPECT_NE(envelope["code"], kCodeMethodNotAllowed) << envelope["msg"];
    if (envelope["code"] == kCodeOk) {
      // Reached by the endpoints that need no arguments, such as the lists and account queries.
      // For these the payload is held against the record that the catalogue declares.
      const Status fits = model::Check(envelope["data"], *forwarding->reply);
      EXPECT_TRUE(fits.has_value()) << fits.error().text;
    }
  }
}

TEST_F(SandboxTest, RefusesAVideoTheCreditsCannotPayFor) {
  Options options;
  // Fewer than the 5 credits that the twenty spoken characters below come to at speed 1.
  options.credits = 2;
  Start(options);
  const std::string video =
      R"({"person":{"id":"dp_anna","x":0,"y":0,"width":1080,"height":1920,"figure_type":"sit_body"},"audio":{"type":"tts","tts":{"text":["一二三四五六七八九十一二三四五六七八九十"],"speed":1,"audio_man":"cv_emma"}},"screen_width":1080,"screen_height":1920})";
  // The price is worked out when the video is requested, so the refusal comes at once, without
  // moving the clock.
  bj::object envelope = Call("POST", "/open/v1/create_video", video);
  EXPECT_EQ(envelope["code"], kCodeInsufficientCredits);
  EXPECT_EQ(envelope["msg"], "not enough Tarnwell豆: the video needs 5, the account has 2");
  // A refused video costs nothing: the balance is still the 2 it began with.
  EXPECT_EQ(Data("GET", "/open/v1/user_duration").at("resi_total_bean"), 2);
}

TEST_F(SandboxTest, AnswersWithTheCodingTheRequestAccepts) {
  // Without this the client would unpack the body itself, and the test could not see what was
  // sent.
  client_->set_decompress(false);
  const auto fetch = [&](std::string accept) {
    httplib::Headers headers{{"access_token", token_}};
    if (!accept.empty()) headers.emplace("Accept-Encoding", accept);
    auto res = client_->Get("/open/v1/user_duration?", headers);
    EXPECT_TRUE(res);
    return res ? std::pair{res->get_header_value("Content-Encoding"), res->body}
               : std::pair<std::string, std::string>{};
  };
  // Throws when the body did not decode or parse, so a wrong coding fails the test even though the
  // helpers return empty values.
  const auto code_of = [](const std::string& body) { return ParseOrNull(body).at("code"); };
  {
    auto [coding, body] = fetch("gzip, deflate");
    EXPECT_EQ(coding, "gzip");
    EXPECT_EQ(code_of(Inflate(body)), 0);
  }
  // None of these allows gzip: it is not named in three of them, and q=0 rules it out explicitly.
  // Brotli is off by default and deflate alone is not served, so the reply goes out plain with no
  // Content-Encoding.
  for (const char* accept : {"identity", "gzip;q=0", "br", "deflate"}) {
    SCOPED_TRACE(accept);
    auto [coding, body] = fetch(accept);
    EXPECT_EQ(coding, "");
    EXPECT_EQ(code_of(body), 0);
  }
  Options options;
  options.brotli = true;
  Start(options);
  // Needed again because Start has made a new client.
  client_->set_decompress(false);
  // With the brotli option on, the reply is Brotli even when the request names only gzip, so the
  // option overrides what the request accepts.
  for (const char* accept : {"gzip", ""}) {
    SCOPED_TRACE(accept);
    auto [coding, body] = fetch(accept);
    EXPECT_EQ(coding, "br");
    EXPECT_EQ(code_of(Unbrotli(body).value_or("")), 0);
  }
}

TEST_F(SandboxTest, FaultSwitchBendsRepliesThenRecovers) {
  client_->set_decompress(false);
  const std::string path = "/open/v1/user_info";
  // Searched for as plain text, so it relies on replies being written without spaces after the
  // colon.
  const std::string good = R"("code":0)";
  // What one exchange looked like from outside. A connection that ends without a reply sets
  // `failed` and leaves the status at 0.
  struct Seen {
    int status = 0;
    std::string coding, body;
    bool failed = false;
  };
  const auto call = [&] {
    // Asks for an uncoded reply, so a healthy body can be searched as text and any coding that
    // appears comes from the fault.
    auto res = client_->Get(
        path + "?", httplib::Headers{{"access_token", token_}, {"Accept-Encoding", "identity"}});
    if (!res) return Seen{0, "", "", true};
    return Seen{res->status, res->get_header_value("Content-Encoding"), res->body, false};
  };
  const struct {
    std::string_view name;
    Fault fault;
    std::function<void(const Seen&)> check;
  } cases[] = {
      {"raw page",
       Fault{.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"},
       [](const Seen& s) {
         EXPECT_EQ(s.status, 502);
         EXPECT_EQ(s.body, "<html>bad gateway</html>");
       }},
      {"refusal", Fault{.code = 50001, .msg = "busy"},
       [](const Seen& s) {
         // Setting a code or message keeps the envelope and changes what it says, unlike setting a
         // body, which replaces the whole reply.
         EXPECT_EQ(ParseOrNull(s.body).at("code"), 50001);
         EXPECT_EQ(ParseOrNull(s.body).at("msg"), "busy");
       }},
      {"status only", Fault{.status = 500},
       [&](const Seen& s) {
         EXPECT_EQ(s.status, 500);
         // Only the status changes: the envelope still reports code 0, so the two disagree on
         // purpose.
         EXPECT_NE(s.body.find(good), std::string::npos);
       }},
      {"truncated brotli", Fault{.encoding = "br", .truncate = true},
       [&](const Seen& s) {
         EXPECT_EQ(s.coding, "br");
         EXPECT_FALSE(s.body.empty());
         // The header names Brotli truthfully, but the stream is cut before its end and the
         // decoder cannot complete it.
         EXPECT_FALSE(Unbrotli(s.body).has_value());
       }},
      {"bogus brotli", Fault{.encoding = "identity", .content_encoding = "br"},
       [&](const Seen& s) {
         EXPECT_EQ(s.coding, "br");
         // The label is wrong here, not the data: the header says br while the body is plain JSON.
         EXPECT_NE(s.body.find(good), std::string::npos);
       }},
      {"odd coding name", Fault{.encoding = "gzip", .content_encoding = "x-gzip-ish"},
       [&](const Seen& s) {
         EXPECT_EQ(s.coding, "x-gzip-ish");
         // The bytes are ordinary gzip; only the name in the header is unknown.
         EXPECT_NE(Inflate(s.body).find(good), std::string::npos);
       }},
      {"hang-up", Fault{.hangup = true}, [](const Seen& s) { EXPECT_TRUE(s.failed); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied because the table is const. With one use allowed, the first call must show the fault
    // and the second must be healthy again, so no case leaks into the next.
    Fault fault = c.fault;
    fault.times = 1;
    sandbox_->SetFault(path, fault);
    c.check(call());
    const Seen after = call();
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.body.find(good), std::string::npos) << after.body;
  }

  // A delay holds the reply back.
  sandbox_->SetFault(path, Fault{.delay_ms = 200, .times = 1});
  // Measured in real time: the delay does not follow the manual clock. Only the lower bound is
  // checked, so a slow machine cannot fail it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call().status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

  // "*" covers every path without a fault of its own; "times" counts down; clearing ends it.
  sandbox_->SetFault(std::string(kAnyPath), Fault{.status = 503, .times = 2});
  EXPECT_EQ(call().status, 503);
  EXPECT_EQ(client_->Get("/open/v1/font_list?", httplib::Headers{{"access_token", token_}})->status,
            503);
  EXPECT_EQ(call().status, 200);
  // Without a count the fault stays until it is cleared, which is why it is seen twice.
  sandbox_->SetFault(path, Fault{.status = 500});
  EXPECT_EQ(call().status, 500);
  EXPECT_EQ(call().status, 500);
  sandbox_->ClearFaults();
  EXPECT_EQ(call().status, 200);
}

TEST_F(SandboxTest, DebugEndpointsSetFaultsAndShowCounts) {
  // The debug endpoints take no token and answer with plain HTTP statuses instead of the envelope.
  auto set = client_->Post("/sandbox/faults",
                           R"({"path":"/open/v1/user_info","code":7,"msg":"down","times":1})",
                           "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  EXPECT_EQ(ParseOrNull(client_->Get("/sandbox/faults")->body).at("faults").as_array().size(), 1u);
  EXPECT_EQ(Call("GET", "/open/v1/user_info")["msg"], "down");
  EXPECT_EQ(Call("GET", "/open/v1/user_info")["code"], 0);

  // In turn: a status of the wrong type, a missing path, an unknown member and broken JSON. Each
  // is refused as a whole with a 400 and an error text.
  for (const char* bad : {R"({"path":"/x","status":"500"})", R"({"status":500})",
                          R"({"path":"/x","colour":1})", "{"}) {
    SCOPED_TRACE(bad);
    auto res = client_->Post("/sandbox/faults", bad, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_TRUE(ParseOrNull(res->body).at("error").is_string());
  }
  ASSERT_TRUE(client_->Post("/sandbox/faults", R"({"path":"*","status":500})", "application/json"));
  // Answers 200 while a fault of 500 covers "*", so the wildcard does not reach the debug
  // endpoints and the switch can always be turned off again.
  EXPECT_EQ(client_->Delete("/sandbox/faults")->status, 200);
  EXPECT_EQ(Call("GET", "/open/v1/user_info")["code"], 0);

  const bj::value stats = ParseOrNull(client_->Get("/sandbox/stats")->body);
  ExpectShape(stats, {{"token_requests", 'i'},
                      {"tokens_issued", 'i'},
                      {"connections", 'i'},
                      {"requests_total", 'i'},
                      {"requests", 'o'}});
  // The one request is the fixture's sign-in.
  EXPECT_EQ(stats.at("token_requests"), 1);
  // Two calls around the single-use fault and one after clearing. A call answered by a fault
  // counts like any other.
  EXPECT_EQ(stats.at("requests").at("/open/v1/user_info"), 3);
  // 3 calls + 1 sign-in = 4; requests to the /sandbox/ paths are not counted.
  EXPECT_EQ(stats.at("requests_total"), 4);
}

TEST_F(SandboxTest, CountsTokenRequestsAndConnectionsFromManyClients) {
  // The fixture's own connection and sign-in are already included here, so they drop out of the
  // differences.
  const Stats before = sandbox_->stats();
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      httplib::Client client(sandbox_->base_url());
      // Off by default in this library. Without it each of the 20 requests would open its own
      // connection, and the last check expects 4.
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      for (int k = 0; k < 5; ++k) {
        auto res =
            client.Post(kTokenPath, R"({"app_id":"sandbox-app","secret_key":"sandbox-secret"})",
                        "application/json");
        EXPECT_TRUE(res && res->status == 200);
      }
    });
  }
  // All clients must have finished before the counters are read; 4 clients with 5 requests each
  // make 20.
  for (auto& client : clients) client.join();
  const Stats after = sandbox_->stats();
  EXPECT_EQ(after.token_requests - before.token_requests, 20);
  EXPECT_EQ(after.tokens_issued - before.tokens_issued, 20);
  // One kept-alive connection per client.
  EXPECT_EQ(after.connections - before.connections, 4);
}

TEST_F(SandboxTest, StateFileCarriesUploadsAndTokensAcrossRestarts) {
  // The process id keeps test runs at the same time from sharing a file.
  const std::string file =
      (std::filesystem::temp_directory_path() / fmt::format("sandbox-state-{}.json", ::getpid()))
          .string();
  // A file left behind by an earlier process with the same id would bring its uploads into the
  // list.
  std::filesystem::remove(file);
  Options options;
  options.state_file = file;
  Start(options);
  const std::string file_id(Upload("keep.mp4", "kept bytes").at("file_id").as_string());
  // Saved because the second Start replaces token_ with a new one.
  const std::string old_token = token_;
  // Stopped explicitly because Start constructs the next sandbox before it destroys the old one,
  // and both use the same state file.
  sandbox_->Stop();

  Start(options);
  const bj::value listed =
      Data("POST", "/open/v1/common/file_list", R"({"service":"customised_person"})");
  ASSERT_EQ(listed.at("list").as_array().size(), 1u);
  EXPECT_EQ(listed.at("list").at(0).at("id").as_string(), file_id);
  EXPECT_EQ(Download(listed.at("list").at(0).at("file_path")), "kept bytes");
  // The manual clock carries on across the restart and has not moved, so the old token is still
  // within its lifetime.
  EXPECT_EQ(Call("GET", "/open/v1/user_info", "", old_token)["code"], 0);
  // The sandbox goes first, so that it is no longer there to use the file when the file is
  // removed.
  sandbox_.reset();
  std::filesystem::remove(file);
}

TEST_F(SandboxTest, AFixedPortInUseIsAnError) {
  Options options;
  // The fixture's sandbox already listens on this port, so the second one must report an error and
  // leave the first serving.
  options.port = sandbox_->port();
  Sandbox second(options);
  auto started = second.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text, fmt::format("cannot listen on 127.0.0.1:{}", sandbox_->port()));
  EXPECT_EQ(Call("GET", "/open/v1/user_info")["code"], 0);
}

#ifdef TARNWELL_SANDBOX_BINARY
// The executable: prints its URL first, serves, and ends with status 0 on SIGTERM.
TEST(SandboxBinary, PrintsItsUrlServesAndStopsOnSigterm) {
  // out[0] is the end this process reads from and out[1] the one the child writes to as its
  // standard output.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // Port 0 lets the system pick a free port, so the printed URL is the only way to learn it. The
  // null pointer ends the list, as exec-style calls require.
  const char* argv[] = {TARNWELL_SANDBOX_BINARY, "--port", "0", "--job-seconds", "0", nullptr};
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the macro has to hold a path that leads to the file
  // itself.
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Read byte by byte up to the newline, which waits until the URL is out. The write end is closed
  // in this process, so if the child ends early the loop sees end of file instead of hanging.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  std::smatch match;
  // Not fatal, like the check of the reply below, so that the test still goes on to stop the
  // child. The pattern must match the whole line.
  EXPECT_TRUE(std::regex_match(line, match, std::regex(R"(http://127\.0\.0\.1:(\d+))"))) << line;
  httplib::Client client(line);
  auto res = client.Get("/sandbox/stats");
  EXPECT_TRUE(res && res->status == 200);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exiting with 0 shows that the program handled the signal. Had SIGTERM simply killed it,
  // WIFEXITED would be false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

}  // namespace
}  // namespace tarnwell::sandbox
