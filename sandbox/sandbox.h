// A local stand-in for the platform's Open API: an HTTP server on 127.0.0.1 that signs in one
// application, serves every endpoint the tools call with the platform's envelope, keeps its
// state in memory (optionally in a JSON file) and has a fault switch and counters for tests.
//
// Paths it serves besides the Open API ("/open/v1/..."):
//   PUT    /upload/FILE_ID?signature=S   the sign_url of create_upload_url
//   GET    /files/FILE_ID/NAME            an uploaded file (full_path, file_path)
//   GET    /media/KIND/NAME               generated results: WAV audio, PNG pictures, MP4 stand-ins
//   GET    /sandbox/stats                 counters as JSON
//   GET    /sandbox/faults                the faults in force
//   POST   /sandbox/faults                set one fault: {"path": "/open/v1/...", ...}
//   DELETE /sandbox/faults[?path=P]       clear every fault, or the one for P
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "openapi/service.h"
#include "sandbox/faults.h"
#include "sandbox/options.h"
#include "util/result.h"

namespace tarnwell::sandbox {

// The path of the token request, as the server's token lifecycle sends it: the text of a string
// literal, so it ends in a NUL.
inline constexpr const char* kTokenPath = openapi::kTokenPath.data();

// Counters since start; debug paths under /sandbox/ are not counted.
struct Stats {
  std::int64_t token_requests = 0;  // requests to the token path, whatever their outcome
  std::int64_t tokens_issued = 0;   // of those, the ones that got a token
  std::int64_t connections = 0;     // TCP connections accepted
  std::int64_t requests = 0;        // all requests
  std::map<std::string, std::int64_t> requests_by_path;
};

// {"connections":..,"requests":{PATH:N},"requests_total":..,"token_requests":..,
//  "tokens_issued":..}
[[nodiscard]] std::string StatsToJson(const Stats& stats);

class Platform;

class Sandbox {
 public:
  explicit Sandbox(Options options = {});
  ~Sandbox();  // stops
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Loads the state file, binds 127.0.0.1 (port 0 picks a free one; a fixed port in use is an
  // error) and serves on a thread of its own; returns once the server accepts connections. A
  // sandbox starts once.
  [[nodiscard]] Result<void> Start();
  // Stops serving, joins the thread and writes the state file. Safe to call twice.
  void Stop();

  [[nodiscard]] int port() const;
  // "http://127.0.0.1:PORT"
  [[nodiscard]] std::string base_url() const;

  [[nodiscard]] Stats stats() const;
  void SetFault(std::string path, Fault fault);
  void ClearFaults();

  // The model behind the endpoints, for tests that look at it directly.
  [[nodiscard]] Platform& platform();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwell::sandbox
