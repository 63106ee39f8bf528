/*
 * Models a speech and digital-person video service in memory: request handlers take parsed
 * arguments and return a Reply. A handler checks the form of its arguments first, then locks
 * mutex_, checks them against the stored entities, changes the state and calls Changed, which
 * writes the state file while the lock is still held. No thread works on a job; StateOf derives
 * its progress from the clock whenever someone asks. Sound, pictures and clips are likewise made
 * in Fetch when requested, from the stored texts and lengths. SetBaseUrl has to run before URLs
 * are handed out, and Load before requests are served.
 */
#include "sandbox/platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "sandbox/catalogue.h"
#include "sandbox/media.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/log.h"

namespace tarnwell::sandbox {

namespace bj = boost::json;

namespace {

// Stored times are in milliseconds, while replies show whole seconds, so code that fills a
// "create_time" or "expire_in" divides by this.
constexpr std::int64_t kMsPerSecond = 1000;
// The LL suffix makes the product 64-bit from the first factor on; 30 days are 2,592,000,000 ms,
// which overflows a 32-bit int.
constexpr std::int64_t kMsPer30Days = 30LL * 24 * 3600 * kMsPerSecond;
// Seconds of speech per character at speed 1.
constexpr double kSecondsPerChar = 0.25;
// Length assumed for a video driven by an audio file the sandbox cannot measure.
constexpr std::int64_t kUnknownAudioSeconds = 10;
constexpr int kPersonWidth = 1080;
constexpr int kPersonHeight = 1920;
constexpr int kVideoCreateLimitSeconds = 36000;
// Compared with std::string::size, so this counts bytes: a name of 67 three-byte characters has
// 201 bytes and is refused. Text limits use CountChars instead.
constexpr std::size_t kMaxNameBytes = 200;
constexpr double kPreviewSeconds = 3;
// Stored under "version" in the state file by StateJson.
constexpr int kStateVersion = 1;

// Turns an argument error into a reply. Callers have to return it at once, since the value they
// asked for does not exist.
Reply Bad(const Error& error) { return ErrorReply(kCodeBadRequest, error.text); }

// The bounds handed to the Args number readers for one key. The key is a view, so it must outlive
// the check; callers pass string literals.
struct Range {
  std::string_view key;
  double min;
  double max;
};

// Checks numbers that must lie within their ranges; the first failure as a reply.
std::optional<Reply> CheckNumbers(const Args& args, std::initializer_list<Range> ranges,
                                  bool required = false) {
  // The values that were read are dropped here. A handler that needs a number as well as its check
  // reads it itself, as CreateAudioTask does with "speed".
  for (const Range& range : ranges) {
    if (required) {
      if (auto n = args.RequiredNumber(range.key, range.min, range.max); !n) return Bad(n.error());
    } else {
      if (auto n = args.OptionalNumber(range.key, range.min, range.max); !n) return Bad(n.error());
    }
  }
  // An empty optional means that nothing was refused, so callers write "if (auto refused = ...)
  // return *refused".
  return std::nullopt;
}

// Like CheckNumbers for optional flags: their values are checked and then dropped.
std::optional<Reply> CheckBools(const Args& args, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto flag = args.OptionalBool(key); !flag) return Bad(flag.error());
  }
  return std::nullopt;
}

bool IsHttpUrl(std::string_view url) {
  return (url.starts_with("http://") && url.size() > 7) ||
         (url.starts_with("https://") && url.size() > 8);
}

// Accepts '#' followed by six or eight hex digits of either case. The length test comes first, so
// text[0] is not read from an empty view.
bool IsColour(std::string_view text) {
  if (text.size() != 7 && text.size() != 9) return false;
  if (text[0] != '#') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Rounds to three decimals, so 1.23456 becomes 1.235. Keeps floating-point noise out of the
// durations in replies.
double RoundMs(double seconds) { return std::round(seconds * 1000) / 1000; }

// Computes the length of speech from the character count, with a floor of one second. Ten
// characters give 2.5 s at speed 1 and 1.25 s at speed 2; two characters would give 0.5 s and are
// raised to 1. The speed is a divisor and must not be 0; both callers have already limited it to
// 0.5 to 2.
double SpeechSeconds(const std::vector<std::string>& texts, double speed) {
  std::size_t chars = 0;
  for (const auto& text : texts) chars += CountChars(text);
  return RoundMs(std::max(1.0, static_cast<double>(chars) * kSecondsPerChar / speed));
}

// One sentence with its start and end in seconds from the beginning of the sound.
struct Line {
  std::string text;
  double start = 0, end = 0;
};

// Subtitle lines over `seconds`, each as long as its share of the characters.
std::vector<Line> Timeline(const std::vector<std::string>& texts, double seconds) {
  // For "Hi. Hello." over 2.5 s the sentences are "Hi" and "Hello", 2 and 5 of 7 characters, so
  // the lines run from 0 to 0.714 and from 0.714 to 2.5. Stop marks and outer blanks do not count
  // towards the total, so the lines still fill the whole length. Text made up of stop marks alone
  // gives no lines.
  std::vector<Line> lines;
  // The shares need the full total, hence one pass to split and count and a second one to place
  // the lines.
  std::size_t total = 0;
  for (auto& sentence : SplitSentences(texts)) {
    total += CountChars(sentence);
    lines.push_back({std::move(sentence), 0, 0});
  }
  // The running position stays unrounded, so rounding errors do not add up from line to line. A
  // line's end and the next line's start round the same value and therefore meet without a gap.
  double at = 0;
  for (auto& line : lines) {
    // The test for a total of 0 avoids a division by zero.
    const double share =
        total == 0 ? 0 : static_cast<double>(CountChars(line.text)) / static_cast<double>(total);
    line.start = RoundMs(at);
    at += seconds * share;
    line.end = RoundMs(at);
  }
  return lines;
}

bj::array Strings(const std::vector<std::string>& texts) {
  bj::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

// Builds the paging member of a list reply. The page count is rounded up: 41 entries at size 20
// give (41 + 19) / 20 = 3 pages, and 0 entries give 0 pages. paging.size must be at least 1, as it
// is the divisor.
bj::value PageInfo(const Paging& paging, std::size_t total) {
  const auto count = static_cast<std::int64_t>(total);
  return bj::object{{"page", paging.page},
                    {"size", paging.size},
                    {"total_count", count},
                    {"total_page", (count + paging.size - 1) / paging.size}};
}

// One page of `items` (already in list order) under "list" and `info_key`.
template <class T, class ToJson>
bj::value PageOf(const std::vector<const T*>& items, const Paging& paging, ToJson to_json,
                 std::string_view info_key = "page_info") {
  bj::array list;
  // Pages count from 1: page 2 at size 20 starts at index 20 and ends at 39. A page beyond the
  // last gives an empty list with the true totals, not an error.
  const auto first = static_cast<std::size_t>((paging.page - 1) * paging.size);
  for (std::size_t i = first; i < items.size() && i < first + static_cast<std::size_t>(paging.size);
       ++i) {
    list.push_back(to_json(*items[i]));
  }
  // The items point into the platform's containers or the catalogue. For the former the caller
  // must hold mutex_ until this reply is built, which copies what it needs into JSON.
  bj::object out;
  out["list"] = std::move(list);
  out[info_key] = PageInfo(paging, items.size());
  return out;
}

// Entities newest first; equal creation times keep the order of creation.
template <class Map>
auto NewestFirst(const Map& map) {
  // Collects pointers rather than copies, which matters for entries with long texts. They stay
  // valid as long as the caller keeps mutex_ and does not erase from the map.
  std::vector<const typename Map::mapped_type*> items;
  for (const auto& [id, item] : map) items.push_back(&item);
  // Entries created in the same millisecond are ordered by seq, the higher one first, so seq 4 and
  // 5 list as 5, 4. Without this tie-break their order could differ between two page requests and
  // an entry could be repeated or skipped.
  std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
    return a->create_ms != b->create_ms ? a->create_ms > b->create_ms : a->seq > b->seq;
  });
  return items;
}

// Lenient readers for the state file, which the sandbox wrote itself.
std::string GetString(const bj::object& o, std::string_view key) {
  // A missing member and one of another type both read as the empty string. The readers below
  // follow the same pattern with 0, false or an empty list, so a misspelt key in Load shows up as
  // a default value and not as an error.
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}
std::int64_t GetInt(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  // is_number accepts signed, unsigned and floating-point values, so a number reads the same
  // however the parser stored it.
  return v != nullptr && v->is_number() ? static_cast<std::int64_t>(json::NumberAsDouble(*v)) : 0;
}
double GetDouble(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_number() ? json::NumberAsDouble(*v) : 0;
}
bool GetBool(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}
std::vector<std::string> GetStrings(const bj::object& o, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_array()) return out;
  // Elements that are not strings are left out and the rest move up, so the result can be shorter
  // than the array.
  for (const auto& item : v->get_array()) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}
