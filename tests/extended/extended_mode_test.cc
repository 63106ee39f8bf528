// Extended mode against the sandbox platform: waits with progress, local files, annotations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "extended/extended.h"
#include "mcp/session.h"
#include "openapi/account.h"
#include "openapi/client_env.h"
#include "openapi/service.h"
#include "openapi/transport.h"
#include "sandbox/platform.h"
#include "sandbox/sandbox.h"
#include "server/bootstrap.h"
#include "support/temp_dir.h"
#include "tools/catalogue.h"
#include "util/json.h"

namespace tarnwell {
namespace {

namespace bj = boost::json;

// Drives the extended mode end to end: fixtures start a sandbox platform, assemble a server and
// session against it, and send JSON-RPC lines whose parsed replies the tests check. The sandbox
// and server read one simulated time, which the wait callback or a test moves on, so a render of
// 4500 seconds ends without real waiting. Notifications sent during a call pile up in fixture
// lists, which tests read in order or clear first. Later fixtures build on the first, adding jobs
// run as tasks and then the question asked before credits are spent. A session keeps the protocol
// version of its last initialize, so tests choose the version before the calls that depend on it.
sandbox::Options QuickJobs() {
  sandbox::Options options;
  options.job_seconds = 1.2;
  return options;
}

// The sandbox and the server run on one clock that only the waits move: a pause between two polls
// passes its time at once, so that jobs finish and waits time out without the test sleeping.
class ExtendedMode : public ::testing::Test {
 protected:
  // In UTC this is 2025-06-15T15:06:40Z. The task test compares a task's createdAt with that text,
  // so a change here needs a change there too.
  static constexpr std::int64_t kStart = 1'750'000'000;

  // The options are taken by value because the clock is put into them here, replacing one that a
  // derived fixture might have set. Derived fixtures choose durations and token lifetimes and
  // leave the time to this class.
  explicit ExtendedMode(sandbox::Options options = QuickJobs()) {
    // The sandbox gets wall time with the milliseconds kept, so a job of 1.2 s can end between two
    // whole seconds. The lambda holds this, which ties it to the fixture object.
    options.clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(kStart) + elapsed_.load());
    };
    // A pause costs no real time: 5 s asked for becomes 5 s added to elapsed_. The callback
    // answers false, and the waits under test then go on to their next poll.
    wait_ = [this](std::chrono::milliseconds pause) {
      Pass(pause);
      return false;
    };
    // The sandbox starts inside the constructor body, when the default initialiser of elapsed_ has
    // already run, so its threads find a valid time from their first reading even though elapsed_
    // is declared further down.
    sandbox_ = std::make_unique<sandbox::Sandbox>(std::move(options));
    EXPECT_TRUE(sandbox_->Start().has_value());
    settings_.app_id = sandbox::kDefaultAppId;
    settings_.app_secret = sandbox::kDefaultAppSecret;
    settings_.source_dir = dir_.path();
    settings_.aes_encrypt_secret = std::string(config::kDefaultTokenCacheKey);
    // Tests of the standard mode copy settings_ and turn this switch off, so a difference between
    // the two modes' answers comes from the mode and not from another setting.
    settings_.extended = true;
    std::filesystem::create_directory(files_dir());
    // The folder is set to mode 0700 explicitly, because what create_directory leaves depends on
    // the umask of the process that runs the tests.
    std::filesystem::permissions(files_dir(), std::filesystem::perms::owner_all);
    ::setenv("TARNWELL_FILES_DIR", files_dir().c_str(), 1);
    // The variable naming the files folder is in the environment just around the assembly and the
    // session. Servers that a test assembles later are built without it.
    server_ = std::make_unique<mcp::Server>(server::AssembleServer(settings_, env_));
    session_ = std::make_unique<mcp::Session>(*server_, Principal());
    ::unsetenv("TARNWELL_FILES_DIR");
    env_.http = &http_;
    env_.logger = &logger_;
    // The server side sees whole seconds: with 1200 ms elapsed this gives kStart + 1, while the
    // sandbox's clock stands at kStart + 1.2 s. The cast cuts the fraction off and does not round.
    env_.now = [this] {
      return kStart + std::chrono::duration_cast<std::chrono::seconds>(elapsed_.load()).count();
    };
    env_.token_cache_key = settings_.aes_encrypt_secret;
  }

  // Lies inside the temporary directory and not at its top, which leaves room for a file next to
  // it that the path tests can try to reach from within.
  std::string files_dir() const { return dir_.File("files"); }

  // Calls a tool with a progress token; returns the result (or error) object and collects the
  // progress notifications sent meanwhile.
  bj::object Call(std::string_view tool, std::string_view arguments) {
    return CallOn(*session_, tool, arguments);
  }
  // The account the sessions' calls run as: the sandbox's application.
  mcp::Principal Principal() {
    // The address is a function and not a fixed string, so it is asked of the running sandbox when
    // it is called. The token folder is the test's temporary directory, so cached tokens do not
    // pass from one test to another.
    return mcp::Principal(openapi::AccountBook::Of(std::make_shared<const openapi::Account>(
        openapi::Account{.app_id = settings_.app_id,
                         .app_secret = settings_.app_secret,
                         .platform = [this] { return sandbox_->base_url(); },
                         .token_folder = settings_.source_dir})));
  }
  bj::object CallOn(mcp::Session& session, std::string_view tool, std::string_view arguments) {
    // The context is built afresh for each call and reads wait_ at that moment, so a test that
    // replaces wait_ affects its next call. Deadlines are measured on a steady time that starts at
    // zero and moves with elapsed_.
    const mcp::CallContext ctx =
        mcp::CallContext(
            [this](std::string_view method, const bj::object& params) {
              // A notification of another kind fails the test here. Tests that expect task status
              // notifications use Send of the tasks fixture, which keeps the method names instead.
              EXPECT_EQ(method, "notifications/progress");
              progress_.push_back(params);
            },
            wait_, [this] { return std::chrono::steady_clock::time_point(elapsed_.load()); });
    // The arguments go into the line as raw text, so they must be valid JSON already. That also
    // lets a case pass the text null where an object is expected.
    const std::string line =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"_meta":{"progressToken":"p1"},"name":")" +
        std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}}";
    auto reply = json::Parse(session.HandleLine(line, ctx).Joined());
    EXPECT_TRUE(reply.has_value());
    return reply->get_object();
  }
  // The parsed text of a successful call.
  bj::object Ok(std::string_view tool, std::string_view arguments) {
    const bj::object reply = Call(tool, arguments);
    // After a JSON-RPC error the failure is recorded and an empty object returned, since there is
    // no result to read. A loop that calls again should check for emptiness first, as the long
    // wait does.
    EXPECT_FALSE(reply.contains("error")) << json::Write(reply);
    if (reply.contains("error")) return {};
    const auto& result = reply.at("result").get_object();
    // A success has no isError member at all, so one that is present and false would fail here as
    // well.
    EXPECT_FALSE(result.contains("isError")) << json::Write(reply);
    return json::Parse(result.at("content").at(0).at("text").get_string())->get_object();
  }
  // The text of a call's error-flagged result.
  std::string Failure(std::string_view tool, std::string_view arguments) {
    const bj::object reply = Call(tool, arguments);
    const bj::value* result = reply.if_contains("result");
    // A JSON-RPC error comes back as text beginning "no failure: " with the whole reply after it,
    // so the caller's comparison fails and prints what really arrived.
    if (result == nullptr || result->at("isError") != true)
      return "no failure: " + json::Write(reply);
    return std::string(result->at("content").at(0).at("text").get_string());
  }
  std::string CreateVideo() {
    // The platform puts the new video's id straight into "data" as a string. Creating it does not
    // wait for the render, which still has its full duration ahead.
    auto created = Ok("create_video", VideoArguments());
    return std::string(created.at("data").get_string());
  }
  std::string VideoArguments() {
    // The presenter, the figure and the voice are taken from the first entry of the sandbox's own
    // lists, so the ids are ones it knows. This makes two tool calls before the one under test,
    // and a test that counts requests must look at one path or take its starting figure
    // afterwards.
    auto dp = Ok("list_common_dp", "{}");
    const auto& person = dp.at("data").at("list").at(0).get_object();
    auto voices = Ok("list_common_audio", "{}");
    const std::string voice(voices.at("data").at("list").at(0).at("id").get_string());
    const std::string figure(person.at("figures").at(0).at("type").get_string());
    // The credit question test counts on these values: "Hello there." is 12 characters long and
    // the screen is 1080 x 1920, and both figures are looked for in the question's text.
    const std::string arguments =
        R"({"person":{"id":")" + std::string(person.at("id").get_string()) +
        R"(","x":0,"y":480,"width":1080,"height":1920,"figure_type":")" + figure +
        R"("},"audio":{"type":"tts","tts":{"text":["Hello there."],"speed":1,"audio_man":")" +
        voice + R"("}},"screen_width":1080,"screen_height":1920})";
    return arguments;
  }

  // Members are destroyed from the last to the first, so this directory, declared first, outlives
  // the sandbox, the server and the session that were given paths in it.
  testing::TempDir dir_;
  std::unique_ptr<sandbox::Sandbox> sandbox_;
  config::Config settings_;
  // Declared before http_ so that it is constructed earlier and destroyed later than the client.
  openapi::HttpGlobal global_;
  openapi::HttpClient http_{openapi::HttpSettings{10}};
  Logger logger_;
  openapi::ClientEnv env_;
  std::unique_ptr<mcp::Server> server_;
  // Declared after server_, because the session was built on a reference to the server and must be
  // gone before it.
  std::unique_ptr<mcp::Session> session_;
  // Filled by CallOn and not emptied between calls. A test that reads the last entry must do so
  // before its next call, or clear the list first.
  std::vector<bj::object> progress_;
  // Moves the shared clock on; only the test's thread does.
  void Pass(std::chrono::milliseconds pause) { elapsed_ = elapsed_.load() + pause; }
  // Since kStart on the shared clock, read by the sandbox's threads as well.
  std::atomic<std::chrono::milliseconds> elapsed_{std::chrono::milliseconds(0)};
  // Kept as a member, so a test can put in a wait that does more than pass time, such as making
  // the platform forget its tokens at every pause.
  mcp::CancellableWait wait_;
};

// The job is longer than a token's life by 900 seconds, so a wait that sees the end has to renew
// its token on the way. Both figures are on the simulated time.
sandbox::Options LongJobsShortTokens() {
  sandbox::Options options;
  options.job_seconds = 4500;
  options.token_ttl_seconds = 3600;
  return options;
}

class ExtendedModeLongJobs : public ExtendedMode {
 protected:
  // Passes the long job's options to the base, whose constructor adds the shared clock to them and
  // starts the sandbox.
  ExtendedModeLongJobs() : ExtendedMode(LongJobsShortTokens()) {}
};

