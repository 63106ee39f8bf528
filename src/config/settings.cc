/*
 * Environment text becomes a typed value here: CurrentText picks the text, and a row's Read hands
 * it to the parser that the row names. Nothing is kept between reads, so a changed variable shows
 * at the next one. Bad text for a count, a limit or a time falls back to the row's default, while
 * a bad size is returned as an error.
 */
#include "config/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "platform/platform.h"

namespace tarnwell::config {
namespace {

// Unset and empty come out alike, as empty text. The copy supplies the terminating null that a
// string_view does not promise.
std::string Env(std::string_view name) {
  return platform::GetEnv(std::string(name).c_str()).value_or("");
}

}  // namespace

std::string CurrentText(const Setting& setting) {
  std::string text = Env(setting.name);
  if (text.empty() && !setting.also.empty()) text = Env(setting.also);
  if (text.empty()) text = setting.fallback;
  return text;
}

std::string Text(const Setting& /*setting*/, std::string text) { return text; }

bool IsExtended(const Setting& /*setting*/, std::string text) { return text == "extended"; }

bool IsTrue(const Setting& /*setting*/, std::string text) { return text == "true"; }

Result<std::uint64_t> Mebibytes(const Setting& setting, std::string text) {
  std::uint64_t mib = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, mib);
  // The stop test refuses trailing text such as "64MB"; from_chars itself refuses empty text, a
  // sign, a leading space and overflow.
  if (error != std::errc() || stop != end || mib < 1 || mib > kMaxMebibytes) {
    return Fail(std::string(setting.name) + " must be a whole number of MiB from 1 to " +
                std::to_string(kMaxMebibytes) + "; it is \"" + text + "\"");
  }
  return mib << 20;
}

long Seconds(const Setting& setting, std::string text) {
  // A longer limit is taken as 24 days, so that it stays in range in every unit it is
  // converted to.
  constexpr long kLongest = 24L * 24 * 3600;
  char* end = nullptr;
  const long seconds = std::strtol(text.c_str(), &end, 10);
  // Empty text gives 0 and is caught by the second test; an overflowing number comes back as the
  // largest long and is capped below.
  if (*end != '\0' || seconds <= 0) {
    // If the default itself is bad, 0 ends the recursion.
    return text == setting.fallback ? 0 : Seconds(setting, std::string(setting.fallback));
  }
  return std::min(seconds, kLongest);
}

namespace {

// A whole number from 1 to `most`; anything else reads as the row's default.
long BoundedCount(const Setting& setting, const std::string& text, long most) {
  long count = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  // Out of range is not clamped: 65 for TARNWELL_PARALLEL_CALLS reads as the default 8, not as 64.
  if (error != std::errc() || stop != end || count < 1 || count > most) {
    return text == setting.fallback ? 1
                                    : BoundedCount(setting, std::string(setting.fallback), most);
  }
  return count;
}

}  // namespace

long CallCount(const Setting& setting, std::string text) {
  return BoundedCount(setting, text, kMostParallelCalls);
}

long WorkerCount(const Setting& setting, std::string text) {
  return BoundedCount(setting, text, kMostWorkers);
}

long Limit(const Setting& setting, std::string text) {
  constexpr long kMostLimit = 1'000'000'000;
  long limit = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, limit);
  // Zero passes here, unlike in BoundedCount; -1 for TARNWELL_TENANT_CALLS reads as its default,
  // 256.
  if (error != std::errc() || stop != end || limit < 0 || limit > kMostLimit) {
    return text == setting.fallback ? 0 : Limit(setting, std::string(setting.fallback));
  }
  return limit;
}

std::vector<std::string> ProxyTexts() {
  std::vector<std::string> texts;
  for (const Setting* row : {&kHttpProxy, &kHttpsProxy}) {
    // Both spellings are taken, since CurrentText would stop at the first that is not empty. Unset
    // variables stay in the list as empty texts.
    texts.push_back(Env(row->name));
    texts.push_back(Env(row->also));
  }
  // libcurl's own variable for every scheme, which the transport never hands it.
  texts.push_back(Env("ALL_PROXY"));
  texts.push_back(Env("all_proxy"));
  return texts;
}

}  // namespace tarnwell::config