// Returns pointers into `o` without copying the entries, which may carry whole files as base64.
// The parsed document must outlive them.
std::vector<const bj::object*> GetObjects(const bj::object& o, std::string_view key) {
  std::vector<const bj::object*> out;
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : v->get_array()) {
    if (item.is_object()) out.push_back(&item.get_object());
  }
  return out;
}

// "/media/KIND/STEM.EXT" split into its parts; false for any other path.
bool SplitMediaPath(std::string_view path, std::string_view& kind, std::string_view& stem,
                    std::string_view& ext) {
  // "/media/audio/task_1-0.wav" gives kind "audio", stem "task_1-0" and ext "wav". The results are
  // views into `path`, so the text behind it must outlive them. They may already be partly set
  // when the function returns false, so read them after true alone.
  constexpr std::string_view kPrefix = "/media/";
  if (!path.starts_with(kPrefix)) return false;
  path.remove_prefix(kPrefix.size());
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  kind = path.substr(0, slash);
  const std::string_view file = path.substr(slash + 1);
  // Splits at the last dot, so "a.b.png" has the stem "a.b" and ext "png". A further slash is
  // refused, because the file must be the last part of the path.
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos || file.find('/') != std::string_view::npos) return false;
  stem = file.substr(0, dot);
  ext = file.substr(dot + 1);
  return !stem.empty();
}

// Maps an id to a number from 300 to 699. The same id gives the same number throughout one run of
// the program, so repeated fetches of one voice preview match.
int ToneFor(std::string_view id) {
  return 300 + static_cast<int>(std::hash<std::string_view>{}(id) % 400);
}

}  // namespace

// Wraps a handler's result and leaves the other members of Reply at their defaults.
Reply Ok(bj::value data) {
  Reply reply;
  reply.data = std::move(data);
  return reply;
}

// Most refusals carry just a code and a message and leave out http_status. CheckToken passes 401
// explicitly, and Upload 403 or 404.
Reply ErrorReply(std::int64_t code, std::string msg, int http_status) {
  Reply reply;
  reply.http_status = http_status;
  reply.code = code;
  reply.msg = std::move(msg);
  return reply;
}

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, which is one per
// character. "豆a" is four bytes long and counts as 2. The text is not checked for being valid
// UTF-8.
std::size_t CountChars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Cuts each text at the stop marks and returns the trimmed pieces without the marks, so "Hi, you!"
// becomes "Hi" and "you". A text's end also ends a piece, so a sentence does not run on into the
// next text.
std::vector<std::string> SplitSentences(const std::vector<std::string>& texts) {
  // The full-width marks take several bytes in UTF-8, so the table holds strings and the scan
  // compares prefixes instead of single chars.
  static constexpr std::array<std::string_view, 13> kStops = {
      "。", "！", "？", "；", "，", "、", ",", ".", "!", "?", ";", "\n", "\r"};
  std::vector<std::string> out;
  // Keeps a piece if it has something other than spaces and tabs. Two stops in a row, as in
  // "Hi!!", therefore add no empty sentence. The piece is cleared either way, ready for the next
  // one.
  const auto flush = [&](std::string& piece) {
    const auto begin = piece.find_first_not_of(" \t");
    if (begin != std::string::npos) {
      out.push_back(piece.substr(begin, piece.find_last_not_of(" \t") - begin + 1));
    }
    piece.clear();
  };
  for (const auto& text : texts) {
    std::string piece;
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto stop = std::find_if(kStops.begin(), kStops.end(),
                                     [&](std::string_view s) { return rest.starts_with(s); });
      if (stop != kStops.end()) {
        flush(piece);
        rest.remove_prefix(stop->size());
      } else {
        // Moving on by one byte cannot cause a false match within a character: a stop mark begins
        // with an ASCII or lead byte, and the inner bytes of a UTF-8 character are neither.
        piece += rest.front();
        rest.remove_prefix(1);
      }
    }
    flush(piece);
  }
  return out;
}

// Encodes byte by byte and leaves the unreserved URL characters alone. A space becomes "%20", and
// "豆" becomes "%E8%B1%86". A slash is encoded as well, so use this on a single path segment and
// not on a whole path.
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // The unsigned copy is needed for the shifts below: where char is signed, a byte from 0x80 up
    // would give a negative index into kHex.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Starts with the configured balance and no entities. The state file is not read here; Load does
// that, can report a failure, and may replace the balance.
Platform::Platform(const Options& options)
    : options_(options),
      clock_(options.clock ? options.clock : [] { return std::chrono::system_clock::now(); }),
      random_(std::random_device{}()),
      credits_(options.credits) {}

// Replies build their URLs from this value at request time and the state file does not hold it, so
// entities loaded after a restart on another port get URLs for the new port.
void Platform::SetBaseUrl(std::string base_url) {
  const std::lock_guard lock(mutex_);
  base_url_ = std::move(base_url);
}

// Counts the tokens issued since this object was made. The count is not part of the saved state,
// and neither lapse nor ForgetTokens lowers it.
std::int64_t Platform::tokens_issued() const {
  const std::lock_guard lock(mutex_);
  return tokens_issued_;
}

// A client still holding a token then gets the "unknown" refusal from CheckToken and has to sign
// in again.
void Platform::ForgetTokens() {
  const std::lock_guard lock(mutex_);
  tokens_.clear();
  Changed();
}

std::int64_t Platform::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
}

// The duration is copied into the job, so changing job_seconds later does not alter jobs that
// already exist, including ones loaded from the state file. A negative setting counts as 0, and
// such a job is finished at once. A non-empty `failure` makes the job end in failure.
Platform::Job Platform::NewJob(std::string failure) const {
  return Job{NowMs(), static_cast<std::int64_t>(std::max(0.0, options_.job_seconds) * 1000),
             std::move(failure)};
}

// For a job of 3000 ms: queued below 300 ms, running from 10 percent at 300 ms, done at 3000 ms.
// With a failure text it turns to failed at 1500 ms and stays there with progress 50.
Platform::JobState Platform::StateOf(const Job& job) const {
  const std::int64_t elapsed = NowMs() - job.start_ms;
  // Must come before the test for done; otherwise a job bound to fail would count as done once its
  // full time had passed. The multiplication avoids the rounding of duration_ms / 2.
  if (!job.failure.empty() && elapsed * 2 >= job.duration_ms) return {kJobFailed, 50};
  if (elapsed >= job.duration_ms) return {kJobDone, 100};
  // Also catches a clock that was set back, where elapsed is negative. Whatever gets past this
  // line has a duration above 0, so the division below cannot be by zero.
  if (elapsed * 10 < job.duration_ms) return {kJobQueued, 0};
  return {kJobRunning,
          static_cast<int>(std::clamp<std::int64_t>(elapsed * 100 / job.duration_ms, 0, 99))};
}

// Gives the prefix and 16 hex digits, such as "task_" followed by the digits. The caller holds
// mutex_, which guards random_. Keep '-' out of the prefixes: Fetch reads what follows the last
// dash of an audio stem as a slice number.
std::string Platform::NewId(std::string_view prefix) {
  return fmt::format("{}{:016x}", prefix, random_());
}

// Reads base_url_, so the caller must hold mutex_. That is why even the handlers that list fixed
// catalogue entries take the lock.
std::string Platform::Url(std::string_view path) const { return base_url_ + std::string(path); }

// ---------------------------------------------------------------------------------------------
// Tokens and account.

std::optional<Reply> Platform::CheckToken(std::string_view token) const {
  const std::lock_guard lock(mutex_);
  if (token.empty()) return ErrorReply(kCodeBadToken, kMsgTokenMissing, 401);
  const auto it = tokens_.find(token);
  if (it == tokens_.end()) return ErrorReply(kCodeBadToken, kMsgTokenUnknown, 401);
  // A token is already refused at the very millisecond it lapses. It gets the "expired" message
  // while it is still stored; once AccessToken has swept it out, the same token is reported as
  // unknown.
  if (NowMs() >= it->second) return ErrorReply(kCodeBadToken, kMsgTokenExpired, 401);
  return std::nullopt;
}