// Tokens last an hour and the render an hour and a quarter: the wait outlives the token it
// began with.
TEST_F(ExtendedModeLongJobs, AWaitOutlastingItsTokenTakesAFreshOne) {
  const std::string id = CreateVideo();
  // Each call waits at most 600 s: the render takes eight calls, and the token the first began
  // with lapses during the sixth.
  for (int call = 0; call < 12; ++call) {
    // The same id is sent in every round, since nothing else has to be carried over to go on
    // waiting. Ok also fails the test if a lapsed token surfaces as a tool error in one of the
    // rounds.
    const bj::object waited = Ok(
        "wait_for_task", R"({"kind":"video","id":")" + id + R"(","timeout_seconds":600})");
    ASSERT_FALSE(waited.empty());
    if (waited.at("finished") == true) {
      // An end reported before 4500 s on the shared clock would mean the wait had not followed the
      // platform's state.
      EXPECT_GE(elapsed_.load(), std::chrono::seconds(4500));
      return;
    }
    // A round that did not finish must have ended by its timeout, which leaves no room for a wait
    // that gave up early for another reason.
    ASSERT_EQ(waited.at("timed_out"), true) << json::Write(waited);
  }
  ADD_FAILURE() << "the render never finished";
}

TEST_F(ExtendedMode, ListsHonestAnnotationsTitlesAndTheGuide) {
  const std::string listing =
      session_->HandleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {}).Joined();
  const auto tools = json::Parse(listing)->at("result").at("tools").get_array();
  // Counts the extended mode's tools. Adding or removing one needs this figure changed, and the
  // same figure in the test of output schemas.
  EXPECT_EQ(tools.size(), 26u);
  std::map<std::string, std::string> annotations;
  for (const auto& tool : tools) {
    const auto& object = tool.get_object();
    // A copy, so that the title can be taken out. Titles differ from tool to tool, and without
    // them the remaining hints can be compared as one text, where an extra or a missing hint shows
    // up.
    auto hints = object.at("annotations").get_object();
    EXPECT_FALSE(hints.at("title").get_string().empty());
    hints.erase("title");
    annotations[std::string(object.at("name").get_string())] = json::Write(hints);
  }
  // Three patterns are expected. Readers are read-only and repeatable; deletion is destructive yet
  // repeatable; creation carries neither claim, and by the protocol a missing idempotentHint means
  // that a repeat may have a further effect.
  const std::string read = R"({"idempotentHint":true,"openWorldHint":true,"readOnlyHint":true})";
  const std::string remove = R"({"destructiveHint":true,"idempotentHint":true,"openWorldHint":true})";
  const std::string create = R"({"openWorldHint":true})";
  // Looking up a tool that is not listed gives an empty string, so a renamed tool shows as a
  // failed comparison and the remaining ones still run.
  EXPECT_EQ(annotations["video_list"], read);
  EXPECT_EQ(annotations["wait_for_task"], read);
  EXPECT_EQ(annotations["delete_video"], remove);
  EXPECT_EQ(annotations["create_video"], create);
  EXPECT_EQ(annotations["upload_file"], create);
  // Searched in the raw listing and not in one tool's entry: it is enough that some description
  // carries the warning about credits.
  EXPECT_NE(listing.find("Spends Tarnwell豆 credits: check the balance with get_user_duration"),
            std::string::npos);
  EXPECT_NE(server_->initialize_result().find(R"("instructions":"Tarnwell makes)"),
            std::string::npos);
}

// A tool that failed answers with its message as an error-flagged result, which the model reads;
// a call that was never carried out stays a JSON-RPC error. The standard mode answers -32603.
TEST_F(ExtendedMode, ToolFailuresAreResultsTheModelReads) {
  config::Config standard_settings = settings_;
  standard_settings.extended = false;
  // Shares the environment, the account and the sandbox with the extended server, so the same
  // failing call can be put to both and the two forms of answer compared.
  const mcp::Server standard_server = server::AssembleServer(standard_settings, env_);
  mcp::Session standard(standard_server, Principal());
  // A text means an error-flagged result is expected, and no text means a JSON-RPC error with
  // extended_code. A standard_code of 0 leaves the standard server out of that case. The refused
  // platform call, for instance, is a readable result in the extended mode and kInternalError in
  // the standard one.
  const struct {
    std::string_view name;
    std::string_view tool;
    std::string_view arguments;
    std::string text;   // the extended mode's error-flagged result, or empty
    int extended_code;  // the extended mode's JSON-RPC error otherwise
    int standard_code;
  } cases[] = {
      {"platform refusal", "video", R"({"id":"video_unknown"})",
       R"(video "video_unknown" does not exist)", 0, mcp::kInternalError},
      {"refused locally", "wait_for_task", R"({"kind":"movie","id":"x"})",
       R"("kind" must be one of video, audio_task, customised_person, customised_audio)", 0, 0},
      {"download refused", "download_result", R"({"url":"http://127.0.0.1:1/clip.mp4"})",
       "refused to download from 127.0.0.1: ", 0, 0},
      {"call given up", "create_video", "null", "", mcp::kInternalError, mcp::kInternalError},
      {"unknown tool", "no_such_tool", "{}", "", mcp::kInvalidParams, mcp::kInvalidParams},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bj::object reply = Call(c.tool, c.arguments);
    // The two branches exclude each other: a failed tool must not come as a protocol error, and a
    // call that was not carried out must not come as a result. The ASSERT checks leave the whole
    // test, so cases after a failing one do not run.
    if (c.text.empty()) {
      ASSERT_TRUE(reply.contains("error")) << json::Write(reply);
      EXPECT_EQ(reply.at("error").at("code"), c.extended_code);
    } else {
      ASSERT_TRUE(reply.contains("result")) << json::Write(reply);
      const auto& result = reply.at("result").get_object();
      EXPECT_EQ(result.at("isError"), true);
      ASSERT_EQ(result.at("content").get_array().size(), 1u);
      EXPECT_EQ(result.at("content").at(0).at("type"), "text");
      // rfind with position 0 can match at the very start and nowhere else, so this is a test for
      // a prefix. The download refusal needs it, because its text goes on after the address.
      EXPECT_EQ(std::string(result.at("content").at(0).at("text").get_string()).rfind(c.text, 0),
                0u)
          << json::Write(reply);
    }
    if (c.standard_code != 0) {
      const bj::object answered = CallOn(standard, c.tool, c.arguments);
      ASSERT_TRUE(answered.contains("error")) << json::Write(answered);
      EXPECT_EQ(answered.at("error").at("code"), c.standard_code);
      // Where the standard mode is asked as well, its error message has to be the whole text and
      // not merely begin with it. Both modes so report the same words and differ in the envelope
      // around them.
      if (!c.text.empty()) {
        EXPECT_EQ(answered.at("error").at("message").get_string(), c.text);
      }
    }
  }
}

// Every schema in the listing that is not an object's: a "required" list there means nothing to
// a schema compiler, which a strict one warns about on every call.
void ExpectNoRequiredOutsideObjects(const bj::value& schema, const std::string& where) {
  // An array, such as the alternatives of an anyOf, is walked item by item under the path of its
  // parent, so the reported place does not say which item it was.
  if (schema.is_array()) {
    for (const auto& item : schema.get_array()) ExpectNoRequiredOutsideObjects(item, where);
    return;
  }
  if (!schema.is_object()) return;
  const auto& object = schema.get_object();
  // An object without a "type" is not judged itself, but its members are still walked. This lets
  // the walk begin at a tool's entry, which is not a schema, and find the schemas inside it.
  if (const bj::value* type = object.if_contains("type"); type && *type != "object") {
    EXPECT_FALSE(object.contains("required")) << where << ": " << json::Write(schema);
  }
  for (const auto& [key, value] : object) {
    // The path grows with each key, from "create_video" to
    // "create_video.inputSchema.properties.person", so a failure names the member to look at.
    ExpectNoRequiredOutsideObjects(value, where + "." + std::string(key));
  }
}

TEST_F(ExtendedMode, ListsRequiredMembersWhereTheyMeanSomething) {
  config::Config standard_settings = settings_;
  standard_settings.extended = false;
  const mcp::Server standard_server = server::AssembleServer(standard_settings, env_);
  mcp::Session standard(standard_server, Principal());
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // Picks the "person" schema of create_video from a session's listing. When the tool is not
  // listed it returns an empty object, and the at() calls that follow then throw and fail the
  // test.
  const auto person = [](mcp::Session& session, const std::string& line) {
    const auto listing = json::Parse(session.HandleLine(line, {}).Joined());
    for (const auto& tool : listing->at("result").at("tools").get_array()) {
      if (tool.at("name") == "create_video") {
        return tool.at("inputSchema").at("properties").at("person").get_object();
      }
    }
    return bj::object();
  };
  const bj::object extended_person = person(*session_, list);
  // The flags of the single members are gathered into one list on the object that holds them.
  // figure_type is not among them, though the calls here send it.
  EXPECT_EQ(json::Write(extended_person.at("required")), R"(["id","x","y","width","height"])");
  EXPECT_FALSE(extended_person.at("properties").at("x").get_object().contains("required"));
  // The standard listing keeps them where they stand.
  EXPECT_EQ(json::Write(person(standard, list).at("properties").at("x").at("required")),
            R"(["x"])");

  // Only the extended listing is walked, since the standard one is expected to keep "required" on
  // members such as x, as just checked.
  const auto listing = json::Parse(session_->HandleLine(list, {}).Joined());
  for (const auto& tool : listing->at("result").at("tools").get_array()) {
    ExpectNoRequiredOutsideObjects(tool, std::string(tool.at("name").get_string()));
  }
}

// The protocol version the server answers an initialize offering `offered` with.
std::string Initialize(mcp::Session& session, std::string_view offered) {
  // The session stays at the version agreed here, so the listings and calls that follow depend on
  // it. It may be called again on the same session to move it to another version, which the test
  // of task methods does row by row.
  const auto reply = json::Parse(
      session
          .HandleLine(
              R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                  std::string(offered) + R"(","capabilities":{}}})",
              {})
          .Joined());
  return std::string(reply->at("result").at("protocolVersion").get_string());
}

