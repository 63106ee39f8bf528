// The sandbox's model of the platform: accounts, tokens, files, voices, digital persons, speech
// tasks and videos, and one operation per Open API endpoint that answers with the reply the
// platform would give. Thread-safe: every operation takes one lock.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/args.h"
#include "sandbox/options.h"
#include "util/result.h"

namespace tarnwell::sandbox {

// Envelope result codes.
inline constexpr int kCodeOk = 0;
inline constexpr int kCodeBadRequest = 40000;  // malformed body, missing or ill-typed argument
inline constexpr int kCodeBadCredentials = 40001;
inline constexpr int kCodeBadToken = 40100;  // missing, unknown or lapsed access_token
inline constexpr int kCodeInsufficientCredits = 40200;
inline constexpr int kCodeForbidden = 40300;  // upload signature does not match
inline constexpr int kCodeLimitReached = 40301;
inline constexpr int kCodeNotFound = 40400;  // unknown id, unknown path
inline constexpr int kCodeMethodNotAllowed = 40500;
inline constexpr int kCodeNotReady = 40900;  // a voice or person still training, or failed
inline constexpr int kCodePayloadTooLarge = 41300;
inline constexpr int kCodeInternal = 50000;

inline constexpr char kMsgSuccess[] = "success";
inline constexpr char kMsgTokenMissing[] =
    "access_token is missing: send it in the access_token header";
inline constexpr char kMsgTokenUnknown[] = "access_token is invalid";
inline constexpr char kMsgTokenExpired[] = "access_token has expired, request a new one";
inline constexpr char kMsgBadCredentials[] = "app_id or secret_key is incorrect";

// Status of a speech task, a training or a video render. A job is queued for its first tenth,
// then running with a progress of elapsed / duration; a job bound to fail fails half way.
inline constexpr int kJobQueued = 1;
inline constexpr int kJobRunning = 2;
inline constexpr int kJobDone = 3;
inline constexpr int kJobFailed = 4;

// The most custom digital persons an account holds.
inline constexpr int kCustomPersonLimit = 20;
// The longest text a speech task or a video takes, in characters.
inline constexpr std::size_t kMaxTextChars = 5000;

// One reply: the envelope members and the HTTP status it goes out with.
struct Reply {
  int http_status = 200;
  std::int64_t code = kCodeOk;
  std::string msg = kMsgSuccess;
  boost::json::value data;
};
[[nodiscard]] Reply Ok(boost::json::value data);
[[nodiscard]] Reply ErrorReply(std::int64_t code, std::string msg, int http_status = 200);

// Bytes behind a result URL.
struct Download {
  std::string bytes;
  std::string content_type;
};

class Platform {
 public:
  explicit Platform(const Options& options);

  // Reads the state file when one is configured and exists. A file that cannot be read or
  // parsed is an error; the state is then left empty.
  [[nodiscard]] Result<void> Load();
  // Writes the state file (through a temporary file and a rename); no-op without one.
  [[nodiscard]] Result<void> Save() const;

  // The address result URLs start with, "http://127.0.0.1:PORT".
  void SetBaseUrl(std::string base_url);

  // The check every endpoint but the token request makes; nullopt when the token is accepted.
  [[nodiscard]] std::optional<Reply> CheckToken(std::string_view token) const;

  // One operation per endpoint, in the order of the tool families.
  [[nodiscard]] Reply AccessToken(const Args& args);
  [[nodiscard]] Reply UserInfo(const Args& args);
  [[nodiscard]] Reply UserDuration(const Args& args);
  [[nodiscard]] Reply FontList(const Args& args);
  [[nodiscard]] Reply CreateAudioTask(const Args& args);
  [[nodiscard]] Reply AudioTaskState(const Args& args);
  [[nodiscard]] Reply ListCommonAudio(const Args& args);
  [[nodiscard]] Reply CreateCustomisedAudio(const Args& args);
  [[nodiscard]] Reply DeleteCustomisedAudio(const Args& args);
  [[nodiscard]] Reply CustomisedAudio(const Args& args);
  [[nodiscard]] Reply ListCustomisedAudio(const Args& args);
  [[nodiscard]] Reply ListCommonPersons(const Args& args);
  [[nodiscard]] Reply CreateCustomisedPerson(const Args& args);
  [[nodiscard]] Reply DeleteCustomisedPerson(const Args& args);
  [[nodiscard]] Reply CustomisedPerson(const Args& args);
  [[nodiscard]] Reply ListCustomisedPerson(const Args& args);
  [[nodiscard]] Reply CreateVideo(const Args& args);
  [[nodiscard]] Reply DeleteVideo(const Args& args);
  [[nodiscard]] Reply Video(const Args& args);
  [[nodiscard]] Reply VideoList(const Args& args);
  [[nodiscard]] Reply CreateUploadUrl(const Args& args);
  [[nodiscard]] Reply FileList(const Args& args);
  [[nodiscard]] Reply DeleteFile(const Args& args);