// Signs the application in and adds a token. Earlier tokens stay valid until their own lapse, so
// several clients can work side by side.
Reply Platform::AccessToken(const Args& args) {
  auto app_id = args.RequiredString("app_id");
  if (!app_id) return Bad(app_id.error());
  auto secret = args.RequiredString("secret_key");
  if (!secret) return Bad(secret.error());
  // Needs no lock, as the options are not changed after construction.
  if (*app_id != options_.app_id || *secret != options_.app_secret) {
    return ErrorReply(kCodeBadCredentials, kMsgBadCredentials);
  }
  const std::lock_guard lock(mutex_);
  const std::int64_t now = NowMs();
  // Lapsed tokens are removed here, at the next sign-in, which keeps the map and the state file
  // from growing without end. The boundary is the same as in CheckToken.
  std::erase_if(tokens_, [&](const auto& entry) { return entry.second <= now; });
  const std::string token = fmt::format("{:016x}{:016x}", random_(), random_());
  tokens_[token] = now + options_.token_ttl_seconds * kMsPerSecond;
  ++tokens_issued_;
  Changed();
  // "expire_in" is a point in time in epoch seconds, not a remaining span. With now at 50,500 ms,
  // a lifetime of 7200 and a skew of -300, it shows 50 + 7200 - 300 = 6950, while the token really
  // lapses at 7,250,500 ms.
  return Ok(bj::object{{"access_token", token},
                       {"expire_in", now / kMsPerSecond + options_.token_ttl_seconds +
                                         options_.expire_in_skew_seconds}});
}

// The person count includes persons that are still training or have failed, which is also how
// CreateCustomisedPerson counts against the limit. The video seconds are a running total that
// deleting a video does not lower.
Reply Platform::UserInfo(const Args&) {
  const std::lock_guard lock(mutex_);
  return Ok(bj::object{{"name", "Sandbox User"},
                       {"id", "user-" + options_.app_id},
                       {"custom_person_nums", static_cast<std::int64_t>(persons_.size())},
                       {"custom_person_limit", kCustomPersonLimit},
                       {"video_create_seconds", video_seconds_total_},
                       {"video_create_limit", kVideoCreateLimitSeconds}});
}

Reply Platform::UserDuration(const Args&) {
  const std::lock_guard lock(mutex_);
  // A sliding window that ends now; a spend exactly 30 days old still counts. Older entries stay
  // in spends_ and are skipped in the sum.
  const std::int64_t since = NowMs() - kMsPer30Days;
  std::int64_t spent = 0;
  for (const auto& spend : spends_) {
    if (spend.time_ms >= since) spent += spend.beans;
  }
  return Ok(bj::object{{"bean_day30", spent}, {"resi_total_bean", credits_}});
}

Reply Platform::FontList(const Args&) {
  const std::lock_guard lock(mutex_);
  bj::array fonts;
  for (const auto& font : Fonts()) {
    fonts.push_back(bj::object{{"id", font.id},
                               {"name", font.name},
                               {"preview", Url(fmt::format("/media/font/{}.png", font.id))},
                               {"ttf_path", Url(fmt::format("/media/font/{}.ttf", font.id))}});
  }
  return Ok(std::move(fonts));
}

// ---------------------------------------------------------------------------------------------
// Shared checks.

std::optional<Reply> Platform::CheckVoice(std::string_view name, std::string_view id) const {
  // Catalogue voices need no training and pass at once. A custom voice must exist and its job must
  // be done. `name` is the parameter name put into the message, so that callers with different
  // parameters can share this check. Expects mutex_ to be held.
  if (FindCommonVoice(id) != nullptr) return std::nullopt;
  const auto it = voices_.find(id);
  if (it == voices_.end()) {
    return ErrorReply(kCodeNotFound, fmt::format("{}: voice \"{}\" does not exist", name, id));
  }
  const JobState state = StateOf(it->second.job);
  if (state.status == kJobFailed) {
    return ErrorReply(kCodeNotReady, fmt::format("{}: voice \"{}\" failed to train", name, id));
  }
  if (state.status != kJobDone) {
    return ErrorReply(kCodeNotReady, fmt::format("{}: voice \"{}\" is still training", name, id));
  }
  return std::nullopt;
}

// Checks the form of a source URL and, if it points to this sandbox's own files, that the file was
// uploaded. Expects mutex_ to be held.
std::optional<Reply> Platform::CheckSourceUrl(std::string_view name, std::string_view url,
                                              std::string* failure) const {
  if (!IsHttpUrl(url)) {
    return ErrorReply(kCodeBadRequest,
                      fmt::format("parameter \"{}\" must be an http or https URL", name));
  }
  const std::string files_prefix = base_url_ + "/files/";
  if (!url.starts_with(files_prefix)) return std::nullopt;  // elsewhere: taken on trust
  // The id is the part up to the next slash. The file name after it is not compared, so a URL with
  // another name for the same id is accepted.
  std::string_view rest = url.substr(files_prefix.size());
  const std::string_view id = rest.substr(0, rest.find('/'));
  const auto it = files_.find(id);
  if (it == files_.end() || !it->second.uploaded) {
    return ErrorReply(
        kCodeNotFound,
        fmt::format("{}: file \"{}\" does not exist or was never uploaded", name, id));
  }
  // An empty file does not refuse the request. The text goes into the new job instead, so the
  // caller gets an id and sees the training fail halfway. A caller without such a job passes
  // nullptr.
  if (failure != nullptr && it->second.bytes.empty()) *failure = "the uploaded file is empty";
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Speech synthesis.

bj::value Platform::AudioTaskJson(const AudioTask& task) const {
  // The state is read once, so the status and the fields that depend on it agree even if the job
  // finishes while the reply is being built.
  const JobState state = StateOf(task.job);
  const bool done = state.status == kJobDone;
  bj::object out{{"id", task.id},
                 {"type", "tts"},
                 {"status", state.status},
                 {"text", Strings(task.texts)},
                 {"errMsg", ""},
                 {"errReason", ""},
                 {"full", nullptr},
                 {"slice", bj::array()},
                 {"subtitles", bj::array()},
                 {"focus_titles", bj::array()}};
  // The keys are present from the start with null or empty values, so the shape of the reply stays
  // the same before and after completion.
  if (!done) return out;
  out["full"] = bj::object{{"url", Url(fmt::format("/media/audio/{}.wav", task.id))},
                           {"path", fmt::format("audio/{}.wav", task.id)},
                           {"duration", task.seconds}};
  bj::array slices, subtitles;
  // Fetch calls Timeline with the same stored texts and length, so slice i of this reply and the
  // sound behind its URL have the same duration. Change the splitting in one place and both
  // follow.
  const auto lines = Timeline(task.texts, task.seconds);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The difference of two rounded values can carry noise such as 1.7860000000000003, so it is
    // rounded again.
    slices.push_back(bj::object{{"url", Url(fmt::format("/media/audio/{}-{}.wav", task.id, i))},
                                {"path", fmt::format("audio/{}-{}.wav", task.id, i)},
                                {"duration", RoundMs(lines[i].end - lines[i].start)}});
    subtitles.push_back(bj::object{{"key", std::to_string(i)},
                                   {"start_time", lines[i].start},
                                   {"end_time", lines[i].end},
                                   {"subtitle", lines[i].text},
                                   {"keywords", bj::array()}});
  }
  out["slice"] = std::move(slices);
  out["subtitles"] = std::move(subtitles);
  return out;
}

// Stores a speech task and returns its id; the result is read through AudioTaskState. The layout
// numbers and the watermark flag are checked for form and not kept.
Reply Platform::CreateAudioTask(const Args& args) {
  auto audio_man = args.RequiredString("audio_man");
  if (!audio_man) return Bad(audio_man.error());
  auto speed = args.RequiredNumber("speed", 0.5, 2);
  if (!speed) return Bad(speed.error());
  auto text_object = args.RequiredObject("text");
  if (!text_object) return Bad(text_object.error());
  auto text = text_object->RequiredString("text");
  if (!text) return Bad(text.error());
  if (CountChars(*text) > kMaxTextChars) {
    return Bad(
        Error(fmt::format("parameter \"text.text\" must not exceed {} characters", kMaxTextChars)));
  }
  if (auto refused = CheckNumbers(args, {{"pitch", 0.5, 2},
                                         {"volume", 1, 100},
                                         {"font_size", 1, 500},
                                         {"width", 1, 8192},
                                         {"height", 1, 8192}})) {
    return *refused;
  }
  if (auto refused = CheckBools(args, {"aigc_watermark"})) return *refused;

  const std::lock_guard lock(mutex_);
  // The voice is looked up under the same lock that inserts the task, so it cannot be deleted in
  // between. Once stored, the task no longer needs the voice.
  if (auto refused = CheckVoice("audio_man", *audio_man)) return *refused;
  AudioTask task;
  task.id = NewId("task_");
  task.audio_man = *audio_man;
  task.speed = *speed;
  task.texts = {*text};
  // Computed once and stored, so the length in replies, the sound from Fetch and the price of a
  // video driven by this task agree.
  task.seconds = SpeechSeconds(task.texts, task.speed);
  task.job = NewJob();
  task.create_ms = task.job.start_ms;
  task.seq = ++seq_;
  // The id is copied before the task is moved into the map, as task.id may be empty afterwards.
  // The other create handlers take the same precaution.
  const std::string id = task.id;
  audio_tasks_.emplace(id, std::move(task));
  Changed();
  return Ok(bj::object{{"task_id", id}});
}