// A client offering the version of typed results or a later one is answered with the newest
// handshake version not after it and gets output schemas and structured content; an older
// client, and every client of the standard mode, gets neither.
TEST_F(ExtendedMode, TypedResultsFollowTheVersionTheClientOffers) {
  config::Config standard_settings = settings_;
  standard_settings.extended = false;
  // An offer that lies between two known versions falls back to the earlier: 2025-03-26 gives
  // 2024-11-05, and 2025-07-01 gives 2025-06-18. An offer later than the newest gives 2025-11-25.
  // In the last row the mode is standard, and even the newest offer is answered with 2024-11-05.
  const struct {
    std::string_view offered;
    bool extended;
    std::string_view answered;
  } cases[] = {
      {"2024-11-05", true, "2024-11-05"},  {"2025-03-26", true, "2024-11-05"},
      {"2025-06-18", true, "2025-06-18"},  {"2025-07-01", true, "2025-06-18"},
      {"2025-11-25", true, "2025-11-25"},  {"2026-07-28", true, "2025-11-25"},
      {"2099-01-01", true, "2025-11-25"},  {"2025-11-25", false, "2024-11-05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + (c.extended ? " extended" : " standard"));
    // The copied settings serve both modes here, the switch being set per case. The server is
    // assembled again each time, so no case inherits a version from the one before.
    standard_settings.extended = c.extended;
    const mcp::Server server = server::AssembleServer(standard_settings, env_);
    mcp::Session session(server, Principal());
    EXPECT_EQ(Initialize(session, c.offered), c.answered);
    // The versions are dates written year first, so comparing them as text puts them in order of
    // time: "2025-11-25" is not before "2025-06-18", while "2024-11-05" is.
    const bool typed = c.answered >= mcp::kTypedProtocolVersion;
    const auto listing = json::Parse(
        session.HandleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {}).Joined());
    for (const auto& tool : listing->at("result").at("tools").get_array()) {
      SCOPED_TRACE(json::Write(tool.at("name")));
      // Checked on every listed tool in both directions: schemas must be there for a typed session
      // and must be missing for an older one.
      EXPECT_EQ(tool.get_object().contains("outputSchema"), typed);
    }
    const bj::object reply = CallOn(session, "get_user_duration", "{}");
    const auto& result = reply.at("result").get_object();
    EXPECT_EQ(result.contains("structuredContent"), typed) << json::Write(reply);
    if (typed) {
      // The structured content must hold the same value as the text beside it, so a client reading
      // either form learns the same thing.
      EXPECT_EQ(result.at("structuredContent"),
                *json::Parse(result.at("content").at(0).at("text").get_string()));
    }
  }
}

// The output schema is read off the reply record: the envelope's "code" and "msg" and a "data"
// of the record's fields, each of its kind's JSON type or null.
TEST_F(ExtendedMode, OutputSchemasFollowTheReplyRecords) {
  // Without this the session would have no typed results agreed, and the "outputSchema" members
  // read below would not be there.
  ASSERT_EQ(Initialize(*session_, "2025-06-18"), "2025-06-18");
  const auto listing = json::Parse(
      session_->HandleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {}).Joined());
  std::map<std::string, bj::value> schemas;
  for (const auto& tool : listing->at("result").at("tools").get_array()) {
    schemas[std::string(tool.at("name").get_string())] = tool.at("outputSchema");
  }
  // Wraps a schema so that null fits too: {"type":"integer"} becomes
  // {"anyOf":[{"type":"integer"},{"type":"null"}]}. The expected texts nest it, because fields,
  // list items and "data" itself may each be null.
  const auto nullable = [](std::string_view json_text) {
    return R"({"anyOf":[)" + std::string(json_text) + R"(,{"type":"null"}]})";
  };
  // One case for each shape of reply: "data" as an object, "data" as a list of objects, and
  // download_result, whose own record has bytes and path without the code and msg envelope. The
  // root is not nullable in any of them.
  const struct {
    std::string tool;
    std::string schema;
  } cases[] = {
      {"create_audio_task",
       R"({"properties":{"code":)" + nullable(R"({"type":"integer"})") + R"(,"data":)" +
           nullable(R"({"properties":{"task_id":)" + nullable(R"({"type":"string"})") +
                    R"(},"type":"object"})") +
           R"(,"msg":)" + nullable(R"({"type":"string"})") + R"(},"type":"object"})"},
      {"font_List",
       R"({"properties":{"code":)" + nullable(R"({"type":"integer"})") + R"(,"data":)" +
           nullable(R"({"items":)" +
                    nullable(R"({"properties":{"id":)" + nullable(R"({"type":"string"})") +
                             R"(,"name":)" + nullable(R"({"type":"string"})") + R"(,"preview":)" +
                             nullable(R"({"type":"string"})") + R"(,"ttf_path":)" +
                             nullable(R"({"type":"string"})") + R"(},"type":"object"})") +
                    R"(,"type":"array"})") +
           R"(,"msg":)" + nullable(R"({"type":"string"})") + R"(},"type":"object"})"},
      {"download_result", R"({"properties":{"bytes":)" + nullable(R"({"type":"integer"})") +
                              R"(,"path":)" + nullable(R"({"type":"string"})") +
                              R"(},"type":"object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // Compared as written text, so the order of the keys counts as well as their content.
    EXPECT_EQ(json::Write(schemas[c.tool]), c.schema);
  }
  EXPECT_EQ(schemas.size(), 26u);
  for (const auto& [name, schema] : schemas) {
    SCOPED_TRACE(name);
    // The protocol requires an output schema to describe an object at its root, whatever the
    // fields below it are.
    EXPECT_EQ(schema.at("type"), "object");
  }
}

// A finished render's addresses come as resource links after the text, named after their files.
TEST_F(ExtendedMode, ResultAddressesComeAsResourceLinks) {
  ASSERT_EQ(Initialize(*session_, "2025-06-18"), "2025-06-18");
  const std::string id = CreateVideo();
  // No timeout is given, so the tool's default applies, and it has to be long enough for the 1.2 s
  // job. The addresses are read afterwards, from the finished video.
  const bj::object waited = Ok("wait_for_task", R"({"kind":"video","id":")" + id + R"("})");
  ASSERT_EQ(waited.at("finished"), true) << json::Write(waited);
  const bj::object video = Ok("video", R"({"id":")" + id + R"("})");
  const auto& data = video.at("data").get_object();
  std::vector<std::string> expected;
  // Builds the link expected for an address: the part after the last slash is the name and the
  // reply's field is the description, so ".../final.mp4" under "video_url" is named final.mp4. It
  // is compared as text, hence the fixed order of keys.
  const auto link = [](const bj::value& url, std::string_view key) {
    const std::string text(url.get_string());
    return json::Write(bj::object{{"description", key},
                                  {"name", text.substr(text.rfind('/') + 1)},
                                  {"type", "resource_link"},
                                  {"uri", text}});
  };
  expected.push_back(link(data.at("video_url"), "video_url"));
  // Subtitles and audio are optional in the reply. A missing, null or empty subtitle address must
  // not be expected as a link, or the comparison below would demand one that has no target.
  if (const bj::value* subtitles = data.if_contains("subtitle_data_url");
      subtitles && subtitles->is_string() && !subtitles->get_string().empty()) {
    expected.push_back(link(*subtitles, "subtitle_data_url"));
  }
  if (const bj::value* audio = data.if_contains("audio_urls"); audio && audio->is_array()) {
    // The links are expected in the order video, subtitles, then audio in the list's own order.
    // Since whole vectors are compared, a link out of place fails the test.
    for (const auto& url : audio->get_array()) expected.push_back(link(url, "audio_urls"));
  }
  // The wait reports the same video address under its own field, "result_url", so its link has
  // another description, and it carries just this one link where the video tool may carry more.
  const struct {
    std::string tool;
    std::string arguments;
    std::vector<std::string> links;
  } cases[] = {
      {"video", R"({"id":")" + id + R"("})", expected},
      {"wait_for_task",
       R"({"kind":"video","id":")" + id + R"("})",
       {link(data.at("video_url"), "result_url")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const bj::object reply = Call(c.tool, c.arguments);
    const auto& content = reply.at("result").at("content").get_array();
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.at(0).at("type"), "text");
    std::vector<std::string> links;
    // Starts at 1 because the text stays first, where clients that read nothing but text look for
    // it.
    for (std::size_t i = 1; i < content.size(); ++i) links.push_back(json::Write(content.at(i)));
    EXPECT_EQ(links, c.links);
  }
}

TEST_F(ExtendedMode, WaitsForAVideoWithProgressInOrder) {
  const std::string id = CreateVideo();
  const bj::object waited =
      Ok("wait_for_task", R"({"kind":"video","id":")" + id + R"(","timeout_seconds":30})");
  EXPECT_EQ(waited.at("finished"), true) << json::Write(waited);
  EXPECT_EQ(waited.at("timed_out"), false);
  EXPECT_EQ(waited.at("id").get_string(), id);
  EXPECT_TRUE(waited.at("last_reply").at("data").is_object());
  // At least two updates, since a single one at the end would show the outcome and no progress.
  ASSERT_GE(progress_.size(), 2u);
  // Begins below zero so that a first report of 0 counts as growth. Comparing with "greater than"
  // then refuses repeated values as well as falling ones.
  double last = -1;
  for (const auto& params : progress_) {
    EXPECT_EQ(params.at("progressToken"), "p1");
    EXPECT_EQ(params.at("total"), 100);
    EXPECT_GT(json::NumberAsDouble(params.at("progress")), last);
    last = json::NumberAsDouble(params.at("progress"));
  }
  EXPECT_EQ(last, 100);
}

// The platform forgets its tokens as the wait begins: the refused poll is made again at once
// with a new token. Refused once more in the same call, the wait ends and says it can be repeated.
TEST_F(ExtendedMode, AWaitWhoseTokenThePlatformForgotGoesOnWithANewOne) {
  const std::string id = CreateVideo();
  const std::string arguments = R"({"kind":"video","id":")" + id + R"(","timeout_seconds":30})";
  // Read after the video was created, so the token which that took is already counted. The
  // forgotten token must then cost exactly one new request, not one for every poll.
  const std::int64_t fetched = sandbox_->stats().token_requests;
  sandbox_->platform().ForgetTokens();
  const bj::object waited = Ok("wait_for_task", arguments);
  EXPECT_EQ(waited.at("finished"), true) << json::Write(waited);
  EXPECT_EQ(sandbox_->stats().token_requests, fetched + 1);

  const std::string again = CreateVideo();
  // Replaces the wait for the calls that follow: now each pause makes the platform forget its
  // tokens again. The one renewal that a call is allowed is used up by the first refusal, and the
  // next refusal ends the call.
  wait_ = [this](std::chrono::milliseconds pause) {
    Pass(pause);
    sandbox_->platform().ForgetTokens();
    return false;
  };
  // The failure must be exactly the shared text, since a client tells from it that the wait itself
  // may be repeated.
  EXPECT_EQ(Failure("wait_for_task", R"({"kind":"video","id":")" + again + R"("})"),
            openapi::kTokenRefused);
}

TEST_F(ExtendedMode, AWaitThatTimesOutSaysHowToResume) {
  const std::string id = CreateVideo();
  // A tenth of a second is less than the job's 1.2 s, so this call has to end unfinished. The
  // timeout accepts fractions of a second.
  const bj::object first =
      Ok("wait_for_task", R"({"kind":"video","id":")" + id + R"(","timeout_seconds":0.1})");
  EXPECT_EQ(first.at("finished"), false);
  EXPECT_EQ(first.at("timed_out"), true);
  EXPECT_NE(first.at("message").get_string().find("Call wait_for_task again"), std::string::npos);
  // The second call goes on with nothing but the id, and sees the end of the job that the first
  // gave up on. Timing out leaves the job on the platform untouched.
  const bj::object second = Ok("wait_for_task", R"({"kind":"video","id":")" + id + R"("})");
  EXPECT_EQ(second.at("finished"), true) << json::Write(second);
  EXPECT_EQ(Failure("wait_for_task", R"({"kind":"movie","id":"x"})"),
            R"("kind" must be one of video, audio_task, customised_person, customised_audio)");
}

TEST_F(ExtendedMode, UploadsALocalFileAndTrainsFromIt) {
  // The file is written into the files folder, while the call below names it relative to that
  // folder and not to the directory the test runs in.
  std::ofstream(files_dir() + "/me.mp4", std::ios::binary) << std::string(4096, 'v');
  const bj::object uploaded = Ok("upload_file", R"({"path":"me.mp4","service":"customised_person"})");
  EXPECT_EQ(uploaded.at("bytes"), 4096);
  const std::string full_path(uploaded.at("full_path").get_string());
  ASSERT_FALSE(full_path.empty());
  ASSERT_FALSE(progress_.empty());
  // Checked before the following calls, whose progress lands in the same list. The training would
  // otherwise supply the last entry.
  EXPECT_EQ(json::NumberAsDouble(progress_.back().at("progress")), 100);
  // The upload's full_path, and not the local name, is what the platform accepts as training
  // material. The reply's "data" is then the id to wait for.
  const bj::object person = Ok("create_customised_person",
                               R"({"name":"Me","material_video":")" + full_path + R"("})");
  const std::string person_id(person.at("data").get_string());
  const bj::object trained = Ok(
      "wait_for_task", R"({"kind":"customised_person","id":")" + person_id + R"("})");
  EXPECT_EQ(trained.at("finished"), true) << json::Write(trained);
}

// A job that ends, done or failed, is reported at 100 of 100 with its outcome before the result.
TEST_F(ExtendedMode, AWaitReportsTheEndOfItsJob) {
  // Opening the stream creates a file of no bytes. Its upload succeeds, and the training made from
  // it fails later on the platform, which gives a job that ends badly without any fault being set.
  std::ofstream(files_dir() + "/empty.mp4", std::ios::binary).flush();
  const bj::object uploaded =
      Ok("upload_file", R"({"path":"empty.mp4","service":"customised_person"})");
  const bj::object person = Ok("create_customised_person",
                               R"({"name":"Nobody","material_video":")" +
                                   std::string(uploaded.at("full_path").get_string()) + R"("})");
  const std::string failing(person.at("data").get_string());
  const std::string video = CreateVideo();
  const struct {
    std::string name;
    std::string arguments;
    std::string outcome;
  } cases[] = {
      {"done", R"({"kind":"video","id":")" + video + R"("})", "video " + video + ": done"},
      {"failed", R"({"kind":"customised_person","id":")" + failing + R"("})",
       "presenter training " + failing + ": failed (the uploaded file is empty)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves just the progress of this case's wait, so that back() below cannot be an entry from
    // the upload or from the case before.
    progress_.clear();
    // Ok is right for both cases: a job that failed on the platform is still a successful wait, so
    // its outcome stands in the "failed" member and the result is not flagged as an error.
    const bj::object waited = Ok("wait_for_task", c.arguments);
    EXPECT_EQ(waited.at(c.name == "done" ? "finished" : "failed"), true) << json::Write(waited);
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(json::NumberAsDouble(progress_.back().at("progress")), 100);
    EXPECT_EQ(progress_.back().at("total"), 100);
    EXPECT_EQ(progress_.back().at("message").get_string(), c.outcome);
  }
}

