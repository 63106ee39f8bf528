// Settings of one sandbox, shared by the platform model and its HTTP front.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tarnwell::sandbox {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr char kDefaultAppId[] = "sandbox-app";
inline constexpr char kDefaultAppSecret[] = "sandbox-secret";

struct Options {
  // 0 picks a free port. The sandbox listens on 127.0.0.1 only.
  int port = 0;
  // The one application the sandbox signs in.
  std::string app_id = kDefaultAppId;
  std::string app_secret = kDefaultAppSecret;
  // A token is refused this many seconds after it was issued.
  std::int64_t token_ttl_seconds = 7200;
  // Added to the "expire_in" the token reply shows (not to the real lapse). A client that keeps
  // a token until "expire_in" plus 300 seconds refreshes exactly when the token lapses with a
  // skew of -300.
  std::int64_t expire_in_skew_seconds = 0;
  // How long speech tasks, trainings and video renders take.
  double job_seconds = 3;
  // Starting balance of Tarnwell豆; a video costs one per second of its length.
  std::int64_t credits = 10000;
  // Upper bound for an uploaded file and for any request body.
  std::size_t max_upload_bytes = 16u << 20;
  // Encode every API reply with Brotli, whatever the request's Accept-Encoding says (the
  // platform does so); otherwise gzip when the request accepts it.
  bool brotli = false;
  // Load the state from this JSON file at start and write it after every change; empty keeps
  // the state in memory only.
  std::string state_file;
  // The time source; empty uses the system clock.
  Clock clock;
  // Worker threads that serve connections (each keep-alive connection holds one while open).
  std::size_t threads = 32;
};

}  // namespace tarnwell::sandbox