// Meant for polling: each call works the state out anew, so it changes with the clock and without
// a write to the map or the state file.
Reply Platform::AudioTaskState(const Args& args) {
  auto id = args.RequiredString("task_id");
  if (!id) return Bad(id.error());
  const std::lock_guard lock(mutex_);
  const auto it = audio_tasks_.find(*id);
  if (it == audio_tasks_.end()) {
    return ErrorReply(kCodeNotFound, fmt::format("audio task \"{}\" does not exist", *id));
  }
  return Ok(AudioTaskJson(it->second));
}

// ---------------------------------------------------------------------------------------------
// Voices.

bj::value Platform::VoiceJson(const Voice& voice) const {
  // The preview URL appears once the training is done, the same condition under which Fetch serves
  // it. The failure text is held back until the job has actually failed, though it is known from
  // the start.
  const JobState state = StateOf(voice.job);
  return bj::object{
      {"id", voice.id},
      {"name", voice.name},
      {"type", voice.model_type},
      {"progress", state.progress},
      {"audio_path",
       state.status == kJobDone ? Url(fmt::format("/media/voice/{}.wav", voice.id)) : ""},
      {"err_msg", state.status == kJobFailed ? voice.job.failure : ""},
      {"status", state.status}};
}

// Lists the catalogue in its own order. The page size is read from "size" here, while the lists of
// custom entities use "page_size".
Reply Platform::ListCommonAudio(const Args& args) {
  auto paging = ReadPaging(args, "size");
  if (!paging) return Bad(paging.error());
  const std::lock_guard lock(mutex_);
  std::vector<const CommonVoice*> voices;
  for (const auto& voice : CommonVoices()) voices.push_back(&voice);
  return Ok(PageOf(voices, *paging, [&](const CommonVoice& voice) -> bj::value {
    return bj::object{{"id", voice.id},
                      {"grade", voice.grade},
                      {"name", voice.name},
                      {"gender", voice.gender},
                      {"lang", voice.lang},
                      {"desc", voice.desc},
                      {"speed", 1},
                      {"pitch", 1},
                      {"audition", Url(fmt::format("/media/voice/{}.wav", voice.id))}};
  }));
}

// Stores a voice whose training takes job_seconds. Until it is done, CheckVoice keeps it from
// being used for speech and videos.
Reply Platform::CreateCustomisedAudio(const Args& args) {
  auto name = args.RequiredString("name");
  if (!name) return Bad(name.error());
  if (name->size() > kMaxNameBytes) {
    return Bad(Error(fmt::format("parameter \"name\" must not exceed {} bytes", kMaxNameBytes)));
  }
  auto url = args.RequiredString("url");
  if (!url) return Bad(url.error());
  auto model_type = args.OptionalString("model_type");
  if (!model_type) return Bad(model_type.error());
  auto text = args.OptionalString("text");
  if (!text) return Bad(text.error());
  auto callback = args.OptionalString("callback");
  if (!callback) return Bad(callback.error());
  // The outer value tells whether the argument could be read, the inner optional whether it was
  // given. An absent or empty callback is accepted, and both are stored as the empty string.
  if (*callback && !(*callback)->empty() && !IsHttpUrl(**callback)) {
    return Bad(Error("parameter \"callback\" must be an http or https URL"));
  }

  const std::lock_guard lock(mutex_);
  std::string failure;
  if (auto refused = CheckSourceUrl("url", *url, &failure)) return *refused;
  Voice voice;
  voice.id = NewId("voice_");
  voice.name = *name;
  voice.model_type = model_type->value_or("");
  // An empty string is treated like a missing one, so a stored voice has a non-empty model type.
  if (voice.model_type.empty()) voice.model_type = "standard";
  voice.source_url = *url;
  voice.preview_text = text->value_or("");
  voice.callback = callback->value_or("");
  voice.job = NewJob(failure);
  voice.create_ms = voice.job.start_ms;
  voice.seq = ++seq_;
  const std::string id = voice.id;
  voices_.emplace(id, std::move(voice));
  Changed();
  return Ok(bj::string(id));
}

// Speech tasks and videos made with the voice remain, because they keep their texts and length and
// do not look the voice up again.
Reply Platform::DeleteCustomisedAudio(const Args& args) {
  return DeleteById(args, voices_, "voice");
}

Reply Platform::CustomisedAudio(const Args& args) {
  return ShowById(args, voices_, "voice",
                  [this](const auto& entry) { return VoiceJson(entry); });
}

Reply Platform::ListCustomisedAudio(const Args& args) {
  auto paging = ReadPaging(args, "page_size");
  if (!paging) return Bad(paging.error());
  const std::lock_guard lock(mutex_);
  return Ok(
      PageOf(NewestFirst(voices_), *paging, [&](const Voice& voice) { return VoiceJson(voice); }));
}

// ---------------------------------------------------------------------------------------------
// Digital persons.

bj::value Platform::PersonJson(const Person& person) const {
  // URLs and the voice id stay empty until the training is done. The size is the same fixed
  // portrait format for each custom person.
  const JobState state = StateOf(person.job);
  const bool done = state.status == kJobDone;
  return bj::object{
      {"id", person.id},
      {"name", person.name},
      {"type", person.train_type},
      {"pic_url", done ? Url(fmt::format("/media/person/{}.png", person.id)) : ""},
      {"preview_url", done ? Url(fmt::format("/media/person/{}.mp4", person.id)) : ""},
      {"width", kPersonWidth},
      {"height", kPersonHeight},
      {"audio_man_id", done ? person.voice_id : ""},
      {"status", state.status},
      {"err_reason", state.status == kJobFailed ? person.job.failure : ""},
      {"is_open", 0},
      {"reason", ""},
      {"progress", state.progress},
      {"create_time", person.create_ms / kMsPerSecond}};
}

Reply Platform::ListCommonPersons(const Args& args) {
  auto paging = ReadPaging(args, "size");
  if (!paging) return Bad(paging.error());
  const std::lock_guard lock(mutex_);
  std::vector<const CommonPerson*> persons;
  for (const auto& person : CommonPersons()) persons.push_back(&person);
  return Ok(PageOf(persons, *paging, [&](const CommonPerson& person) -> bj::value {
    bj::array figures;
    for (const auto& figure : person.figures) {
      // Fetch splits this stem at the last dash to find the person and the figure again, so a
      // figure type in the catalogue must not contain a dash.
      const std::string stem = fmt::format("{}-{}", person.id, figure.type);
      figures.push_back(
          bj::object{{"pic_path", Url(fmt::format("/media/person/{}.png", stem))},
                     {"type", figure.type},
                     {"cover", Url(fmt::format("/media/person/{}.png", stem))},
                     {"width", figure.width},
                     {"height", figure.height},
                     {"preview_video_url", Url(fmt::format("/media/person/{}.mp4", stem))}});
    }
    // A person whose voice is not in the catalogue is still listed, with an empty voice name.
    const CommonVoice* voice = FindCommonVoice(person.audio_man_id);
    return bj::object{
        {"id", person.id},
        {"name", person.name},
        {"figures", std::move(figures)},
        {"gender", person.gender},
        {"width", person.width},
        {"height", person.height},
        {"audio_name", voice != nullptr ? voice->name : ""},
        {"audio_man_id", person.audio_man_id},
        {"audio_preview", Url(fmt::format("/media/voice/{}.wav", person.audio_man_id))}};
  }));
}