TEST_F(ExtendedMode, ReportsALargeUploadAsItGoes) {
  // 8 << 20 is 8388608 bytes, large enough for the upload to be reported in several steps and not
  // just at its start and end.
  std::ofstream(files_dir() + "/long.mp4", std::ios::binary) << std::string(8 << 20, 'v');
  const bj::object uploaded =
      Ok("upload_file", R"({"path":"long.mp4","service":"customised_person"})");
  EXPECT_EQ(json::NumberAsDouble(uploaded.at("bytes")), 8 << 20);
  std::vector<double> percents;
  for (const auto& params : progress_) percents.push_back(json::NumberAsDouble(params.at("progress")));
  // The first must be 0 and the last 100, so four entries mean at least two in between.
  ASSERT_GE(percents.size(), 4u);
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  // The same percentage twice would already fail, so an update has to be held back until the
  // figure has moved.
  for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_GT(percents[i], percents[i - 1]);
  // Asks for a value strictly between 10 and 100, so that reports at the two ends alone would not
  // pass.
  EXPECT_TRUE(std::any_of(percents.begin(), percents.end(),
                          [](double p) { return p > 10 && p < 100; }));
}

TEST_F(ExtendedMode, RefusesPathsOutsideTheFilesFolder) {
  // Written next to the files folder and not in it, so that "../secret.txt" names a file that
  // really exists. The refusal then cannot come from the file being absent.
  const std::string outside = dir_.File("secret.txt");
  std::ofstream(outside) << "secret";
  ASSERT_EQ(::symlink(outside.c_str(), (files_dir() + "/link.txt").c_str()), 0);
  // The outside file is tried by its full path, by climbing out, and through a link inside the
  // folder, and an unrelated system file is tried besides. The messages repeat the path as it was
  // given, not as it resolves.
  const struct {
    std::string path;
    std::string error_start;
  } cases[] = {
      {outside, "refused: " + outside + " is outside the folder "},
      {"../secret.txt", "refused: ../secret.txt is outside the folder "},
      {"/etc/passwd", "refused: /etc/passwd is outside the folder "},
      // A link is not followed, wherever it points.
      {"link.txt", "refused: link.txt is a link; upload_file reads only files in the folder "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string error =
        Failure("upload_file", R"({"path":")" + c.path + R"(","service":"customised_person"})");
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    // The refusal also names the folder that is allowed, so the caller learns where to put the
    // file.
    EXPECT_NE(error.find(files_dir()), std::string::npos) << error;
  }
}

TEST_F(ExtendedMode, DownloadsUnderASafeNameWithoutOverwriting) {
  const std::string id = CreateVideo();
  const bj::object done = Ok("wait_for_task", R"({"kind":"video","id":")" + id + R"("})");
  const std::string url(done.at("last_reply").at("data").at("video_url").get_string());
  const bj::object first = Ok("download_result", R"({"url":")" + url + R"(","file_name":"../../clip.mp4"})");
  // The climbing parts of the wished name are dropped and clip.mp4 is left, so the file lands in
  // the folder itself and not two levels above it.
  EXPECT_EQ(first.at("path").get_string(), files_dir() + "/clip.mp4");
  const bj::object second = Ok("download_result", R"({"url":")" + url + R"(","file_name":"clip.mp4"})");
  // The name is taken by the first download, so the second gets " (1)" before its extension, and
  // the first file stays as it was.
  EXPECT_EQ(second.at("path").get_string(), files_dir() + "/clip (1).mp4");
  struct stat info {};
  ASSERT_EQ(::stat((files_dir() + "/clip.mp4").c_str(), &info), 0);
  // The size reported is checked against the file on disk, not against what the platform
  // announced.
  EXPECT_EQ(json::NumberAsDouble(first.at("bytes")), static_cast<double>(info.st_size));
  // A scheme other than http and https is refused with a message about "url", before a local file
  // could be read as if it were a download.
  EXPECT_EQ(Failure("download_result", R"({"url":"file:///etc/passwd"})"),
            R"("url" must be an http or https URL)");
}

// In a session of typed results, a result address becomes a resource link only when it is an
// absolute http or https URI with a host, named by its last segment cleaned as a download name
// is; anything else stays in the text and the structured content alone.
TEST_F(ExtendedMode, OnlyWebAddressesBecomeLinksNamedAsDownloads) {
  ASSERT_EQ(Initialize(*session_, "2025-06-18"), "2025-06-18");
  // Longer than the bound on link names, so the expected name for it is the first
  // kMostLinkNameBytes letters, while the address itself stays whole.
  const std::string long_segment(300, 'a');
  // A name marks an address that becomes a link. "b.mp4?sig=1" is named b.mp4, since query and
  // fragment are cut off; an address without a last segment takes the field's name, video_url;
  // ".." becomes download. Percent escapes are not decoded for the name. Addresses without a
  // usable host, with a malformed port, or with characters a URI may not hold get no link.
  const struct {
    std::string address;
    std::optional<std::string> name;  // none: no link
    std::string uri = "";             // the link's URI when not the address itself
  } cases[] = {
      {"https://cdn.example/v/final.mp4", "final.mp4"},
      {"HTTP://user@cdn.example:8080/a/b.mp4?sig=1&x=%2F#t", "b.mp4"},
      {"http://[::1]:80/x.mp4", "x.mp4"},
      {"https://cdn.example/", "video_url"},
      {"https://cdn.example", "video_url"},
      {"https://cdn.example/..", "download"},
      {"https://cdn.example/%E2%80%AEgpj.exe", "%E2%80%AEgpj.exe"},
      {"https://cdn.example/" + long_segment, std::string(extended::kMostLinkNameBytes, 'a')},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"data:text/html,<b>x</b>", std::nullopt},
      {"\\\\host\\share\\v.mp4", std::nullopt},
      {"videos/v.mp4", std::nullopt},
      {"/v.mp4", std::nullopt},
      {"ftp://cdn.example/v.mp4", std::nullopt},
      {"https://cdn.example/a b.mp4", std::nullopt},
      // Characters beyond ASCII are percent-encoded, as an IRI becomes a URI; the name keeps
      // them, less the bidirectional controls.
      {"https://cdn.example/v/\xE8\xA7\x86\xE9\xA2\x91.mp4?t=\xE4\xB8\x80",
       "\xE8\xA7\x86\xE9\xA2\x91.mp4", "https://cdn.example/v/%E8%A7%86%E9%A2%91.mp4?t=%E4%B8%80"},
      {"https://cdn.example/a\xE2\x80\xAE" "4pm.exe", "a4pm.exe",
       "https://cdn.example/a%E2%80%AE4pm.exe"},
      {"https://\xE8\xA7\x86.example/v.mp4", std::nullopt},
      {"https://cdn.example/a\x01.mp4", std::nullopt},
      {"https://cdn.example/a\\b.mp4", std::nullopt},
      {"https:///v.mp4", std::nullopt},
      {"https://:80/v.mp4", std::nullopt},
      {"https://user@/v.mp4", std::nullopt},
      {"http://cdn.example:8o/v.mp4", std::nullopt},
      {"https://cdn.example/%zz.mp4", std::nullopt},
      {"https://cdn.example/v.mp4#a#b", std::nullopt},
      {"https://cdn.example/[v].mp4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The address is written as a JSON string, which escapes the backslashes and control
    // characters of some cases. The body therefore stays valid, and what is tried is the address
    // and not the parsing.
    const std::string body =
        R"({"code":0,"msg":"ok","data":{"id":"v1","video_url":)" +
        json::Write(bj::value(c.address)) + "}}";
    // The sandbox answers the next request to this path with the prepared body, once. The one call
    // of each case uses it up, so no body is left over for the following case.
    sandbox_->SetFault("/open/v1/video", {.body = body, .times = 1});
    const bj::object reply = Call("video", R"({"id":"v1"})");
    const auto& result = reply.at("result").get_object();
    EXPECT_FALSE(result.contains("isError")) << json::Write(reply);
    const auto& content = result.at("content").get_array();
    ASSERT_FALSE(content.empty());
    // The text must be the platform's body unchanged, even where the address is not fit for a link
    // or is encoded differently in one.
    EXPECT_EQ(content.at(0).at("text").get_string(), body);
    EXPECT_EQ(result.at("structuredContent"), *json::Parse(body));
    // Without a link the content is the text alone. The address is still readable there and in the
    // structured content, both checked just above.
    if (!c.name) {
      EXPECT_EQ(content.size(), 1u) << json::Write(content);
      continue;
    }
    ASSERT_EQ(content.size(), 2u) << json::Write(content);
    // Compared as objects, where the order of members does not matter, unlike the comparisons of
    // written text elsewhere.
    EXPECT_EQ(content.at(1), (bj::object{{"type", "resource_link"},
                                         {"uri", c.uri.empty() ? c.address : c.uri},
                                         {"name", *c.name},
                                         {"description", "video_url"}}));
  }
}

// A platform answer that is JSON but no object fits no output schema: a client of typed results
// gets it as an error-flagged result, any other client as before.
TEST_F(ExtendedMode, AnAnswerThatIsNoObjectIsAnErrorInTypedSessions) {
  // The tool's record is taken from the catalogue so that its typer can be tried directly, without
  // a session or the platform in between.
  const tools::Tool* video = nullptr;
  for (const tools::Tool& tool : tools::Catalogue()) {
    if (tool.name == "video") video = &tool;
  }
  ASSERT_NE(video, nullptr);
  mcp::ToolDefinition definition = tools::Definition(*video);
  // The definition is handed over together with the record. What comes back is the function that
  // turns a reply's text into typed content or a refusal.
  const mcp::ContentTyper typer = extended::Type(definition, *video);
  // Any JSON value other than an object is refused, even with blanks around it or when it is a
  // list holding a proper object. An empty object and one whose "data" is null pass, since the
  // rule looks at the outermost value.
  const struct {
    std::string_view text;
    bool refused;
  } bodies[] = {
      {"null", true}, {" null\n", true}, {"[]", true},  {"[{\"code\":0}]", true},
      {"3", true},    {"\"text\"", true}, {"true", true}, {"{}", false},
      {R"({"code":0,"data":null})", false},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.text);
    const auto typed = typer(b.text);
    // A refusal is still an answer of the typer, held in its own member. No value at all means
    // something else, namely that the text was not JSON, as with the cut-off text tried after the
    // loop.
    ASSERT_TRUE(typed.has_value());
    EXPECT_EQ(typed->refusal, b.refused ? std::optional<std::string>(extended::kNoObjectAnswer)
                                        : std::nullopt);
  }
  EXPECT_FALSE(typer("{\"code\":").has_value()) << "not JSON: no typed content";

  // Through the server: the platform answers null.
  for (std::string_view offered : {"2025-06-18", "2024-11-05"}) {
    SCOPED_TRACE(offered);
    const mcp::Server server = server::AssembleServer(settings_, env_);
    mcp::Session session(server, Principal());
    Initialize(session, offered);
    // Set inside the loop because it serves one request, and each of the two sessions makes its
    // own.
    sandbox_->SetFault("/open/v1/video", {.body = "null", .times = 1});
    const bj::object reply = CallOn(session, "video", R"({"id":"v1"})");
    const auto& result = reply.at("result").get_object();
    EXPECT_FALSE(result.contains("structuredContent")) << json::Write(reply);
    // The same null is an error for the typed session and plain text for the older one. Neither
    // may carry structured content, as there is no object to put there.
    if (offered == mcp::kTypedProtocolVersion) {
      EXPECT_EQ(result.at("isError"), true) << json::Write(reply);
      EXPECT_EQ(result.at("content").at(0).at("text").get_string(), extended::kNoObjectAnswer);
    } else {
      EXPECT_FALSE(result.contains("isError")) << json::Write(reply);
      EXPECT_EQ(result.at("content").at(0).at("text"), "null");
    }
  }
}

// Separators and control characters are removed and not replaced, so "../../etc/passwd" closes up
// to etcpasswd once its leading dots are gone. When nothing usable is left, as with ".." or an
// empty name, the name is "download".
TEST(ExtendedFileNames, AreSafe) {
  EXPECT_EQ(extended::SafeFileName("../../etc/passwd"), "etcpasswd");
  EXPECT_EQ(extended::SafeFileName(".."), "download");
  // The literal is split after \x01 because a hexadecimal escape takes in every hex digit that
  // follows, and the c of c.mp4 is one. Joined, the two parts would name another character.
  EXPECT_EQ(extended::SafeFileName("a\\b\x01" "c.mp4"), "abc.mp4");
  EXPECT_EQ(extended::SafeFileName(""), "download");
}

}  // namespace
}  // namespace tarnwell

