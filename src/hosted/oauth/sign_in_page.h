// The sign-in page /authorize shows: who asks, the app id and secret fields, in English or
// Chinese. Self-contained (inline style under a hash in the policy, no script, no other
// resource) and laid out for a phone as well as a desktop.
#pragma once

#include <string>
#include <string_view>

#include "hosted/oauth/web.h"

namespace tarnwell::hosted::oauth {

enum class Language { kEnglish, kChinese };

// The language an Accept-Language header prefers among the two: the tag of highest weight
// ("zh", "zh-CN", "zh-Hans-TW" ... are Chinese); English when none of them is either.
[[nodiscard]] Language ChooseLanguage(std::string_view accept_language);

// What a page tells, besides the form.
enum class Notice {
  kNone,
  kWrongPair,      // the platform refused the app id and secret
  kMissingFields,  // one of them is empty
  kPlatformDown,   // the platform could not be asked
  kFormExpired,    // CSRF value missing, expired or another request's
  kCrossSite,      // Origin or Sec-Fetch-Site of another site
  kTooManyTries,   // the rate limit
  kUnknownClient,  // no such client, or its document could not be used
  kBadRedirect,    // the redirect URI is not one of the client's
  kUnavailable,    // the shared state does not answer
};

struct SignInView {
  Language language = Language::kEnglish;
  std::string client_name;
  std::string client_id;
  std::string redirect_host;
  // Where the form goes: "/authorize?..." with the request's parameters.
  std::string action;
  std::string csrf;
  std::string app_id;  // shown again after a refusal
  Notice notice = Notice::kNone;
  // The origin the form's answer redirects to, which the policy's form-action must allow.
  std::string redirect_origin;
};

// The page with its form.
[[nodiscard]] WebResponse SignInPage(const SignInView& view, int status = 200);

// A page that tells why no sign-in can go on here; `detail` (English, no secret) follows.
[[nodiscard]] WebResponse NoticePage(Language language, Notice notice, int status,
                                     std::string_view detail = {});

// Text with & < > " ' escaped for HTML.
[[nodiscard]] std::string EscapeHtml(std::string_view text);

}  // namespace tarnwell::hosted::oauth