// Stores a person and, for "both", a voice trained from the same material. The number of persons
// is limited, and both the count and the insertion happen under one lock, so parallel requests
// cannot exceed the limit.
Reply Platform::CreateCustomisedPerson(const Args& args) {
  auto name = args.RequiredString("name");
  if (!name) return Bad(name.error());
  if (name->size() > kMaxNameBytes) {
    return Bad(Error(fmt::format("parameter \"name\" must not exceed {} bytes", kMaxNameBytes)));
  }
  auto material = args.RequiredString("material_video");
  if (!material) return Bad(material.error());
  auto train_type = args.Enum("train_type", {"both", "figure"}, "both");
  if (!train_type) return Bad(train_type.error());
  auto callback = args.OptionalString("callback");
  if (!callback) return Bad(callback.error());
  if (*callback && !(*callback)->empty() && !IsHttpUrl(**callback)) {
    return Bad(Error("parameter \"callback\" must be an http or https URL"));
  }

  const std::lock_guard lock(mutex_);
  std::string failure;
  if (auto refused = CheckSourceUrl("material_video", *material, &failure)) return *refused;
  // Checked after the source URL, so a request with a bad file hears about the file first, even
  // when the account is full.
  if (persons_.size() >= static_cast<std::size_t>(kCustomPersonLimit)) {
    return ErrorReply(kCodeLimitReached,
                      fmt::format("the account already holds {} custom digital persons, the most "
                                  "it may; delete one first",
                                  kCustomPersonLimit));
  }
  Person person;
  person.id = NewId("person_");
  person.name = *name;
  person.material_video = *material;
  person.train_type = *train_type;
  person.callback = callback->value_or("");
  person.job = NewJob(failure);
  person.create_ms = person.job.start_ms;
  person.seq = ++seq_;
  if (person.train_type == "both") {
    // Training both figure and voice gives the person a custom voice of its own.
    Voice voice;
    voice.id = NewId("voice_");
    voice.name = person.name;
    voice.model_type = "person";
    voice.source_url = person.material_video;
    // Copying the job gives both the same start, duration and failure, so person and voice finish
    // or fail at the same moment.
    voice.job = person.job;
    voice.create_ms = person.create_ms;
    voice.seq = ++seq_;
    // Has to come before the move on the next line. The voice is an independent entry of voices_:
    // it is listed with the other voices, and deleting the person leaves it in place.
    person.voice_id = voice.id;
    voices_.emplace(voice.id, std::move(voice));
  }
  const std::string id = person.id;
  persons_.emplace(id, std::move(person));
  Changed();
  return Ok(bj::string(id));
}

Reply Platform::DeleteCustomisedPerson(const Args& args) {
  return DeleteById(args, persons_, "digital person");
}

Reply Platform::CustomisedPerson(const Args& args) {
  return ShowById(args, persons_, "digital person",
                  [this](const auto& entry) { return PersonJson(entry); });
}

Reply Platform::ListCustomisedPerson(const Args& args) {
  auto paging = ReadPaging(args, "page_size");
  if (!paging) return Bad(paging.error());
  const std::lock_guard lock(mutex_);
  return Ok(PageOf(NewestFirst(persons_), *paging,
                   [&](const Person& person) { return PersonJson(person); }));
}

// ---------------------------------------------------------------------------------------------
// Videos.

bj::value Platform::VideoJson(const VideoJob& video) const {
  // Works from the stored fields alone, so a video can still be shown after its person or voice
  // was deleted. The duration is known from the start, unlike the URLs.
  const JobState state = StateOf(video.job);
  const bool done = state.status == kJobDone;
  bj::array audio_urls;
  if (done) audio_urls.emplace_back(Url(fmt::format("/media/video/{}.wav", video.id)));
  return bj::object{
      {"id", video.id},
      {"status", state.status},
      {"progress", state.progress},
      {"msg", state.status == kJobFailed ? video.job.failure : ""},
      {"video_url", done ? Url(fmt::format("/media/video/{}.mp4", video.id)) : ""},
      {"subtitle_data_url", done ? Url(fmt::format("/media/video/{}.json", video.id)) : ""},
      {"create_time", video.create_ms / kMsPerSecond},
      {"preview_url", done ? Url(fmt::format("/media/video/{}.png", video.id)) : ""},
      {"duration", video.seconds},
      {"audio_urls", std::move(audio_urls)}};
}

// Runs in three stages: check the form of the arguments without the lock, check under the lock
// that the things named exist and are ready, then price and store the video. Nothing is changed
// before the last refusal is behind, so a refused request costs no credits.
Reply Platform::CreateVideo(const Args& args) {
  // The presenter.
  auto person = args.RequiredObject("person");
  if (!person) return Bad(person.error());
  auto person_id = person->RequiredString("id");
  if (!person_id) return Bad(person_id.error());
  // The final `true` makes position and size compulsory for the person; the same keys are optional
  // for the background and the subtitles.
  if (auto refused = CheckNumbers(
          *person,
          {{"x", -10000, 10000}, {"y", -10000, 10000}, {"width", 1, 10000}, {"height", 1, 10000}},
          true)) {
    return *refused;
  }
  auto figure_type = person->OptionalString("figure_type");
  if (!figure_type) return Bad(figure_type.error());
  auto drive_mode = person->OptionalString("drive_mode");
  if (!drive_mode) return Bad(drive_mode.error());
  if (*drive_mode && !(*drive_mode)->empty() && **drive_mode != "random") {
    return Bad(Error("parameter \"person.drive_mode\" must be empty or \"random\""));
  }
  if (auto backway = person->OptionalInt("backway", 1, 2); !backway) return Bad(backway.error());
  if (auto refused = CheckBools(*person, {"is_rgba_mode", "add_compliance_watermark"})) {
    return *refused;
  }
  if (auto position = person->OptionalInt("compliance_watermark_position", 0, 3); !position) {
    return Bad(position.error());
  }

  // The sound.
  auto audio = args.RequiredObject("audio");
  if (!audio) return Bad(audio.error());
  auto audio_type = audio->Enum("type", {"tts", "audio"});
  if (!audio_type) return Bad(audio_type.error());
  if (auto volume = audio->OptionalNumber("volume", 1, 100); !volume) return Bad(volume.error());
  if (auto language = audio->OptionalString("language"); !language) return Bad(language.error());
  // Declared outside the branches because they are needed after the lock is taken. One branch
  // fills the texts, voice and speed, the other the URL, and what belongs to the other one stays
  // empty or at its default.
  std::vector<std::string> texts;
  std::string audio_man, wav_url;
  double speed = 1;
  if (*audio_type == "tts") {
    auto tts = audio->RequiredObject("tts");
    if (!tts) return Bad(tts.error());
    auto text = tts->RequiredStringArray("text");
    if (!text) return Bad(text.error());
    auto tts_speed = tts->RequiredNumber("speed", 0.5, 2);
    if (!tts_speed) return Bad(tts_speed.error());
    auto man = tts->RequiredString("audio_man");
    if (!man) return Bad(man.error());
    // The limit applies to the sum over the array, so splitting a long text into several strings
    // does not get round it. A sum of 0 catches arrays such as ["", ""], whose strings hold no
    // characters.
    std::size_t chars = 0;
    for (const auto& t : *text) chars += CountChars(t);
    if (chars == 0) return Bad(Error("parameter \"audio.tts.text\" must not be empty"));
    if (chars > kMaxTextChars) {
      return Bad(Error(fmt::format("parameter \"audio.tts.text\" must not exceed {} characters",
                                   kMaxTextChars)));
    }
    texts = std::move(*text);
    speed = *tts_speed;
    audio_man = std::move(*man);
  } else {
    auto url = audio->RequiredString("wav_url");
    if (!url) return Bad(url.error());
    wav_url = std::move(*url);
  }

  // Background, subtitles, canvas.
  auto bg_color = args.OptionalString("bg_color");
  if (!bg_color) return Bad(bg_color.error());
  if (*bg_color && !(*bg_color)->empty() && !IsColour(**bg_color)) {
    return Bad(Error("parameter \"bg_color\" must be a colour such as #EDEDED"));
  }
  auto bg = args.OptionalObject("bg");
  if (!bg) return Bad(bg.error());
  // *bg is the optional and **bg the nested arguments. A request without a background skips the
  // checks; one with a background may leave out each member.
  if (*bg) {
    auto src = (*bg)->OptionalString("src_url");
    if (!src) return Bad(src.error());
    if (*src && !(*src)->empty() && !IsHttpUrl(**src)) {
      return Bad(Error("parameter \"bg.src_url\" must be an http or https URL"));
    }
    if (auto refused = CheckNumbers(**bg, {{"x", -10000, 10000},
                                           {"y", -10000, 10000},
                                           {"width", 1, 10000},
                                           {"height", 1, 10000}})) {
      return *refused;
    }
  }
  auto subtitle = args.OptionalObject("subtitle_config");
  if (!subtitle) return Bad(subtitle.error());
  // Remembered here and looked up further down, so a malformed argument is reported before a font
  // that does not exist. An empty id counts as none.
  std::optional<std::string> font_id;
  if (*subtitle) {
    if (auto refused = CheckNumbers(**subtitle, {{"x", -10000, 10000},
                                                 {"y", -10000, 10000},
                                                 {"width", 1, 10000},
                                                 {"height", 1, 10000},
                                                 {"font_size", 1, 500},
                                                 {"stroke_width", 0, 100}})) {
      return *refused;
    }
    if (auto refused = CheckBools(**subtitle, {"show"})) return *refused;
    for (const char* key : {"color", "stroke_color"}) {
      auto colour = (*subtitle)->OptionalString(key);
      if (!colour) return Bad(colour.error());
      if (*colour && !(*colour)->empty() && !IsColour(**colour)) {
        return Bad(Error(fmt::format("parameter \"{}\" must be a colour such as #000000",
                                     (*subtitle)->Name(key))));
      }
    }
    auto font = (*subtitle)->OptionalString("font_id");
    if (!font) return Bad(font.error());
    if (*font && !(*font)->empty()) font_id = **font;
  }
  auto width = args.RequiredInt("screen_width", 1, 8192);
  if (!width) return Bad(width.error());
  auto height = args.RequiredInt("screen_height", 1, 8192);
  if (!height) return Bad(height.error());
  if (auto refused = CheckBools(args, {"add_compliance_watermark"})) return *refused;
  if (auto position = args.OptionalInt("compliance_watermark_position", 0, 3); !position) {
    return Bad(position.error());
  }

  const std::lock_guard lock(mutex_);
  // The things named must exist and be ready.
  if (const CommonPerson* common = FindCommonPerson(*person_id)) {
    const std::string figure = figure_type->value_or("");
    if (figure.empty()) {
      return Bad(Error(fmt::format(
          "parameter \"person.figure_type\" is required for the public digital person \"{}\"",
          *person_id)));
    }
    const bool known = std::any_of(common->figures.begin(), common->figures.end(),
                                   [&](const PersonFigure& f) { return f.type == figure; });
    if (!known) {
      return ErrorReply(kCodeNotFound,
                        fmt::format("person.figure_type: digital person \"{}\" has no figure "
                                    "\"{}\"",
                                    *person_id, figure));
    }
  } else {
    const auto it = persons_.find(*person_id);
    if (it == persons_.end()) {
      return ErrorReply(kCodeNotFound,
                        fmt::format("person.id: digital person \"{}\" does not exist", *person_id));
    }
    const JobState state = StateOf(it->second.job);
    if (state.status != kJobDone) {
      return ErrorReply(
          kCodeNotReady,
          fmt::format("person.id: digital person \"{}\" {}", *person_id,
                      state.status == kJobFailed ? "failed to train" : "is still training"));
    }
  }
  if (font_id && FindFont(*font_id) == nullptr) {
    return ErrorReply(kCodeNotFound,
                      fmt::format("subtitle_config.font_id: font \"{}\" does not exist", *font_id));
  }
  std::int64_t seconds = 0;
  if (*audio_type == "tts") {
    if (auto refused = CheckVoice("audio.tts.audio_man", audio_man)) return *refused;
    // Rounded up to whole seconds, since credits are counted in whole numbers: 2.5 s of speech
    // make a video of 3 seconds that costs 3.
    seconds = static_cast<std::int64_t>(std::ceil(SpeechSeconds(texts, speed)));
  } else {
    if (auto refused = CheckSourceUrl("audio.wav_url", wav_url, nullptr)) return *refused;
    // Applies to uploaded files and to URLs elsewhere, which are not opened to measure them.
    seconds = kUnknownAudioSeconds;
    // A speech task's own result has a known length.
    std::string_view kind, stem, ext;
    // A link to a speech task's sound names the task in its stem, so the stored length is used in
    // place of the assumed one: a task of 2.5 s gives 3 seconds. An unfinished task is refused
    // like a missing one, as its sound cannot be fetched yet.
    const std::string media_prefix = base_url_ + "/media/";
    if (wav_url.starts_with(media_prefix) &&
        SplitMediaPath(std::string_view(wav_url).substr(base_url_.size()), kind, stem, ext) &&
        kind == "audio") {
      const auto it = audio_tasks_.find(stem);
      if (it == audio_tasks_.end() || StateOf(it->second.job).status != kJobDone) {
        return ErrorReply(kCodeNotFound,
                          fmt::format("audio.wav_url: audio \"{}\" does not exist", stem));
      }
      seconds = static_cast<std::int64_t>(std::ceil(it->second.seconds));
    }
  }
  // The floor of 1 matters for a speech task loaded from a state file without "seconds", whose
  // length reads as 0.
  const std::int64_t cost = std::max<std::int64_t>(1, seconds);
  // A balance equal to the cost is enough, so the account can go down to exactly 0 but not below.
  if (cost > credits_) {
    return ErrorReply(kCodeInsufficientCredits,
                      fmt::format("not enough Tarnwell豆: the video needs {}, the account has {}",
                                  cost, credits_));
  }

  VideoJob video;
  video.id = NewId("video_");
  video.person_id = *person_id;
  video.audio_type = *audio_type;
  video.texts = std::move(texts);
  video.seconds = seconds;
  video.cost = cost;
  video.job = NewJob();
  video.create_ms = video.job.start_ms;
  video.seq = ++seq_;
  // The price is taken at creation, not when the video is done. The balance, the running total and
  // the spend entry are updated together under the lock, so UserInfo and UserDuration do not see a
  // half-booked video.
  credits_ -= cost;
  video_seconds_total_ += seconds;
  spends_.push_back({video.create_ms, cost});
  const std::string id = video.id;
  videos_.emplace(id, std::move(video));
  Changed();
  return Ok(bj::string(id));
}