namespace tarnwell {
namespace {

// ---- Jobs as tasks

constexpr std::string_view kStatelessMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{"extensions":{"io.modelcontextprotocol/tasks":{}}}})";
// Agrees with the constant above in the version and leaves the tasks extension undeclared. Cases
// that use both show that the declaration, not the version, decides whether tasks are available.
constexpr std::string_view kStatelessMetaWithoutTasks =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

// Inherits the base's constructor so that a derived fixture can pass options for long jobs; used
// plainly it keeps the quick ones. Its requests go through Send, which allows any method and any
// notification, while the inherited Ok still serves ordinary tool calls and collects into
// progress_.
class JobTasks : public ExtendedMode {
 protected:
  using ExtendedMode::ExtendedMode;

  // The reply to one request of `session`, the notifications sent meanwhile kept in notes_.
  bj::object Send(mcp::Session& session, std::string_view method, std::string_view params) {
    const mcp::CallContext ctx(
        [this](std::string_view name, const bj::object& sent) {
          // Keeps the method name with the parameters, because progress and task status arrive
          // mixed during one request and the tests tell them apart by name.
          notes_.emplace_back(std::string(name), sent);
        },
        wait_, [this] { return std::chrono::steady_clock::time_point(elapsed_.load()); });
    const std::string line = R"({"jsonrpc":"2.0","id":7,"method":")" + std::string(method) +
                             R"(","params":)" + std::string(params) + "}";
    auto reply = json::Parse(session.HandleLine(line, ctx).Joined());
    EXPECT_TRUE(reply.has_value()) << line;
    return reply ? reply->get_object() : bj::object();
  }
  bj::object Send(std::string_view method, std::string_view params) {
    return Send(*session_, method, params);
  }
  // The extra part is the text of a member without braces of its own, as the stateless constants
  // are: an id "x" with it gives {"taskId":"x","_meta":{...}}. The id is written as a JSON string,
  // so odd ids stay valid.
  static std::string TaskParams(std::string_view task_id, std::string_view meta = {}) {
    std::string params = R"({"taskId":)" + json::Write(bj::value(task_id));
    if (!meta.empty()) params += "," + std::string(meta);
    return params + "}";
  }
  // No error counts as 0, which lets the tables use 0 for a case that must give a result.
  static std::int64_t Code(const bj::object& reply) {
    const bj::value* error = reply.if_contains("error");
    return error == nullptr ? 0 : error->at("code").as_int64();
  }
  // A render started as a task of the 2025-11-25 shape: its task id.
  std::string StartRender() {
    // The progress token is given with this call, and later requests for the task's result bring
    // none of their own. Progress under "p1" therefore shows that the task kept the token of the
    // call that began it.
    const bj::object created =
        Send("tools/call", R"({"name":"create_video","task":{"ttl":60000},)"
                           R"("_meta":{"progressToken":"p1"},"arguments":)" +
                               VideoArguments() + "}");
    // When the call answers with an error or without a task, the failure is recorded and an empty
    // id returned, so the caller should check the id before using it.
    const bj::value* task = created.contains("result") ? created.at("result").as_object().if_contains("task") : nullptr;
    EXPECT_NE(task, nullptr) << json::Write(created);
    return task == nullptr ? "" : std::string(task->at("taskId").get_string());
  }
  // A second server of the same settings, as a restarted process has, and its session.
  mcp::Session& SecondProcess(mcp::Principal principal) {
    // The new server has seen none of the first one's requests. It can answer for a task just from
    // the id it is given, the shared settings and the platform.
    second_server_ = std::make_unique<mcp::Server>(server::AssembleServer(settings_, env_));
    second_session_ = std::make_unique<mcp::Session>(*second_server_, std::move(principal));
    return *second_session_;
  }

  // Grows over all requests of a test, whichever session they were sent to.
  std::vector<std::pair<std::string, bj::object>> notes_;
  std::unique_ptr<mcp::Server> second_server_;
  // Declared after the second server so that it is destroyed first, as with the first pair.
  std::unique_ptr<mcp::Session> second_session_;
};

