/*
 * Renders the sign-in's HTML answers as strings and picks their language. Both page builders take
 * one table of texts by language, assemble the inner markup with the inserted values escaped, and
 * hand it to one function that adds the document frame, the inline style and the response headers.
 * That last step inserts the markup as it stands, so escaping has to happen before it. Nothing
 * here keeps state between calls: the output depends on the arguments and the constant tables
 * alone.
 */
#include "hosted/oauth/sign_in_page.h"

#include <array>
#include <cstdlib>

#include "hosted/oauth/crypto.h"
#include "util/base64.h"

namespace tarnwell::hosted::oauth {
namespace {

// Goes into the page unescaped and byte for byte, because the browser hashes exactly what stands
// between the style tags. Even a newline added around it in Page would make the browser ignore the
// style.
constexpr std::string_view kStyle =
    "body{margin:0;font:16px/1.5 system-ui,-apple-system,'Segoe UI','PingFang SC',"
    "'Microsoft YaHei',sans-serif;background:#f4f5f7;color:#1d1f23}"
    "main{box-sizing:border-box;max-width:28rem;margin:2rem auto;padding:1.5rem;background:#fff;"
    "border-radius:12px;box-shadow:0 1px 4px rgba(0,0,0,.12)}"
    "h1{font-size:1.35rem;margin:0 0 1rem}p{margin:.5rem 0}"
    ".who{background:#f0f4ff;border-radius:8px;padding:.75rem;word-break:break-all}"
    ".who small{display:block;color:#555}"
    "label{display:block;margin:1rem 0 .25rem;font-weight:600}"
    "input{box-sizing:border-box;width:100%;padding:.7rem;font:inherit;font-size:1rem;border:1px solid #aab;"
    "border-radius:8px}"
    "button{margin-top:1.25rem;width:100%;padding:.8rem;font:inherit;font-size:1rem;border:0;border-radius:8px;"
    "background:#2151d1;color:#fff}"
    ".notice{background:#fff1f0;border:1px solid #f3b3ad;border-radius:8px;padding:.6rem}"
    ".note{color:#555;font-size:.875rem;margin-top:1rem}"
    "@media (max-width:30rem){main{margin:0;border-radius:0;min-height:100vh}}";

struct Texts {
  std::string_view lang;
  std::string_view title;
  std::string_view asks;  // before the client's name
  std::string_view client_id;
  std::string_view returns_to;
  std::string_view app_id;
  std::string_view secret;
  std::string_view submit;
  std::string_view note;
  std::string_view cannot;  // title of a notice page
  // Indexed by the numeric value of Notice, so the order must follow that enum: kPlatformDown is 3
  // and reads the fourth entry. A new enumerator needs a larger array and an entry at the same
  // place in both tables; one left out at the end still compiles and shows an empty message.
  std::array<std::string_view, 10> notices;
};

// The first notice is empty because it stands for kNone, for which NoticeBlock returns before it
// looks here.
constexpr Texts kEnglish{
    .lang = "en",
    .title = "Sign in to tarnwell-api-mcp",
    .asks = "This application asks to use your Tarnwell account:",
    .client_id = "Client id",
    .returns_to = "Returns to",
    .app_id = "App id",
    .secret = "App secret",
    .submit = "Sign in and allow",
    .note =
        "Your app id and secret are checked with the platform and kept encrypted on this "
        "server, to make calls for you. Disconnecting the application deletes them.",
    .cannot = "The sign-in cannot go on",
    .notices = {"", "The platform did not accept this app id and secret.",
                "Enter both the app id and the secret.",
                "The platform could not be reached; try again shortly.",
                "This form has expired or belongs to another sign-in. Start the sign-in again "
                "from your application.",
                "The form was sent from another site.",
                "Too many attempts from your address. Wait a few minutes and try again.",
                "The application that asks is not known here.",
                "The application asked to return to an address it has not registered.",
                "The server cannot keep the sign-in now; try again shortly."}};

// The lang value goes out both as the html element's attribute and as Content-Language, so it has
// to be a valid language tag.
constexpr Texts kChinese{
    .lang = "zh-CN",
    .title = "登录 tarnwell-api-mcp",
    .asks = "以下应用请求使用你的 Tarnwell 账号：",
    .client_id = "客户端 ID",
    .returns_to = "登录后返回",
    .app_id = "App ID",
    .secret = "App Secret",
    .submit = "登录并授权",
    .note =
        "你的 App ID 和 Secret 会先经平台验证，然后加密保存在本服务器上，仅用于代你调用平台。"
        "断开该应用的连接即会删除它们。",
    .cannot = "无法继续登录",
    .notices = {"", "平台不接受这组 App ID 和 Secret。", "请填写 App ID 和 Secret。",
                "暂时无法连接平台，请稍后再试。",
                "此表单已过期或属于另一次登录，请从你的应用重新开始登录。", "表单来自其他网站。",
                "你的地址尝试次数过多，请几分钟后再试。", "发起请求的应用在此未知。",
                "该应用要求返回到一个未登记的地址。", "服务器暂时无法保存登录，请稍后再试。"}};

const Texts& TextsFor(Language language) {
  return language == Language::kChinese ? kChinese : kEnglish;
}

// The single quotes belong to the policy's syntax for a hash source. The digest is taken from
// kStyle itself, so a change of the style needs no second edit.
std::string StyleHash() { return "'sha256-" + EncodeBase64(Sha256(kStyle)) + "'"; }

// The title is escaped here but main is not, so callers pass the one as plain text and the other
// as finished markup. form_target lands in the policy header as given and has to be a bare origin,
// since a blank or semicolon would change what the policy says.
WebResponse Page(const Texts& texts, std::string_view title, const std::string& main, int status,
                 std::string_view form_target) {
  std::string form_action = "'self'";
  // Browsers may apply form-action to the redirect that answers the post as well, so 'self' alone
  // could stop the return to the client.
  if (!form_target.empty()) form_action += " " + std::string(form_target);
  WebResponse response;
  response.status = status;
  // default-src 'none' shuts out scripts, images and other loads, and the hash then admits the one
  // inline style. X-Frame-Options repeats frame-ancestors for browsers that lack it, and no-store
  // keeps the form's CSRF value and app id out of caches.
  response.headers = {{"Content-Type", "text/html; charset=utf-8"},
                      {"Content-Security-Policy", "default-src 'none'; style-src " + StyleHash() +
                                                      "; form-action " + form_action +
                                                      "; frame-ancestors 'none'; base-uri 'none'"},
                      {"X-Frame-Options", "DENY"},
                      {"X-Content-Type-Options", "nosniff"},
                      // Not no-referrer: under it a browser posts the form with "Origin:
                      // null", which the sign-in refuses as another site's. The redirect to the
                      // client carries no-referrer itself.
                      {"Referrer-Policy", "same-origin"},
                      {"Cache-Control", "no-store"},
                      {"Content-Language", std::string(texts.lang)}};
  response.body = "<!DOCTYPE html>\n<html lang=\"" + std::string(texts.lang) +
                  "\"><head><meta charset=\"utf-8\">"
                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                  "<title>" +
                  EscapeHtml(title) + "</title><style>" + std::string(kStyle) +
                  "</style></head><body><main>" + main + "</main></body></html>\n";
  return response;
}

std::string NoticeBlock(const Texts& texts, Notice notice) {
  // An empty string lets callers join the result without testing the notice first.
  if (notice == Notice::kNone) return {};
  return "<p class=\"notice\" role=\"alert\">" +
         EscapeHtml(texts.notices[static_cast<std::size_t>(notice)]) + "</p>";
}

}  // namespace

// Splits the header at commas and keeps the heaviest Chinese or English tag. For "fr, en;q=0.7,
// zh-CN;q=0.9" French is passed over, English sets 0.7, then Chinese replaces it with 0.9.
Language ChooseLanguage(std::string_view accept_language) {
  double best_weight = 0;
  Language best = Language::kEnglish;
  while (!accept_language.empty()) {
    const std::size_t comma = accept_language.find(',');
    std::string_view item = accept_language.substr(0, comma);
    // Without the npos case, npos + 1 would wrap to 0, the last item would be read again and the
    // loop would never end.
    accept_language =
        comma == std::string_view::npos ? std::string_view() : accept_language.substr(comma + 1);
    const std::size_t semicolon = item.find(';');
    std::string_view tag = item.substr(0, semicolon);
    while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
    double weight = 1;
    if (semicolon != std::string_view::npos) {
      const std::size_t q = item.find("q=", semicolon);
      if (q != std::string_view::npos) {
        // The copy gives strtod the terminating null a view lacks. Text that is no number yields
        // 0, which drops the item.
        const std::string number(item.substr(q + 2));
        weight = std::strtod(number.c_str(), nullptr);
      }
    }
    const auto lower = [](std::string_view text) {
      std::string out(text);
      // The cast matters because tolower is undefined for negative char values, which header bytes
      // above 127 can be.
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    };
    const std::string name = lower(tag);
    // The hyphen in the prefix keeps out longer primary tags that merely begin with the same two
    // letters.
    const bool chinese = name == "zh" || name.starts_with("zh-");
    const bool english = name == "en" || name.starts_with("en-");
    // The strict comparison lets the earlier of two equal weights win, and as best_weight starts
    // at 0, a tag with q=0 is never chosen.
    if ((chinese || english) && weight > best_weight) {
      best_weight = weight;
      best = chinese ? Language::kChinese : Language::kEnglish;
    }
  }
  return best;
}

// Escape a value once, where it enters the markup: a second pass would turn the ampersands of the
// first into visible text. Bytes of multibyte UTF-8 characters match no case, so the Chinese texts
// pass unchanged.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

WebResponse SignInPage(const SignInView& view, int status) {
  const Texts& texts = TextsFor(view.language);
  std::string main = "<h1>" + EscapeHtml(texts.title) + "</h1>" + NoticeBlock(texts, view.notice);
  main += "<p>" + EscapeHtml(texts.asks) + "</p><div class=\"who\"><strong>" +
          EscapeHtml(view.client_name) + "</strong><small>" + EscapeHtml(texts.client_id) + ": " +
          EscapeHtml(view.client_id) + "</small><small>" + EscapeHtml(texts.returns_to) + ": " +
          EscapeHtml(view.redirect_host) + "</small></div>";
  // The names csrf, app_id and app_secret are what the handler of the post has to read. After a
  // refusal the app id is filled in again, while the secret field always starts empty. Escaping
  // the action is undone by the browser, so its query parameters arrive intact.
  main += "<form method=\"post\" action=\"" + EscapeHtml(view.action) +
          "\"><input type=\"hidden\" name=\"csrf\" value=\"" + EscapeHtml(view.csrf) +
          "\"><label for=\"app_id\">" + EscapeHtml(texts.app_id) +
          "</label><input id=\"app_id\" name=\"app_id\" autocomplete=\"username\" required "
          "value=\"" +
          EscapeHtml(view.app_id) + "\"><label for=\"app_secret\">" + EscapeHtml(texts.secret) +
          "</label><input id=\"app_secret\" name=\"app_secret\" type=\"password\" "
          "autocomplete=\"current-password\" required><button type=\"submit\">" +
          EscapeHtml(texts.submit) + "</button></form><p class=\"note\">" + EscapeHtml(texts.note) +
          "</p>";
  return Page(texts, texts.title, main, status, view.redirect_origin);
}

// Passes no form target, so the policy stays at 'self'. The detail is shown as given, in whatever
// language it was written, below the translated notice.
WebResponse NoticePage(Language language, Notice notice, int status, std::string_view detail) {
  const Texts& texts = TextsFor(language);
  std::string main = "<h1>" + EscapeHtml(texts.cannot) + "</h1>" + NoticeBlock(texts, notice);
  if (!detail.empty()) main += "<p class=\"note\">" + EscapeHtml(detail) + "</p>";
  return Page(texts, texts.cannot, main, status, {});
}

}  // namespace tarnwell::hosted::oauth