// Removes the video alone: its credits are not returned, and its spend entry still counts in
// UserDuration.
Reply Platform::DeleteVideo(const Args& args) {
  return DeleteById(args, videos_, "video");
}

Reply Platform::Video(const Args& args) {
  return ShowById(args, videos_, "video",
                  [this](const auto& entry) { return VideoJson(entry); });
}

Reply Platform::VideoList(const Args& args) {
  auto paging = ReadPaging(args, "page_size");
  if (!paging) return Bad(paging.error());
  const std::lock_guard lock(mutex_);
  // This list names its paging member "PageInfo", unlike the others.
  return Ok(PageOf(
      NewestFirst(videos_), *paging, [&](const VideoJob& video) { return VideoJson(video); },
      "PageInfo"));
}

// ---------------------------------------------------------------------------------------------
// Files.

bj::value Platform::FileJson(const File& file) const {
  // The name is encoded because it may hold spaces or characters such as '?' that would end the
  // path. Fetch finds the file by its id, so the name does not have to be decoded again.
  return bj::object{
      {"id", file.id},
      {"service", file.service},
      {"bytes", static_cast<std::int64_t>(file.bytes.size())},
      {"create_time", file.create_ms / kMsPerSecond},
      {"file_path", Url(fmt::format("/files/{}/{}", file.id, PercentEncode(file.name)))}};
}

// First half of an upload: it reserves an id and a signature and returns the URL for sending the
// bytes. Until Upload has succeeded, the file is left out of FileList, Fetch does not serve it,
// and CheckSourceUrl refuses it.
Reply Platform::CreateUploadUrl(const Args& args) {
  auto service = args.Enum("service", {"customised_person"});
  if (!service) return Bad(service.error());
  auto name = args.RequiredString("name");
  if (!name) return Bad(name.error());
  if (name->size() > kMaxNameBytes) {
    return Bad(Error(fmt::format("parameter \"name\" must not exceed {} bytes", kMaxNameBytes)));
  }
  // The name becomes the last segment of a URL path and of the key, so it must not add or climb
  // directory levels.
  if (name->find_first_of("/\\") != std::string::npos || *name == "." || *name == "..") {
    return Bad(Error("parameter \"name\" must be a file name without a directory"));
  }
  const std::lock_guard lock(mutex_);
  File file;
  file.id = NewId("file_");
  file.service = *service;
  file.name = *name;
  file.signature = fmt::format("{:016x}{:016x}", random_(), random_());
  file.seq = ++seq_;
  // Built before the file is moved into the map, because afterwards its strings may be empty.
  bj::object data{
      {"sign_url", Url(fmt::format("/upload/{}?signature={}", file.id, file.signature))},
      {"full_path", Url(fmt::format("/files/{}/{}", file.id, PercentEncode(file.name)))},
      {"key", fmt::format("{}/{}/{}", file.service, file.id, file.name)},
      {"mime_type", MimeTypeFor(file.name)},
      {"file_id", file.id}};
  files_.emplace(file.id, std::move(file));
  Changed();
  return Ok(std::move(data));
}

Reply Platform::FileList(const Args& args) {
  auto service = args.Enum("service", {"customised_person"});
  if (!service) return Bad(service.error());
  auto id = args.OptionalString("id");
  if (!id) return Bad(id.error());
  auto order = args.Enum("order", {"create_time_desc", "create_time_asc"}, "create_time_desc");
  if (!order) return Bad(order.error());
  auto paging = ReadPaging(args, "page_size");
  if (!paging) return Bad(paging.error());
  const std::lock_guard lock(mutex_);
  std::vector<const File*> files;
  for (const auto& [file_id, file] : files_) {
    if (!file.uploaded || file.service != *service) continue;
    // The id filter narrows the list and does not report a miss: an unknown id gives an empty
    // page. An empty id means no filter.
    if (*id && !(*id)->empty() && file_id != **id) continue;
    files.push_back(&file);
  }
  const bool ascending = *order == "create_time_asc";
  std::sort(files.begin(), files.end(), [&](const File* a, const File* b) {
    const bool before =
        a->create_ms != b->create_ms ? a->create_ms < b->create_ms : a->seq < b->seq;
    return ascending ? before : !before;
  });
  return Ok(PageOf(files, *paging, [&](const File& file) { return FileJson(file); }));
}

