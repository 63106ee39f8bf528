// What the sign-in routes see of an HTTP exchange, whatever server carries it.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tarnwell::hosted::oauth {

struct WebRequest {
  std::string method{};
  std::string path{};                            // without the query
  std::map<std::string, std::string> query{};    // decoded
  std::map<std::string, std::string> headers{};  // names in lower case
  std::string body{};
  std::string peer{};  // the client's address as text

  // A header's value; "" when absent.
  [[nodiscard]] std::string Header(std::string_view name) const;
};

struct WebResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};

  // The first value of a header, its name compared without regard to case; "" when absent.
  [[nodiscard]] std::string Header(std::string_view name) const;
};

// An OAuth error: its code as the RFCs name it ("invalid_request", "invalid_grant", ...) and a
// description for people, which never holds a secret.
struct Refusal {
  std::string error;
  std::string description;
};
template <class T>
using Outcome = std::expected<T, Refusal>;

// The parameters of an application/x-www-form-urlencoded body ("+" a blank, %XX a byte). A
// parameter given twice, a bad escape or a part without "=" fails: an OAuth request names each
// parameter once.
[[nodiscard]] Result<std::map<std::string, std::string>> ParseForm(std::string_view body);

// "a=1&b=2" with every byte but the unreserved ones percent-encoded.
[[nodiscard]] std::string FormEncode(
    const std::vector<std::pair<std::string_view, std::string_view>>& parameters);

}  // namespace tarnwell::hosted::oauth