  // PUT of an upload's bytes to its sign_url ("/upload/FILE_ID?signature=...").
  [[nodiscard]] Reply Upload(std::string_view file_id, std::string_view signature,
                             std::string bytes);
  // The bytes behind a result URL path ("/files/..." or "/media/..."); nullopt when there are
  // none (unknown, deleted or not finished yet).
  [[nodiscard]] std::optional<Download> Fetch(std::string_view path) const;

  [[nodiscard]] std::int64_t tokens_issued() const;
  // Forgets every token issued so far, as the platform does when it restarts or revokes them:
  // each is refused from now on as unknown.
  void ForgetTokens();

 private:
  struct Job {
    std::int64_t start_ms = 0;
    std::int64_t duration_ms = 0;
    std::string failure;  // not empty: the job fails with this reason
  };
  struct JobState {
    int status = kJobQueued;
    int progress = 0;
  };
  struct File {
    std::string id, service, name, signature, bytes;
    bool uploaded = false;
    std::int64_t create_ms = 0, seq = 0;
  };
  struct Voice {
    std::string id, name, model_type, source_url, preview_text, callback;
    Job job;
    std::int64_t create_ms = 0, seq = 0;
  };
  struct Person {
    std::string id, name, material_video, train_type, callback, voice_id;
    Job job;
    std::int64_t create_ms = 0, seq = 0;
  };
  struct AudioTask {
    std::string id, audio_man;
    double speed = 1, seconds = 0;
    std::vector<std::string> texts;
    Job job;
    std::int64_t create_ms = 0, seq = 0;
  };
  struct VideoJob {
    std::string id, person_id, audio_type;
    std::vector<std::string> texts;
    std::int64_t seconds = 0, cost = 0;
    Job job;
    std::int64_t create_ms = 0, seq = 0;
  };
  struct Spend {
    std::int64_t time_ms = 0, beans = 0;
  };

  [[nodiscard]] std::int64_t NowMs() const;
  [[nodiscard]] JobState StateOf(const Job& job) const;
  [[nodiscard]] Job NewJob(std::string failure = {}) const;
  [[nodiscard]] std::string NewId(std::string_view prefix);
  [[nodiscard]] std::string Url(std::string_view path) const;
  // Helpers that run under the lock.
  [[nodiscard]] Result<void> SaveLocked() const;
  // Writes the state file after a change; a failed write is logged, the reply stands.
  void Changed() const;
  // What every collection's delete and read share: "id" names the entry, and an unknown id is
  // refused with kCodeNotFound naming the `noun`. `show` turns the entry into its reply data.
  template <class Map>
  [[nodiscard]] Reply DeleteById(const Args& args, Map& entries, std::string_view noun);
  template <class Map, class Show>
  [[nodiscard]] Reply ShowById(const Args& args, const Map& entries, std::string_view noun,
                               Show show) const;
  [[nodiscard]] std::optional<Reply> CheckSourceUrl(std::string_view name, std::string_view url,
                                                    std::string* failure) const;
  [[nodiscard]] std::optional<Reply> CheckVoice(std::string_view name, std::string_view id) const;
  [[nodiscard]] boost::json::value VoiceJson(const Voice& voice) const;
  [[nodiscard]] boost::json::value PersonJson(const Person& person) const;
  [[nodiscard]] boost::json::value AudioTaskJson(const AudioTask& task) const;
  [[nodiscard]] boost::json::value VideoJson(const VideoJob& video) const;
  [[nodiscard]] boost::json::value FileJson(const File& file) const;
  [[nodiscard]] boost::json::value StateJson() const;

  Options options_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::string base_url_;
  mutable std::mt19937_64 random_;
  std::int64_t seq_ = 0;
  std::int64_t credits_ = 0;
  std::int64_t video_seconds_total_ = 0;
  std::int64_t tokens_issued_ = 0;
  std::vector<Spend> spends_;
  std::map<std::string, std::int64_t, std::less<>> tokens_;  // token to lapse time (ms)
  std::map<std::string, File, std::less<>> files_;
  std::map<std::string, Voice, std::less<>> voices_;
  std::map<std::string, Person, std::less<>> persons_;
  std::map<std::string, AudioTask, std::less<>> audio_tasks_;
  std::map<std::string, VideoJob, std::less<>> videos_;
};

// Splits texts into subtitle lines at sentence punctuation; empty pieces are dropped.
[[nodiscard]] std::vector<std::string> SplitSentences(const std::vector<std::string>& texts);
// The number of Unicode characters in UTF-8 text.
[[nodiscard]] std::size_t CountChars(std::string_view text);
// Percent-encodes everything but RFC 3986 unreserved characters.
[[nodiscard]] std::string PercentEncode(std::string_view text);

}  // namespace tarnwell::sandbox