Reply Platform::DeleteFile(const Args& args) {
  return DeleteById(args, files_, "file");
}

// Second half of an upload. The caller proves its right to write with the signature from the
// signed URL. The same URL works again until the file is deleted, and a later upload replaces the
// bytes.
Reply Platform::Upload(std::string_view file_id, std::string_view signature, std::string bytes) {
  const std::lock_guard lock(mutex_);
  const auto it = files_.find(file_id);
  if (it == files_.end()) {
    return ErrorReply(kCodeNotFound,
                      fmt::format("no upload URL was issued for file \"{}\"", file_id), 404);
  }
  File& file = it->second;
  if (signature != file.signature) {
    return ErrorReply(kCodeForbidden, "the upload signature does not match", 403);
  }
  file.bytes = std::move(bytes);
  file.uploaded = true;
  // Creation time and seq are set anew, so files are ordered by their last upload and not by when
  // the URL was issued.
  file.create_ms = NowMs();
  file.seq = ++seq_;
  Changed();
  return Ok(
      bj::object{{"file_id", file.id}, {"bytes", static_cast<std::int64_t>(file.bytes.size())}});
}

// Serves the paths that the JSON replies hand out. Unknown paths and results that are not done yet
// both give nullopt, so a URL guessed early does not work before the job's end.
std::optional<Download> Platform::Fetch(std::string_view path) const {
  const std::lock_guard lock(mutex_);
  constexpr std::string_view kFiles = "/files/";
  if (path.starts_with(kFiles)) {
    const std::string_view rest = path.substr(kFiles.size());
    const auto it = files_.find(rest.substr(0, rest.find('/')));
    if (it == files_.end() || !it->second.uploaded) return std::nullopt;
    // Copies the bytes, so the download can be sent after the lock is released, even if the file
    // is deleted meanwhile.
    return Download{it->second.bytes, std::string(MimeTypeFor(it->second.name))};
  }
  std::string_view kind, stem, ext;
  if (!SplitMediaPath(path, kind, stem, ext)) return std::nullopt;
  const std::string type(MimeTypeFor(path));
  // Shared by videos and persons. Other extensions give nullopt, so a path with a known id and a
  // wrong ending is not served.
  const auto image_or_video = [&](std::string_view label) -> std::optional<Download> {
    if (ext == "png") return Download{MakePng(), type};
    if (ext == "mp4") return Download{MakeMp4(label), type};
    return std::nullopt;
  };
  if (kind == "video") {
    const auto it = videos_.find(stem);
    if (it == videos_.end() || StateOf(it->second.job).status != kJobDone) return std::nullopt;
    const VideoJob& video = it->second;
    if (ext == "wav") return Download{MakeWav(static_cast<double>(video.seconds)), type};
    if (ext == "json") {
      bj::array lines;
      // The subtitle data is worked out from the stored texts. A video driven by a sound file has
      // no texts and gives an empty array.
      for (const auto& line : Timeline(video.texts, static_cast<double>(video.seconds))) {
        lines.push_back(bj::object{
            {"start_time", line.start}, {"end_time", line.end}, {"subtitle", line.text}});
      }
      return Download{json::Write(lines), type};
    }
    return image_or_video(video.id);
  }
  if (kind == "audio" && ext == "wav") {
    // A stem without a dash is the whole sound, one with a dash a slice: "task_1-0" is slice 0 of
    // "task_1". The split is at the last dash and relies on ids without one.
    const auto dash = stem.rfind('-');
    const std::string_view task_id = dash == std::string_view::npos ? stem : stem.substr(0, dash);
    const auto it = audio_tasks_.find(task_id);
    if (it == audio_tasks_.end() || StateOf(it->second.job).status != kJobDone) return std::nullopt;
    if (dash == std::string_view::npos) return Download{MakeWav(it->second.seconds), type};
    const auto lines = Timeline(it->second.texts, it->second.seconds);
    const std::string index(stem.substr(dash + 1));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Compares the numbers as text, so "01", "x" and an empty index match nothing and no parse
      // error has to be handled.
      if (std::to_string(i) == index) return Download{MakeWav(lines[i].end - lines[i].start), type};
    }
    return std::nullopt;
  }
  if (kind == "voice" && ext == "wav") {
    // A catalogue voice is served at once; a custom one must have finished training.
    if (FindCommonVoice(stem) == nullptr) {
      const auto it = voices_.find(stem);
      if (it == voices_.end() || StateOf(it->second.job).status != kJobDone) return std::nullopt;
    }
    return Download{MakeWav(kPreviewSeconds, ToneFor(stem)), type};
  }
  if (kind == "person") {
    // Custom persons are looked up by the whole stem. If none matches, the stem is read as a
    // public person's id and figure type, joined as in ListCommonPersons.
    if (const auto it = persons_.find(stem); it != persons_.end()) {
      if (StateOf(it->second.job).status != kJobDone) return std::nullopt;
      return image_or_video(stem);
    }
    const auto dash = stem.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const CommonPerson* person = FindCommonPerson(stem.substr(0, dash));
    if (person == nullptr) return std::nullopt;
    const std::string_view figure = stem.substr(dash + 1);
    if (std::none_of(person->figures.begin(), person->figures.end(),
                     [&](const PersonFigure& f) { return f.type == figure; })) {
      return std::nullopt;
    }
    return image_or_video(stem);
  }
  if (kind == "font" && FindFont(stem) != nullptr) {
    if (ext == "png") return Download{MakePng(), type};
    if (ext == "ttf") return Download{fmt::format("tarnwell sandbox font {}\n", stem), type};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The state file.

namespace {

// Load reads these three keys back in job_of. The start is an absolute time, so a job goes on
// ageing while the sandbox is not running: one of 3 s is done when the sandbox returns a minute
// later.
bj::object JobToJson(std::int64_t start_ms, std::int64_t duration_ms, const std::string& failure) {
  return bj::object{{"start_ms", start_ms}, {"duration_ms", duration_ms}, {"failure", failure}};
}

}  // namespace

// Expects mutex_ to be held. The keys have to match those in Load: one that is renamed here alone
// is silently read back as a default value. The maps are written as arrays whose entries carry
// their own id, from which Load rebuilds the map keys.
bj::value Platform::StateJson() const {
  bj::object state;
  state["version"] = kStateVersion;
  state["seq"] = seq_;
  state["credits"] = credits_;
  state["video_seconds_total"] = video_seconds_total_;
  bj::array spends, tokens, files, voices, persons, tasks, videos;
  for (const auto& spend : spends_) {
    spends.push_back(bj::object{{"time_ms", spend.time_ms}, {"beans", spend.beans}});
  }
  for (const auto& [token, lapse_ms] : tokens_) {
    tokens.push_back(bj::object{{"token", token}, {"lapse_ms", lapse_ms}});
  }
  for (const auto& [id, f] : files_) {
    // The content is encoded as base64 because uploaded bytes need not be valid text, which a JSON
    // string requires.
    files.push_back(bj::object{{"id", f.id},
                               {"service", f.service},
                               {"name", f.name},
                               {"signature", f.signature},
                               {"uploaded", f.uploaded},
                               {"bytes_base64", EncodeBase64(f.bytes)},
                               {"create_ms", f.create_ms},
                               {"seq", f.seq}});
  }
  for (const auto& [id, v] : voices_) {
    voices.push_back(
        bj::object{{"id", v.id},
                   {"name", v.name},
                   {"model_type", v.model_type},
                   {"source_url", v.source_url},
                   {"preview_text", v.preview_text},
                   {"callback", v.callback},
                   {"job", JobToJson(v.job.start_ms, v.job.duration_ms, v.job.failure)},
                   {"create_ms", v.create_ms},
                   {"seq", v.seq}});
  }
  for (const auto& [id, p] : persons_) {
    persons.push_back(
        bj::object{{"id", p.id},
                   {"name", p.name},
                   {"material_video", p.material_video},
                   {"train_type", p.train_type},
                   {"callback", p.callback},
                   {"voice_id", p.voice_id},
                   {"job", JobToJson(p.job.start_ms, p.job.duration_ms, p.job.failure)},
                   {"create_ms", p.create_ms},
                   {"seq", p.seq}});
  }
  for (const auto& [id, t] : audio_tasks_) {
    tasks.push_back(bj::object{{"id", t.id},
                               {"audio_man", t.audio_man},
                               {"speed", t.speed},
                               {"seconds", t.seconds},
                               {"texts", Strings(t.texts)},
                               {"job", JobToJson(t.job.start_ms, t.job.duration_ms, t.job.failure)},
                               {"create_ms", t.create_ms},
                               {"seq", t.seq}});
  }
  for (const auto& [id, v] : videos_) {
    videos.push_back(
        bj::object{{"id", v.id},
                   {"person_id", v.person_id},
                   {"audio_type", v.audio_type},
                   {"texts", Strings(v.texts)},
                   {"seconds", v.seconds},
                   {"cost", v.cost},
                   {"job", JobToJson(v.job.start_ms, v.job.duration_ms, v.job.failure)},
                   {"create_ms", v.create_ms},
                   {"seq", v.seq}});
  }
  state["spends"] = std::move(spends);
  state["tokens"] = std::move(tokens);
  state["files"] = std::move(files);
  state["voices"] = std::move(voices);
  state["persons"] = std::move(persons);
  state["audio_tasks"] = std::move(tasks);
  state["videos"] = std::move(videos);
  return state;
}

// Entry point for callers that do not hold mutex_. Code that already holds it goes through Changed
// or SaveLocked.
Result<void> Platform::Save() const {
  const std::lock_guard lock(mutex_);
  return SaveLocked();
}

Result<void> Platform::SaveLocked() const {
  // Without a state file there is nothing to write, which counts as success.
  if (options_.state_file.empty()) return {};
  // The new state goes to a file beside the old one, which is then replaced by renaming. If
  // writing fails or the process stops midway, the previous state file is still complete. Being in
  // the same directory keeps both on one file system, which rename needs.
  const std::string temporary = options_.state_file + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << json::Write(StateJson()) << '\n';
    // Closed before the test because buffered data may not reach the file until then; a full disk
    // could otherwise go unnoticed.
    out.close();
    if (!out) return Fail(fmt::format("cannot write the state file {}", temporary));
  }
  std::error_code ec;
  std::filesystem::rename(temporary, options_.state_file, ec);
  if (ec) {
    return Fail(
        fmt::format("cannot replace the state file {}: {}", options_.state_file, ec.message()));
  }
  return {};
}