// The 2025-11-25 shape: the call answers with the task once the platform has the job; the task
// reports the platform's state, its result is what a wait that saw the end answers, and a
// second process answers for it as the first does.
TEST_F(JobTasks, ARenderRunsAsATaskToItsEnd) {
  ASSERT_EQ(Initialize(*session_, "2025-11-25"), "2025-11-25");
  const std::string task_id = StartRender();
  ASSERT_FALSE(task_id.empty());
  EXPECT_EQ(task_id.rfind("video.", 0), 0u);
  // The shared clock moves when something waits, so zero here means that the call returned as soon
  // as the platform had accepted the job.
  EXPECT_EQ(elapsed_.load(), std::chrono::milliseconds(0)) << "the call waited for the render";

  const bj::object working = Send("tasks/get", TaskParams(task_id));
  ASSERT_TRUE(working.contains("result")) << json::Write(working);
  const auto& task = working.at("result").as_object();
  EXPECT_EQ(task.at("taskId").get_string(), task_id);
  EXPECT_EQ(task.at("status"), "working");
  EXPECT_NE(task.at("statusMessage").get_string().find("%"), std::string::npos);
  // This is kStart written in UTC, because no time has passed since the fixture was built.
  EXPECT_EQ(task.at("createdAt"), "2025-06-15T15:06:40Z");
  // The request asked for a ttl of 60000, yet the task reports null, which in the protocol stands
  // for no limit.
  EXPECT_TRUE(task.at("ttl").is_null());
  EXPECT_EQ(task.at("pollInterval"), 5000);

  mcp::Session& restarted = SecondProcess(Principal());
  ASSERT_EQ(Initialize(restarted, "2025-11-25"), "2025-11-25");
  // Sent to the second server, although the first created the task. The request waits through
  // wait_ and so moves the clock past the 1.2 s of the render before it answers.
  const bj::object ended = Send(restarted, "tasks/result", TaskParams(task_id));
  ASSERT_TRUE(ended.contains("result")) << json::Write(ended);
  const auto& result = ended.at("result").as_object();
  // The result of a task has to name the task it belongs to in its _meta, since the result's own
  // content does not mention it.
  EXPECT_EQ(result.at("_meta").at("io.modelcontextprotocol/related-task").at("taskId").get_string(), task_id);
  const auto& answer = result.at("structuredContent").as_object();
  EXPECT_EQ(answer.at("finished"), true);
  EXPECT_EQ(answer.at("kind"), "video");
  EXPECT_GE(elapsed_.load(), std::chrono::milliseconds(1200));
  // What wait_for_task answers for the same job, waited_seconds aside.
  bj::object waited = Ok("wait_for_task", R"({"kind":"video","id":")" +
                                              std::string(answer.at("id").get_string()) + "\"}");
  bj::object seen = answer;
  // ... and the trace id of the platform's reply.
  for (bj::object* one : {&waited, &seen}) {
    // The two answers come from separate polls, and one of them waited while the other found the
    // job done. The waiting time and the trace id may therefore differ; the rest must be
    // identical.
    one->erase("waited_seconds");
    one->at("last_reply").as_object().erase("trace_id");
  }
  EXPECT_EQ(json::Write(seen), json::Write(waited));
  // Its progress went to the call's token, and its end was told.
  ASSERT_FALSE(notes_.empty());
  // Progress comes first and the status at the end, so the client hears of the completion after
  // the last report on the way there.
  EXPECT_EQ(notes_.front().first, "notifications/progress");
  EXPECT_EQ(notes_.front().second.at("progressToken"), "p1");
  EXPECT_EQ(notes_.back().first, "notifications/tasks/status");
  EXPECT_EQ(notes_.back().second.at("status"), "completed");

  EXPECT_EQ(Send("tasks/get", TaskParams(task_id)).at("result").at("status"), "completed");
  // The first session, too, sees the end that the second one waited for. A finished task cannot be
  // cancelled, and the message names the status it ended in.
  const bj::object refused = Send("tasks/cancel", TaskParams(task_id));
  EXPECT_EQ(Code(refused), -32602);
  EXPECT_EQ(refused.at("error").at("message"),
            "Cannot cancel task: already in terminal status 'completed'");
}

class LongJobTasks : public JobTasks {
 protected:
  // Sets the render at 4500 s and the token's life at 3600 s, so a single request for the result
  // also has to outlast its token.
  LongJobTasks() : JobTasks(LongJobsShortTokens()) {}
};

// A render of an hour and a quarter outlasts many waits of tasks/result: its progress goes to
// the call's token and only ever grows, from one wait to the next as well.
TEST_F(LongJobTasks, ATaskResultOutlastingManyWaitsReportsProgressThatOnlyGrows) {
  ASSERT_EQ(Initialize(*session_, "2025-11-25"), "2025-11-25");
  const std::string task_id = StartRender();
  // One request covers the whole render, where wait_for_task needed eight calls of 600 s. The
  // waits that follow one another inside it do not show in the reply.
  const bj::object ended = Send("tasks/result", TaskParams(task_id));
  ASSERT_TRUE(ended.contains("result")) << json::Write(ended);
  EXPECT_EQ(ended.at("result").at("structuredContent").at("finished"), true);
  EXPECT_GE(elapsed_.load(), std::chrono::seconds(4500));
  double last = -1;
  std::size_t updates = 0;
  for (const auto& [method, params] : notes_) {
    // The status notification of the end has no progress value, so it is passed over before the
    // values are compared.
    if (method != "notifications/progress") continue;
    ++updates;
    EXPECT_EQ(params.at("progressToken"), "p1");
    EXPECT_GT(json::NumberAsDouble(params.at("progress")), last) << json::Write(params);
    last = json::NumberAsDouble(params.at("progress"));
  }
  // The loop above would pass with no progress notification at all, so their number is checked
  // separately.
  EXPECT_GE(updates, 2u);
  EXPECT_EQ(last, 100);
}

// tasks/result waits as a call does, run apart from the reading of requests (on a worker): a
// ping that comes while it waits is answered at once, and a cancellation ends the wait unanswered.
TEST_F(JobTasks, AWaitForATaskResultHoldsBackNoOtherRequest) {
  ASSERT_EQ(Initialize(*session_, "2025-11-25"), "2025-11-25");
  const std::string task_id = StartRender();
  // Accept reads a line without running it. For a request that waits it hands back a call to be
  // run later and an empty reply, so one thread can play both the reader and the worker here.
  mcp::Session::Arrival waiting = session_->Accept(
      R"({"jsonrpc":"2.0","id":8,"method":"tasks/result","params":)" + TaskParams(task_id) + "}");
  ASSERT_NE(waiting.call, nullptr) << waiting.reply.Joined();
  EXPECT_TRUE(waiting.reply.line.empty());
  const mcp::Session::Arrival ping =
      session_->Accept(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  // Answered by Accept itself while the other call is still open, which is what lets a transport
  // keep reading during a long wait.
  EXPECT_EQ(ping.reply.Joined(), "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n");
  (void)session_->Accept(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":8}})");
  // The cancellation names request 8 and reaches the call before it is run. Run then finds it
  // cancelled and gives no line, since a cancelled request gets no answer.
  EXPECT_TRUE(waiting.call->cancelled());
  EXPECT_TRUE(session_->Run(*waiting.call, {}).line.empty());
}

// Cancelling a render deletes it on the platform; a speech task, which the platform cannot stop,
// is refused.
TEST_F(JobTasks, CancellingARenderDeletesItAndASpeechTaskIsRefused) {
  ASSERT_EQ(Initialize(*session_, "2025-11-25"), "2025-11-25");
  const std::string task_id = StartRender();
  const bj::object cancelled = Send("tasks/cancel", TaskParams(task_id));
  ASSERT_TRUE(cancelled.contains("result")) << json::Write(cancelled);
  EXPECT_EQ(cancelled.at("result").at("status"), "cancelled");
  // One deletion at the platform shows that the cancelling was carried out there and not just
  // noted in the server.
  EXPECT_EQ(sandbox_->stats().requests_by_path["/open/v1/delete_video"], 1);
  // With the video deleted there is no job left to ask about, so the task is unknown afterwards
  // and not shown as cancelled.
  const bj::object gone = Send("tasks/get", TaskParams(task_id));
  EXPECT_EQ(Code(gone), -32602) << json::Write(gone);

  auto voices = Ok("list_common_audio", "{}");
  const std::string voice(voices.at("data").at("list").at(0).at("id").get_string());
  // An empty "task" object is enough to ask for a task; the ttl is optional.
  const bj::object speech = Send(
      "tools/call", R"({"name":"create_audio_task","task":{},"arguments":{"audio_man":")" + voice +
                        R"(","speed":1,"text":{"text":"Hello."}}})");
  ASSERT_TRUE(speech.contains("result")) << json::Write(speech);
  const std::string speech_id(speech.at("result").at("task").at("taskId").get_string());
  EXPECT_EQ(speech_id.rfind("audio_task.", 0), 0u);
  // Refused with an error, not acknowledged, so the client does not take a job for stopped that
  // will go on to its end.
  const bj::object refused = Send("tasks/cancel", TaskParams(speech_id));
  EXPECT_EQ(Code(refused), -32602);
  EXPECT_EQ(refused.at("error").at("message"),
            "Cannot cancel task: the platform cannot stop a speech task");
}

// The 2026-07-28 shape: a request that declares the extension gets the task as its result, and
// tasks/get carries the result once the job ended.
TEST_F(JobTasks, TheExtensionCarriesTheResultInTheTask) {
  // No initialize comes before this, since a stateless request carries its version and
  // capabilities in _meta. The call does not ask for a task: declaring the extension is enough to
  // be given one.
  const bj::object created =
      Send("tools/call", R"({"name":"create_video","arguments":)" + VideoArguments() + "," +
                             std::string(kStatelessMeta) + "}");
  ASSERT_TRUE(created.contains("result")) << json::Write(created);
  const auto& task = created.at("result").as_object();
  // The task's members stand directly in the result, where the 2025-11-25 form nests them under
  // "task". The durations are named ttlMs and pollIntervalMs here.
  EXPECT_EQ(task.at("resultType"), "task");
  EXPECT_EQ(task.at("status"), "working");
  EXPECT_TRUE(task.at("ttlMs").is_null());
  EXPECT_EQ(task.at("pollIntervalMs"), 5000);
  EXPECT_TRUE(task.at("_meta").as_object().contains("io.modelcontextprotocol/serverInfo"));
  const std::string task_id(task.at("taskId").get_string());

  const bj::object working = Send("tasks/get", TaskParams(task_id, kStatelessMeta));
  EXPECT_EQ(working.at("result").at("status"), "working") << json::Write(working);
  // The request for the status is itself complete even while the job is working. resultType
  // describes this reply, and status describes the job.
  EXPECT_EQ(working.at("result").at("resultType"), "complete");
  EXPECT_FALSE(working.at("result").as_object().contains("result"));
  // Nothing waits in this form, as the client is to poll by itself, so the test moves the clock: 2
  // s is past the 1.2 s of the render.
  Pass(std::chrono::seconds(2));
  const bj::object done = Send("tasks/get", TaskParams(task_id, kStatelessMeta));
  ASSERT_EQ(done.at("result").at("status"), "completed") << json::Write(done);
  EXPECT_EQ(done.at("result").at("result").at("structuredContent").at("finished"), true);
  // Cancellation and updates are acknowledged; the job stays as it ended.
  for (std::string_view method : {"tasks/cancel", "tasks/update"}) {
    SCOPED_TRACE(method);
    const bj::object ack = Send(method, TaskParams(task_id, kStatelessMeta));
    EXPECT_EQ(ack.at("result").at("resultType"), "complete") << json::Write(ack);
  }
  // The acknowledged cancellation came after the end, so it must not have turned the completed
  // task into a cancelled one.
  EXPECT_EQ(Send("tasks/get", TaskParams(task_id, kStatelessMeta)).at("result").at("status"),
            "completed");
}

