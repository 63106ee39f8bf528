// Micro-benchmarks of the pieces on a tool call's path.
#include <benchmark/benchmark.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "extended/extended.h"
#include "mcp/server.h"
#include "mcp/session.h"
#include "mcp/stdio.h"
#include "model/records.h"
#include "model/shape.h"
#include "openapi/client_env.h"
#include "openapi/service.h"
#include "openapi/token_file.h"
#include "server/config.h"
#include "tools/catalogue.h"
#include "util/json.h"

namespace tarnwell {
namespace {

// A text of about `bytes` with the characters the writer must escape mixed in.
std::string MixedText(std::size_t bytes) {
  // With the source in UTF-8 this piece is 46 bytes: the quotes, line feed and tab need escapes in
  // JSON, and the four Chinese characters take three bytes each, so the writer meets multi-byte
  // text too.
  const std::string piece = "digital human <video> & \"voice\" 视频合成\n\t";
  std::string text;
  // The loop stops at the first size not below `bytes`, so it overshoots by less than one piece
  // and this reservation is enough for the whole text. For 5 << 20 = 5242880 bytes it appends
  // 113976 pieces and ends at 5242896.
  text.reserve(bytes + piece.size());
  while (text.size() < bytes) text += piece;
  return text;
}

// A text of `length` letters and digits drawn from `state`.
std::string Varied(std::uint32_t& state, std::size_t length) {
  // `state` is the caller's and is advanced once per character, so a second call goes on with the
  // sequence instead of repeating the same text.
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    // A linear congruential step; the unsigned arithmetic wraps modulo 2^32, which is well
    // defined. The low bits of such a generator repeat after short periods, so the index is taken
    // from the upper 16 bits. The remainder is 0 to 35, which stays clear of the literal's
    // terminating null.
    state = state * 1103515245u + 12345u;
    text += "abcdefghijklmnopqrstuvwxyz0123456789"[(state >> 16) % 36];
  }
  return text;
}

// A video_list reply of about `bytes` as the platform writes it: lower-case keys, values of
// varied lengths (the same for every run).
std::string VideoListReply(std::size_t bytes) {
  // The fixed seed makes the body repeatable, so times from separate runs of one build are for the
  // same input. Both `length` and Varied advance this one state, so adding or removing a draw
  // changes the values that follow it.
  std::uint32_t state = 20261216;
  const auto length = [&state](std::size_t low, std::size_t high) {
    state = state * 1103515245u + 12345u;
    // Both bounds are included: length(1, 4) takes the remainder modulo 4, 0 to 3, and gives 1 to
    // 4. `high` must not be below `low`.
    return low + (state >> 16) % (high - low + 1);
  };
  std::string body = R"({"trace_id":"t","code":0,"msg":"ok","data":{"list":[)";
  // The size is tested before each item is added, so the list always ends on a whole item and the
  // body comes out somewhat longer than `bytes`, by part of the last item and the closing text.
  for (int i = 0; body.size() < bytes; ++i) {
    if (i > 0) body += ',';
    // Drawn once and kept, because the video, subtitle and preview addresses of an item share this
    // name.
    const std::string video = Varied(state, length(8, 40));
    body += R"({"id":")" + Varied(state, length(6, 24)) + R"(","status":)" +
            std::to_string(length(1, 4)) + R"(,"progress":)" + std::to_string(length(0, 100)) +
            R"(,"msg":")" + Varied(state, length(0, 30)) +
            R"(","video_url":"https://cdn.example.com/v/)" + video +
            R"(.mp4","subtitle_data_url":"https://cdn.example.com/s/)" + video +
            R"(.json","create_time":)" + std::to_string(1750000000 + length(0, 9999999)) +
            R"(,"preview_url":"https://cdn.example.com/p/)" + video +
            R"(.jpg","duration":)" + std::to_string(length(1, 600)) +
            R"(,"audio_urls":["https://cdn.example.com/a/)" + Varied(state, length(4, 32)) +
            R"(.wav"]})";
  }
  // Closes the list, then "data", then the envelope. The page numbers are constants and do not
  // follow the number of items written above.
  body += R"(],"page_info":{"page":1,"size":10,"total_count":1,"total_page":1}}})";
  return body;
}

