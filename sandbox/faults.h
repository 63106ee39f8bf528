// The fault switch: per request path, what to do to the next replies so that a client's handling
// of a misbehaving platform can be tested.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tarnwell::sandbox {

// The path a fault set under applies to every path the table has no fault of its own for
// (debug paths under /sandbox/ are never faulted).
inline constexpr std::string_view kAnyPath = "*";

// One fault. Its JSON form (POST /sandbox/faults) uses the member names given here.
struct Fault {
  // "status": the HTTP status to answer with; 0 keeps the reply's own.
  int status = 0;
  // "body": a raw reply body sent instead of the platform's reply; the request is not handled.
  std::optional<std::string> body{};
  // "code" and "msg": an error envelope sent instead of the platform's reply; the request is not
  // handled. Ignored when "body" is given.
  std::optional<std::int64_t> code{};
  std::string msg{};
  // "content_type" of a "body"; "application/json; charset=utf-8" when empty.
  std::string content_type{};
  // "delay_ms": wait this long before answering.
  std::int64_t delay_ms = 0;
  // "encoding": how the body is really encoded, "gzip", "br" or "identity"; empty follows the
  // request's Accept-Encoding as usual.
  std::string encoding{};
  // "content_encoding": the Content-Encoding header to claim, whatever the body is ("BR",
  // "x-bogus", or "br" over a plain body); absent names the real encoding.
  std::optional<std::string> content_encoding{};
  // "truncate": send only the first half of the (encoded) body, as a complete HTTP message.
  bool truncate = false;
  // "hangup": announce the full Content-Length, send half of the body and close the connection.
  bool hangup = false;
  // "times": fault only the next N requests to the path, then remove itself; 0 means until
  // cleared.
  std::int64_t times = 0;
};

// The longest delay a fault may ask for.
inline constexpr std::int64_t kMaxFaultDelayMs = 120000;

// Reads {"path": "...", ...fault members...}. Unknown members and wrong types are errors.
[[nodiscard]] Result<std::pair<std::string, Fault>> ParseFault(const boost::json::value& value);
[[nodiscard]] boost::json::value FaultToJson(std::string_view path, const Fault& fault);

// Faults by path; safe for concurrent use.
class FaultTable {
 public:
  void Set(std::string path, Fault fault);
  void Clear();
  void Clear(std::string_view path);

  // The fault for one request to `path`, counting it against "times"; nullopt when none.
  [[nodiscard]] std::optional<Fault> Take(std::string_view path);

  [[nodiscard]] std::vector<std::pair<std::string, Fault>> List() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Fault, std::less<>> faults_;
};

}  // namespace tarnwell::sandbox