// To be called with mutex_ held, after the change is complete. A failed save is logged and does
// not fail the request; the state in memory stays ahead of the file until a later save succeeds.
// Each call writes the entire state with the file contents, so call it once per request and not
// once per field.
void Platform::Changed() const {
  if (auto saved = SaveLocked(); !saved)
    Logger().Log("sandbox: state not saved", {{"error", saved.error().text}});
}

// `entries` is a reference taken before the lock, but the map itself is first read after it.
// `noun` is used in the message alone. Deleting the same id twice gives "does not exist" the
// second time.
template <class Map>
Reply Platform::DeleteById(const Args& args, Map& entries, std::string_view noun) {
  auto id = args.RequiredString("id");
  if (!id) return Bad(id.error());
  const std::lock_guard lock(mutex_);
  const auto it = entries.find(*id);
  if (it == entries.end()) {
    return ErrorReply(kCodeNotFound, fmt::format("{} \"{}\" does not exist", noun, *id));
  }
  entries.erase(it);
  Changed();
  return Ok("");
}

// `show` runs under the lock, as it reads the entry and base_url_. It must not call a method that
// locks mutex_ itself.
template <class Map, class Show>
Reply Platform::ShowById(const Args& args, const Map& entries, std::string_view noun,
                         Show show) const {
  auto id = args.RequiredString("id");
  if (!id) return Bad(id.error());
  const std::lock_guard lock(mutex_);
  const auto it = entries.find(*id);
  if (it == entries.end()) {
    return ErrorReply(kCodeNotFound, fmt::format("{} \"{}\" does not exist", noun, *id));
  }
  return Ok(show(it->second));
}

// Fills the state from the file and is meant to run once on a fresh object. A second call would
// append the spends again and so count them twice, while entries in the maps would be overwritten.
Result<void> Platform::Load() {
  if (options_.state_file.empty()) return {};
  std::error_code ec;
  // No file yet means a first start: the state stays empty and the balance stays as configured.
  if (!std::filesystem::exists(options_.state_file, ec)) return {};
  std::ifstream in(options_.state_file, std::ios::binary);
  if (!in) return Fail(fmt::format("cannot read the state file {}", options_.state_file));
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Reading and the checks of the document's shape come before the first assignment, so a file
  // that is not a JSON object leaves the state as it was.
  auto parsed = json::Parse(text);
  if (!parsed) {
    return Fail(
        fmt::format("the state file {} is not JSON: {}", options_.state_file, parsed.error().text));
  }
  if (!parsed->is_object()) {
    return Fail(fmt::format("the state file {} does not hold an object", options_.state_file));
  }
  const bj::object& state = parsed->get_object();
  const auto job_of = [](const bj::object& o) {
    Job job;
    if (const auto* j = o.if_contains("job"); j != nullptr && j->is_object()) {
      job.start_ms = GetInt(j->get_object(), "start_ms");
      job.duration_ms = GetInt(j->get_object(), "duration_ms");
      job.failure = GetString(j->get_object(), "failure");
    }
    return job;
  };

  const std::lock_guard lock(mutex_);
  seq_ = GetInt(state, "seq");
  // Tests for the key itself, because a saved balance of 0 is a real value and must not be
  // replaced by the starting balance.
  credits_ = state.contains("credits") ? GetInt(state, "credits") : options_.credits;
  video_seconds_total_ = GetInt(state, "video_seconds_total");
  for (const auto* o : GetObjects(state, "spends")) {
    spends_.push_back({GetInt(*o, "time_ms"), GetInt(*o, "beans")});
  }
  for (const auto* o : GetObjects(state, "tokens")) {
    // Lapsed tokens are loaded as well; CheckToken refuses them by their time, and the next
    // sign-in removes them.
    tokens_[GetString(*o, "token")] = GetInt(*o, "lapse_ms");
  }
  for (const auto* o : GetObjects(state, "files")) {
    File f;
    f.id = GetString(*o, "id");
    f.service = GetString(*o, "service");
    f.name = GetString(*o, "name");
    f.signature = GetString(*o, "signature");
    f.uploaded = GetBool(*o, "uploaded");
    auto bytes = DecodeBase64(GetString(*o, "bytes_base64"));
    // Damaged base64 makes the load fail. Members of the wrong type, by contrast, just read as
    // defaults.
    if (!bytes)
      return Fail(fmt::format("the state file holds bad file bytes: {}", bytes.error().text));
    f.bytes = std::move(*bytes);
    f.create_ms = GetInt(*o, "create_ms");
    f.seq = GetInt(*o, "seq");
    // operator[] copies the id as the key before the assignment moves the entry, so f.id is still
    // intact when it is read. If an id occurs twice in the file, the later entry wins.
    files_[f.id] = std::move(f);
  }
  for (const auto* o : GetObjects(state, "voices")) {
    // The values are matched to the members by position, here and for the persons, tasks and
    // videos below. Their order must follow the declaration of the type; two swapped strings would
    // still compile.
    Voice v{GetString(*o, "id"),
            GetString(*o, "name"),
            GetString(*o, "model_type"),
            GetString(*o, "source_url"),
            GetString(*o, "preview_text"),
            GetString(*o, "callback"),
            job_of(*o),
            GetInt(*o, "create_ms"),
            GetInt(*o, "seq")};
    voices_[v.id] = std::move(v);
  }
  for (const auto* o : GetObjects(state, "persons")) {
    Person p{GetString(*o, "id"),
             GetString(*o, "name"),
             GetString(*o, "material_video"),
             GetString(*o, "train_type"),
             GetString(*o, "callback"),
             GetString(*o, "voice_id"),
             job_of(*o),
             GetInt(*o, "create_ms"),
             GetInt(*o, "seq")};
    persons_[p.id] = std::move(p);
  }
  for (const auto* o : GetObjects(state, "audio_tasks")) {
    AudioTask t{GetString(*o, "id"),      GetString(*o, "audio_man"), GetDouble(*o, "speed"),
                GetDouble(*o, "seconds"), GetStrings(*o, "texts"),    job_of(*o),
                GetInt(*o, "create_ms"),  GetInt(*o, "seq")};
    audio_tasks_[t.id] = std::move(t);
  }
  for (const auto* o : GetObjects(state, "videos")) {
    VideoJob v{GetString(*o, "id"),
               GetString(*o, "person_id"),
               GetString(*o, "audio_type"),
               GetStrings(*o, "texts"),
               GetInt(*o, "seconds"),
               GetInt(*o, "cost"),
               job_of(*o),
               GetInt(*o, "create_ms"),
               GetInt(*o, "seq")};
    videos_[v.id] = std::move(v);
  }
  return {};
}

}  // namespace tarnwell::sandbox