// Every task method in every era: where it is a method, what an unknown or foreign task gets,
// and a call that asks for no task runs as before.
TEST_F(JobTasks, EveryTaskMethodInEveryEra) {
  ASSERT_EQ(Initialize(*session_, "2025-11-25"), "2025-11-25");
  const std::string task_id = StartRender();
  ASSERT_FALSE(task_id.empty());
  std::string altered = task_id;
  // "video." takes up the first six characters, so index 10 falls within the part after the dot.
  // Swapping between A and B guarantees a change and still leaves a letter there.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  const std::string meta(kStatelessMeta);
  const std::string bare(kStatelessMetaWithoutTasks);
  // -32601 means that the method, or tasks for that tool, does not exist in the era; -32602 that
  // it exists but the id or the task member is no good. -32021 is for stateless requests that did
  // not declare the extension. tasks/result is a method in 2025-11-25 alone, and tasks/update in
  // 2026-07-28 alone.
  const struct {
    const char* name;
    std::string_view offered;  // empty: stateless, the era in each request's _meta
    std::string method;
    std::string params;
    std::int64_t code;  // 0: a result
  } rows[] = {
      {"2024-11-05 get", "2024-11-05", "tasks/get", TaskParams(task_id), -32601},
      {"2025-06-18 get", "2025-06-18", "tasks/get", TaskParams(task_id), -32601},
      {"2025-06-18 result", "2025-06-18", "tasks/result", TaskParams(task_id), -32601},
      {"2025-11-25 get", "2025-11-25", "tasks/get", TaskParams(task_id), 0},
      {"2025-11-25 get altered", "2025-11-25", "tasks/get", TaskParams(altered), -32602},
      {"2025-11-25 get forged", "2025-11-25", "tasks/get", TaskParams("video.AAAA"), -32602},
      {"2025-11-25 get no id", "2025-11-25", "tasks/get", "{}", -32602},
      {"2025-11-25 get id no text", "2025-11-25", "tasks/get", R"({"taskId":7})", -32602},
      {"2025-11-25 result forged", "2025-11-25", "tasks/result", TaskParams("x"), -32602},
      {"2025-11-25 cancel forged", "2025-11-25", "tasks/cancel", TaskParams("x"), -32602},
      {"2025-11-25 list", "2025-11-25", "tasks/list", "{}", -32601},
      {"2025-11-25 update", "2025-11-25", "tasks/update", TaskParams(task_id), -32601},
      {"2025-11-25 a tool without tasks", "2025-11-25", "tools/call",
       R"({"name":"video_list","task":{},"arguments":{}})", -32601},
      {"2025-11-25 task not an object", "2025-11-25", "tools/call",
       R"({"name":"create_video","task":7,"arguments":{}})", -32602},
      {"2026-07-28 get undeclared", "", "tasks/get", TaskParams(task_id, bare), -32021},
      {"2026-07-28 cancel undeclared", "", "tasks/cancel", TaskParams(task_id, bare), -32021},
      {"2026-07-28 get", "", "tasks/get", TaskParams(task_id, meta), 0},
      {"2026-07-28 get forged", "", "tasks/get", TaskParams("video.AAAA", meta), -32602},
      {"2026-07-28 update forged", "", "tasks/update", TaskParams("x", meta), -32602},
      {"2026-07-28 result", "", "tasks/result", TaskParams(task_id, meta), -32601},
      {"2026-07-28 list", "", "tasks/list", "{" + meta + "}", -32601},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.offered.empty()) {
      // The one session is moved from era to era. Rows without an offered version leave it at the
      // last one, and the version in their _meta has to take precedence over it.
      ASSERT_EQ(Initialize(*session_, row.offered), row.offered);
    }
    const bj::object reply = Send(row.method, row.params);
    EXPECT_EQ(Code(reply), row.code) << json::Write(reply);
  }

  // Another account's session knows no task of this one.
  mcp::Session& other = SecondProcess(mcp::Principal(openapi::AccountBook::Of(
      std::make_shared<const openapi::Account>(openapi::Account{
          .app_id = "another-app",
          .app_secret = settings_.app_secret,
          .platform = [this] { return sandbox_->base_url(); },
          .token_folder = settings_.source_dir}))));
  ASSERT_EQ(Initialize(other, "2025-11-25"), "2025-11-25");
  // A real id from another account gets the code that a forged one gets, so the reply does not
  // tell that the task exists.
  const bj::object foreign = Send(other, "tasks/get", TaskParams(task_id));
  EXPECT_EQ(Code(foreign), -32602);
  EXPECT_EQ(foreign.at("error").at("message"), "Failed to retrieve task: Task not found");

  // Without a task, each era's call of a job's tool answers as it did: the platform's reply.
  const struct {
    const char* name;
    std::string_view offered;
    std::string params;
  } plain[] = {
      {"2024-11-05 asking for a task", "2024-11-05",
       R"({"name":"create_video","task":{},"arguments":)" + VideoArguments() + "}"},
      {"2025-11-25 asking for none", "2025-11-25",
       R"({"name":"create_video","arguments":)" + VideoArguments() + "}"},
      {"2026-07-28 undeclared", "",
       R"({"name":"create_video","arguments":)" + VideoArguments() + "," + bare + "}"},
  };
  for (const auto& row : plain) {
    SCOPED_TRACE(row.name);
    if (!row.offered.empty()) {
      ASSERT_EQ(Initialize(*session_, row.offered), row.offered);
    }
    const bj::object reply = Send("tools/call", row.params);
    ASSERT_TRUE(reply.contains("result")) << json::Write(reply);
    EXPECT_FALSE(reply.at("result").as_object().contains("task"));
    // resultType belongs to the stateless form, so it is checked where it appears and not demanded
    // of the older eras.
    if (const bj::value* type = reply.at("result").as_object().if_contains("resultType")) {
      EXPECT_EQ(*type, "complete");
    }
    const auto text = json::Parse(reply.at("result").at("content").at(0).at("text").get_string());
    ASSERT_TRUE(text.has_value());
    // The plain reply holds the video's id as a string, the same form that CreateVideo reads.
    EXPECT_TRUE(text->at("data").is_string());
  }
}

// The listing and the handshake declare tasks in the eras that have them, and only for the tools
// that start a job.
TEST_F(JobTasks, DeclaredInTheErasThatHaveThem) {
  // Collects the tools that have an "execution" member, by name. A tool without one is left out of
  // the map, so comparing with the four expected also shows that no other tool claims tasks.
  const auto listing = [&](mcp::Session& session, std::string_view params) {
    std::map<std::string, std::string> support;
    const bj::object reply = Send(session, "tools/list", params);
    for (const auto& tool : reply.at("result").at("tools").as_array()) {
      const bj::value* execution = tool.as_object().if_contains("execution");
      if (execution != nullptr) {
        support[std::string(tool.at("name").get_string())] = json::Write(*execution);
      }
    }
    return support;
  };
  const std::map<std::string, std::string> four = {
      {"create_audio_task", R"({"taskSupport":"optional"})"},
      {"create_customised_audio", R"({"taskSupport":"optional"})"},
      {"create_customised_person", R"({"taskSupport":"optional"})"},
      {"create_video", R"({"taskSupport":"optional"})"}};
  for (std::string_view era : {"2024-11-05", "2025-06-18"}) {
    SCOPED_TRACE(era);
    ASSERT_EQ(Initialize(*session_, era), era);
    EXPECT_TRUE(listing(*session_, "{}").empty());
  }
  // Besides returning the capabilities, this moves the session to the era it is given, and the
  // checks after it depend on that.
  const auto capabilities = [&](std::string_view era) {
    const auto reply = json::Parse(
        session_
            ->HandleLine(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                             std::string(era) + R"(","capabilities":{}}})",
                         {})
            .Joined());
    return reply->at("result").at("capabilities").as_object();
  };
  EXPECT_FALSE(capabilities("2025-06-18").contains("tasks"));
  EXPECT_EQ(json::Write(capabilities("2025-11-25").at("tasks")),
            R"({"cancel":{},"requests":{"tools":{"call":{}}}})");
  // Works on the era left by the call for 2025-11-25 just above; moving the two apart would list
  // the tools under another version.
  EXPECT_EQ(listing(*session_, "{}"), four);
  EXPECT_EQ(listing(*session_, "{" + std::string(kStatelessMeta) + "}"), four);
  // The stateless form has no handshake to carry capabilities, so they are asked for with
  // server/discover, and tasks appear there as an extension.
  const bj::object discover = Send("server/discover", "{" + std::string(kStatelessMeta) + "}");
  EXPECT_EQ(json::Write(discover.at("result").at("capabilities").at("extensions")),
            R"({"io.modelcontextprotocol/tasks":{}})");
}

}  // namespace
}  // namespace tarnwell

namespace tarnwell {
namespace {

// Credits spent only when the user agrees: the question a render asks before its request goes to
// the platform, by a request to the client or by an input_required result.
class CreditQuestion : public JobTasks {
 protected:
  // A session of 2025-11-25 whose client declares `capabilities`.
  void Open(mcp::Session& session, std::string_view era, std::string_view capabilities) {
    // The declared capabilities decide whether the server may put a question to this client, so
    // each test opens the session with its own. A failed ASSERT here leaves just this helper and
    // not the test that called it.
    const auto reply = json::Parse(
        session
            .HandleLine(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                            std::string(era) + R"(","capabilities":)" + std::string(capabilities) +
                            "}}",
                        {})
            .Joined());
    ASSERT_EQ(reply->at("result").at("protocolVersion").get_string(), era);
  }
  // Counts what reached the platform, not what the client was told. It is the measure of whether a
  // refused question really kept the request back.
  std::int64_t Renders() { return sandbox_->stats().requests_by_path["/open/v1/create_video"]; }

  // A render run as a transport that sends requests runs it (Accept, then Run), the requests it
  // puts to the client collected in asked_, each answered by `answer` (given its id) as soon as
  // it is sent; nothing from `answer`: the call is cancelled instead. Returns the reply line.
  std::string RenderAsking(const std::function<std::optional<std::string>(std::string_view id)>& answer,
                           const std::string& arguments) {
    std::vector<std::string> lines;
    // Runs inside Run, on the same thread, at the moment the question is sent. The answer is put
    // in through Accept before this function returns, so the waiting call finds it without a
    // second thread.
    session_->SendRequestsWith([&](std::string_view line) -> Status {
      lines.emplace_back(line);
      asked_ = json::Parse(line)->as_object();
      // The id is written back as JSON text, quotes included if it is a string, so an answer can
      // put it straight into its line.
      const std::optional<std::string> said = answer(json::Write(asked_.at("id")));
      // Neither an answer nor a cancellation gets a reply of its own, hence the empty line. The
      // cancellation names "r1", the id of the render call below, and not the id of the question.
      EXPECT_TRUE(session_
                      ->Accept(said.value_or(
                          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"r1"}})"))
                      .reply.line.empty());
      return {};
    });
    mcp::Session::Arrival arrival = session_->Accept(
        R"({"jsonrpc":"2.0","id":"r1","method":"tools/call","params":{"name":"create_video","arguments":)" +
        arguments + "}}");
    EXPECT_NE(arrival.call, nullptr) << arrival.reply.Joined();
    if (arrival.call == nullptr) return {};
    // Given the shared wait, so time spent waiting for an answer would pass on the simulated
    // clock.
    const std::string reply = session_->Run(*arrival.call, mcp::CallContext({}, wait_)).Joined();
    questions_ = lines.size();
    return reply;
  }

  // The text of a reply line's result, and whether it is flagged an error.
  static std::pair<std::string, bool> ResultOf(std::string_view line) {
    const auto reply = json::Parse(line);
    // A line without a result comes back as text and flagged, so a caller expecting success fails
    // and one looking for a message prints what arrived, the empty line of a cancelled call
    // included.
    if (!reply || !reply->as_object().contains("result")) return {"no result: " + std::string(line), true};
    const auto& result = reply->at("result").as_object();
    return {std::string(result.at("content").at(0).at("text").get_string()),
            result.contains("isError") && result.at("isError") == true};
  }