void BM_WriteEscaped5MB(benchmark::State& state) {
  const std::string text = MixedText(5 << 20);
  // Kept outside the loop: clear() leaves the capacity in place, so after the first pass the time
  // is that of escaping and copying, with no growth of the string.
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::AppendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput is counted in bytes of input, not of the longer escaped output. It is set after the
  // loop, when the number of iterations is final.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteEscaped5MB)->Unit(benchmark::kMillisecond);

// A reply body as it goes into the result text: JSON, so a quote every few bytes.
void BM_WriteEscapedReply(benchmark::State& state) {
  const std::string text = VideoListReply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A new string for each pass, unlike the benchmark above, so the cost of growing the output
    // from empty is part of the time.
    std::string out;
    json::AppendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Each Arg is a separate run whose value arrives as range(0): 102400 bytes and 5242880 bytes.
BENCHMARK(BM_WriteEscapedReply)->Arg(100 << 10)->Arg(5 << 20)->Unit(benchmark::kMicrosecond);

// What a tool call does with a reply: the one-pass check of envelope and "data".
void BM_CheckVideoListReply(benchmark::State& state) {
  const std::string body = VideoListReply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto checked = model::CheckEnvelope(body, model::kBaseResp, &model::kVideoListData);
    // Bad syntax, an envelope that does not fit and "data" that does not fit are reported
    // separately. Any of them marks the run as an error, so the time of an early rejection is not
    // taken for that of a full check.
    if (checked.syntax || checked.misfit || checked.data_misfit) state.SkipWithError("misfit");
    benchmark::DoNotOptimize(checked);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CheckVideoListReply)->Arg(100 << 10)->Arg(5 << 20)->Unit(benchmark::kMicrosecond);

// A job's state as wait_for_task reads it at each poll: the one-pass check (0), and the check
// that keeps the reply as a value for its fields to be read (1).
void BM_CheckVideoStateReply(benchmark::State& state) {
  // A small fixed body, so the fixed cost of a check weighs more here than in the list benchmarks.
  const std::string body =
      R"({"trace_id":"t","code":0,"msg":"ok","data":{"id":"v-1","status":2,"progress":40,)"
      R"("msg":"","video_url":"","subtitle_data_url":"","create_time":1750000000,)"
      R"("preview_url":"","duration":0,"audio_urls":[]}})";
  // The run's argument becomes the flag: Arg(0) gives false and Arg(1) gives true, with the body
  // and the shapes the same in both, so the difference between the two times is the price of
  // keeping the value.
  const model::Keep keep{.value = state.range(0) != 0};
  for (auto _ : state) {
    auto checked = model::CheckEnvelope(body, model::kBaseResp, &model::kVideoData, keep);
    if (checked.syntax || checked.misfit || checked.data_misfit) state.SkipWithError("misfit");
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_CheckVideoStateReply)->Arg(0)->Arg(1);

// The floor of the check: Boost.JSON's own parser reading the same body with a handler that
// does nothing.
struct EmptyHandler {
  using ErrorCode = boost::system::error_code;
  // basic_parser requires its handler to define these four limits. They are set to the maximum
  // sizes of the library's own containers.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();
  // Each callback returns true because false would tell the parser to stop. The parser is a
  // template that calls these by name, so the whole set must be present, including the comment
  // callbacks, although comments are off by default.
  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_object_begin(ErrorCode&) { return true; }
  bool on_object_end(std::size_t, ErrorCode&) { return true; }
  bool on_array_begin(ErrorCode&) { return true; }
  bool on_array_end(std::size_t, ErrorCode&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, ErrorCode&) { return true; }
  bool on_key(boost::json::string_view, std::size_t, ErrorCode&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, ErrorCode&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, ErrorCode&) { return true; }
  bool on_number_part(boost::json::string_view, ErrorCode&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, ErrorCode&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, ErrorCode&) { return true; }
  bool on_double(double, boost::json::string_view, ErrorCode&) { return true; }
  bool on_bool(bool, ErrorCode&) { return true; }
  bool on_null(ErrorCode&) { return true; }
  bool on_comment_part(boost::json::string_view, ErrorCode&) { return true; }
  bool on_comment(boost::json::string_view, ErrorCode&) { return true; }
};

void BM_ParseVideoListReplyEmptyHandler(benchmark::State& state) {
  const std::string body = VideoListReply(static_cast<std::size_t>(state.range(0)));
  boost::json::parse_options options;
  // The same depth constant as the project's JSON code, in place of the library's default.
  options.max_depth = json::kMaxDepth;
  // Leaves out the parser's UTF-8 validation of strings, so that work is not part of this floor.
  options.allow_invalid_utf8 = true;
  for (auto _ : state) {
    boost::json::basic_parser<EmptyHandler> parser(options);
    boost::system::error_code ec;
    // The first argument says that no more input follows, so a document that ends early is an
    // error rather than a pause.
    const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    // write_some can stop at the end of a complete document without an error, so the count is
    // compared as well to show that the whole body was read.
    if (ec || used != body.size()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(used);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseVideoListReplyEmptyHandler)
    ->Arg(100 << 10)
    ->Arg(5 << 20)
    ->Unit(benchmark::kMicrosecond);

// For comparison: a parsed tree checked by the value walk.
void BM_ParseTreeAndCheckVideoListReply(benchmark::State& state) {
  const std::string body = VideoListReply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The tree is built and destroyed within each pass, so its allocations are timed along with
    // the walk. Only "data" is checked against a shape here; the envelope's own fields are not.
    auto envelope = json::Parse(body);
    auto fits = model::Check(envelope->get_object().at("data"), model::kVideoListData);
    benchmark::DoNotOptimize(fits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseTreeAndCheckVideoListReply)
    ->Arg(100 << 10)
    ->Arg(5 << 20)
    ->Unit(benchmark::kMicrosecond);

// Writes reply bytes to `fd`.
mcp::ReplyWriter WriterTo(int fd) {
  // The descriptor is captured by value and not owned: the caller keeps it open for as long as the
  // writer is used and closes it afterwards. Anything but a complete write is reported as a
  // failure, with no retry for the rest.
  return [fd](std::string_view bytes) -> Status {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      return Fail("write failed");
    }
    return {};
  };
}

// The reply line of a result, as the server writes it (to /dev/null here).
void BM_CallResultLine(benchmark::State& state) {
  const std::string text = VideoListReply(static_cast<std::size_t>(state.range(0)));
  // Built once, before the loop, so the time covers WriteReply alone and not the making of the
  // result.
  const mcp::LineReply reply = mcp::CallResultLine(7, mcp::CallResult{text, false});
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const mcp::ReplyWriter write = WriterTo(null_fd);
  std::string buffer;
  for (auto _ : state) {
    if (!mcp::WriteReply(write, reply, buffer)) state.SkipWithError("write failed");
  }
  ::close(null_fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CallResultLine)->Arg(100 << 10)->Arg(5 << 20)->Unit(benchmark::kMicrosecond);

// The same in a session of typed results: the addresses read from the text and the structured
// content written from it (the text is copied into the result each time, as a call moves it).
void BM_TypedCallResultLine(benchmark::State& state) {
  const std::string text = VideoListReply(static_cast<std::size_t>(state.range(0)));
  // The catalogue must hold a tool of this name, since the row is dereferenced right after the
  // search.
  const tools::Tool* row = nullptr;
  for (const tools::Tool& tool : tools::Catalogue()) {
    if (tool.name == "video_list") row = &tool;
  }
  mcp::ToolDefinition definition = tools::Definition(*row);
  // The typer is made once from the tool's definition; only its use on the text is repeated in the
  // loop.
  const mcp::ContentTyper typer = extended::Type(definition, *row);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const mcp::ReplyWriter write = WriterTo(null_fd);
  std::string buffer;
  for (auto _ : state) {
    const auto typed = typer(text);
    if (!typed) state.SkipWithError("no typed content");
    // The reply is given a pointer to the typed content, so `typed` has to outlive it. Both are
    // locals of the pass and `typed` is declared first, so it is destroyed last, after WriteReply
    // has returned.
    const mcp::LineReply reply = mcp::CallResultLine(7, mcp::CallResult{text, false}, &*typed);
    if (!mcp::WriteReply(write, reply, buffer)) state.SkipWithError("write failed");
  }
  ::close(null_fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TypedCallResultLine)->Arg(100 << 10)->Arg(5 << 20)->Unit(benchmark::kMicrosecond);

void BM_ToolListing(benchmark::State& state) {
  const config::Config settings;
  std::vector<mcp::ToolDefinition> tools;
  // The definitions are made ahead of the loop, so the time is that of rendering them as JSON and
  // joining the text.
  for (const tools::Tool& tool : tools::Catalogue()) tools.push_back(tools::Definition(tool));
  for (auto _ : state) {
    std::string listing = "{\"tools\":[";
    for (const auto& tool : tools) listing += mcp::ToolDefinitionJson(tool);
    listing += "]}";
    benchmark::DoNotOptimize(listing.data());
  }
}
BENCHMARK(BM_ToolListing)->Unit(benchmark::kMicrosecond);

void BM_ToolsListRequest(benchmark::State& state) {
  mcp::Server server("Tarnwell MCP Server", "1.0.0", {});
  for (const tools::Tool& tool : tools::Catalogue()) {
    // The handlers are stubs, since the request below asks for the list of tools and calls none of
    // them.
    server.AddTool(tools::Definition(tool), [](const mcp::CallContext&, mcp::CallRequest&) {
      return mcp::ToolOutcome::Success("");
    });
  }
  // One session serves all passes, so whatever it or the server keeps from the first request is
  // there for the later ones.
  mcp::Session session(server);
  for (auto _ : state) {
    auto reply = session.HandleLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", {});
    benchmark::DoNotOptimize(reply.line.data());
  }
}
BENCHMARK(BM_ToolsListRequest)->Unit(benchmark::kMicrosecond);

// The token lifecycle at a warm call: check the folder, take both files' identities, find the
// pair remembered and its token still good.
void BM_TokenCacheReadAndDecrypt(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "tarnwell-bench-token";
  std::filesystem::create_directories(dir);
  openapi::ClientEnv env;
  // The clock stands still at 1750000000 and the token below expires at 1750086400, 86400 seconds
  // or one day later. The token therefore stays good however long the loop runs and whatever the
  // real date is.
  env.now = [] { return std::int64_t{1'750'000'000}; };
  env.token_cache_key = std::string(config::kDefaultTokenCacheKey);
  openapi::TarnwellOpenApiService service(env, "");
  // Set before the save, so that the benchmark's files go to its own temporary folder.
  service.source_dir = dir;
  const std::string reply =
      R"({"trace_id":"t","code":0,"msg":"ok","data":{"access_token":"0123456789abcdef0123456789abcdef","expire_in":1750086400}})";
  // The save has to come before the loop, which then finds a token to read at each pass.
  if (!service.SaveAccessToken(reply)) {
    state.SkipWithError("cannot write the cache file");
    return;
  }
  for (auto _ : state) {
    auto token = service.GetAccessTokenStdio();
    benchmark::DoNotOptimize(token.raw.data());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TokenCacheReadAndDecrypt)->Unit(benchmark::kMicrosecond);

// One read of the cache file and one AES-GCM opening of it, as the lifecycle above does only when
// either file changed.
void BM_TokenCacheOpen(benchmark::State& state) {
  // A folder of its own, apart from the one in the benchmark above, so neither disturbs the
  // other's files.
  const std::string dir = std::filesystem::temp_directory_path() / "tarnwell-bench-open";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/access_token.json";
  const std::string key(config::kDefaultTokenCacheKey);
  const std::string reply =
      R"({"trace_id":"t","code":0,"msg":"ok","data":{"access_token":"0123456789abcdef0123456789abcdef","expire_in":1750086400}})";
  auto sealed = openapi::SealToken(key, reply);
  // The sealed value is tested first and, by short-circuit, dereferenced only if sealing
  // succeeded. Sealing and writing happen once and are not timed.
  if (!sealed || !openapi::WriteFileAtomically(path, *sealed)) {
    state.SkipWithError("cannot write the cache file");
    return;
  }
  for (auto _ : state) {
    // Both steps are inside the loop, so each pass pays for the file read as well as the
    // decryption.
    auto bytes = openapi::ReadCacheFile(path);
    auto plain = openapi::OpenToken(key, *bytes);
    benchmark::DoNotOptimize(plain->data());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TokenCacheOpen)->Unit(benchmark::kMicrosecond);

void BM_ParseParam(benchmark::State& state) {
  const openapi::ClientEnv env;
  const openapi::TarnwellOpenApiService service(env, "");
  // Parsed once, outside the timing. The arguments mix strings and numbers, and the name has
  // spaces in it, so more than one kind of value is turned into the query.
  const auto arguments = json::Parse(
      R"({"service":"customised_person","name":"my holiday clip 01.mp4","page":2,"size":20})");
  for (auto _ : state) {
    auto query = service.ParseParam(&arguments->get_object());
    benchmark::DoNotOptimize(query.data());
  }
}
BENCHMARK(BM_ParseParam);

}  // namespace
}  // namespace tarnwell

// Defines main, so it stands outside the namespaces. It runs the benchmarks that the BENCHMARK
// lines registered during static initialization.
BENCHMARK_MAIN();