  bj::object asked_;
  std::size_t questions_ = 0;
};

// The id must already be JSON text, as RenderAsking hands it over. The content is empty because
// the question's form has no fields to fill in.
std::optional<std::string> Accepting(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"action":"accept","content":{}}})";
}

TEST_F(CreditQuestion, IsAskedByARequestAndTheAnswerDecides) {
  Open(*session_, "2025-11-25", R"({"elicitation":{"form":{}}})");
  const std::string arguments = VideoArguments();
  const std::string accepted = RenderAsking(Accepting, arguments);
  EXPECT_EQ(questions_, 1u);
  EXPECT_EQ(asked_.at("method"), "elicitation/create");
  const auto& params = asked_.at("params").as_object();
  EXPECT_EQ(params.at("mode"), "form");
  // The form has no properties: the user can agree or refuse and has nothing to enter.
  EXPECT_EQ(json::Write(params.at("requestedSchema")), R"({"properties":{},"type":"object"})");
  const std::string message(params.at("message").get_string());
  const auto person = json::Parse(arguments)->at("person").at("id").get_string();
  // The question has to show what the cost depends on: the presenter, the length of the text, the
  // size and the balance. "Hello there." counts as 12 characters, with the space and the full
  // stop.
  for (const std::string& part :
       {std::string("create_video will spend"), std::string(person.data(), person.size()),
        std::string("12 characters of text"), std::string("size: 1080 x 1920"),
        std::string("Balance: ")}) {
    EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
  }
  const auto [text, failed] = ResultOf(accepted);
  EXPECT_FALSE(failed) << text;
  EXPECT_EQ(Renders(), 1);

  // Each answer is the rest of a JSON-RPC line after its id. Besides the two refusals a user can
  // give, an error from the client and a result without an action count as no consent.
  const struct {
    const char* name;
    std::string answer;  // after the id
    std::string said;
  } refused[] = {
      {"declined", R"(,"result":{"action":"decline"}})", "The user declined to spend credits on create_video: nothing was sent"},
      {"cancelled", R"(,"result":{"action":"cancel"}})", "The user cancelled the credit question of create_video: nothing was sent"},
      {"an error", R"(,"error":{"code":-1,"message":"no form here"}})",
       "The credit question of create_video got no answer (the client answered with an error: no form here)"},
      {"no action", R"(,"result":{}})", "with neither accept, decline nor cancel"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    const std::string reply = RenderAsking(
        [&](std::string_view id) { return R"({"jsonrpc":"2.0","id":)" + std::string(id) + row.answer; },
        arguments);
    const auto [said, flagged] = ResultOf(reply);
    EXPECT_TRUE(flagged);
    EXPECT_NE(said.find(row.said), std::string::npos) << said;
    // Stays at the one render accepted earlier, so none of these answers let a request through to
    // the platform.
    EXPECT_EQ(Renders(), 1);
  }
  // A cancellation while the question waits ends the call unanswered, nothing sent.
  EXPECT_EQ(RenderAsking([](std::string_view) { return std::nullopt; }, arguments), "");
  EXPECT_EQ(Renders(), 1);
}

// Nothing is asked where the question cannot be put: clients without form elicitation, the
// eras before 2025-11-25, a transport that serves in turn, and with the setting off.
TEST_F(CreditQuestion, IsNotAskedWhereItCannotBePutOrIsTurnedOff) {
  const std::string arguments = VideoArguments();
  // The first client declares no elicitation, the second just the url form, and the third declares
  // it in an era that comes before the question. RenderAsking would accept if it were asked, so
  // questions_ at 0 is what shows that nothing was put.
  const struct {
    const char* era;
    const char* capabilities;
  } unasked[] = {
      {"2025-11-25", "{}"},
      {"2025-11-25", R"({"elicitation":{"url":{}}})"},
      {"2025-06-18", R"({"elicitation":{}})"},
  };
  std::int64_t renders = 0;
  for (const auto& row : unasked) {
    SCOPED_TRACE(std::string(row.era) + " " + row.capabilities);
    Open(*session_, row.era, row.capabilities);
    const auto [text, failed] = ResultOf(RenderAsking(Accepting, arguments));
    EXPECT_FALSE(failed) << text;
    EXPECT_EQ(questions_, 0u);
    // Not being asked must not stop the render: every row adds one at the platform.
    EXPECT_EQ(Renders(), ++renders);
  }
  // In turn (HandleLine) the call cannot ask: it goes on.
  Open(*session_, "2025-11-25", R"({"elicitation":{}})");
  // This client could be asked, since an empty elicitation object stands for the form kind.
  // HandleLine serves a line to its end before the next is read, so no answer could come in
  // meanwhile.
  EXPECT_FALSE(Call("create_video", arguments).at("result").as_object().contains("isError"));
  EXPECT_EQ(Renders(), ++renders);

  ::setenv("TARNWELL_ASK_BEFORE_SPENDING", "false", 1);
  // Assembled while the variable is set, and the variable is removed before the call below. The
  // setting therefore belongs to this server and not to the session used above.
  mcp::Session& unasking = SecondProcess(Principal());
  ::unsetenv("TARNWELL_ASK_BEFORE_SPENDING");
  // The request declares elicitation and would otherwise be answered with input_required. A
  // complete result shows that the setting applies to the stateless form too.
  const bj::object stateless = Send(
      unasking, "tools/call",
      R"({"name":"create_video","arguments":)" + arguments +
          R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"elicitation":{}}}})");
  EXPECT_EQ(stateless.at("result").at("resultType"), "complete") << json::Write(stateless);
  EXPECT_EQ(Renders(), ++renders);
}

// Declares elicitation and leaves out the tasks extension, so a call answers with the question or
// the platform's reply and not with a task.
constexpr std::string_view kAskingMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{"elicitation":{}}})";

// The stateless era: the question travels as an input_required result, and the call made again
// with the answer and the sealed state it was given goes on; a state that is not this call's is
// refused, and an expired one is asked afresh.
TEST_F(CreditQuestion, TravelsAsInputRequiredWithASealedState) {
  const std::string arguments = VideoArguments();
  // The extra part is member text that begins with its own comma, or is empty. That lets a retry
  // add its answer and state to an otherwise equal request.
  const auto call = [&](std::string_view args, std::string_view extra) {
    return Send("tools/call", R"({"name":"create_video","arguments":)" + std::string(args) +
                                  std::string(extra) + "," + std::string(kAskingMeta) + "}");
  };
  // Makes the call without an answer and returns the requestState that came with the question. The
  // server expects it back, so a retry needs both this text and the user's answer.
  const auto ask = [&](std::string_view args) {
    const bj::object reply = call(args, "");
    const auto& result = reply.at("result").as_object();
    EXPECT_EQ(result.at("resultType"), "input_required") << json::Write(reply);
    EXPECT_TRUE(result.at("_meta").as_object().contains("io.modelcontextprotocol/serverInfo"));
    const auto& question = result.at("inputRequests").at("spend_credits").as_object();
    EXPECT_EQ(question.at("method"), "elicitation/create");
    EXPECT_NE(question.at("params").at("message").get_string().find("Balance: "),
              std::string::npos);
    return std::string(result.at("requestState").get_string());
  };
  // With "accept" and a state "S" this gives
  // ,"inputResponses":{"spend_credits":{"action":"accept"}},"requestState":"S". The key
  // spend_credits is the one under which the question was sent.
  const auto answered = [](std::string_view action, std::string_view state) {
    return R"(,"inputResponses":{"spend_credits":{"action":")" + std::string(action) +
           R"("}},"requestState":)" + json::Write(bj::value(state));
  };
  const std::string state = ask(arguments);
  EXPECT_EQ(Renders(), 0);

  // Arguments written in another order are the same call.
  auto reordered = json::Parse(arguments)->as_object();
  // Rebuilt with the top-level members inserted from last to first, the nested ones unchanged. The
  // state has to fit the meaning of the arguments and not their spelling, since a client may write
  // them out anew for the retry.
  bj::object backwards;
  std::vector<std::string> keys;
  for (const auto& member : reordered) keys.emplace_back(member.key());
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) backwards[*key] = reordered.at(*key);
  const bj::object done = call(json::Write(backwards), answered("accept", state));
  EXPECT_EQ(done.at("result").at("resultType"), "complete") << json::Write(done);
  EXPECT_FALSE(done.at("result").as_object().contains("isError"));
  EXPECT_EQ(Renders(), 1);

  std::string altered = state;
  // Changes one character in the middle, to A or to B, so that the text certainly differs and
  // keeps its length.
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  auto other = json::Parse(arguments)->as_object();
  // One changed argument is enough to make it another call: a consent given for a width of 1080
  // must not pay for a render of 720.
  other["screen_width"] = 720;
  const std::string other_arguments = json::Write(other);
  // A state that fails its check ends in an error, and so does a refusal by the user. When the
  // answer or the state is missing there is nothing to check, and the question is put again.
  const struct {
    const char* name;
    std::string args;
    std::string extra;
    std::string said;  // empty: asked again
  } retries[] = {
      {"declined", arguments, answered("decline", state), "The user declined"},
      {"altered", arguments, answered("accept", altered), "does not belong to this call"},
      {"other arguments", other_arguments, answered("accept", state), "does not belong to this call"},
      {"not base64", arguments, answered("accept", "@@"), "does not belong to this call"},
      {"no answer with the state", arguments, R"(,"requestState":)" + json::Write(bj::value(state)), ""},
      {"an answer without a state", arguments, R"(,"inputResponses":{"spend_credits":{"action":"accept"}})", ""},
  };
  for (const auto& row : retries) {
    SCOPED_TRACE(row.name);
    const bj::object reply = call(row.args, row.extra);
    const auto& result = reply.at("result").as_object();
    if (row.said.empty()) {
      EXPECT_EQ(result.at("resultType"), "input_required") << json::Write(reply);
    } else {
      EXPECT_EQ(result.at("isError"), true) << json::Write(reply);
      EXPECT_NE(result.at("content").at(0).at("text").get_string().find(row.said), std::string::npos)
          << json::Write(reply);
    }
    // Holds after every row, the ones asked again included: the count stays at the render accepted
    // before the table.
    EXPECT_EQ(Renders(), 1);
  }
  // A state lasts ten minutes.
  const std::string fresh = ask(arguments);
  // One second past the 600 that a state is good for. The late consent does not count, but it
  // leads to a new question and not to an error, so the user can still agree.
  Pass(std::chrono::seconds(601));
  const bj::object late = call(arguments, answered("accept", fresh));
  EXPECT_EQ(late.at("result").at("resultType"), "input_required") << json::Write(late);
  EXPECT_EQ(Renders(), 1);
}

}  // namespace
}  // namespace tarnwell
