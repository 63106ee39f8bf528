#include "tools/catalogue.h"

#include <cstdio>
#include <cstdlib>

#include "model/records.h"
#include "tools/handler.h"

namespace tarnwell::tools {
namespace {

// create_video's nested parameters.
constexpr std::string_view kPersonProperties = R"({
  "id": {"type": "string", "description": "数字人唯一标识", "required": ["id"]},
  "x": {"type": "number", "description": "数字人X坐标，推荐为0", "default": 0, "required": ["x"]},
  "y": {"type": "number", "description": "数字人Y坐标，推荐为480", "default": 480, "required": ["y"]},
  "width": {"type": "number", "description": "数字人宽度，推荐为1080", "default": 1080,
            "required": ["width"]},
  "height": {"type": "number", "description": "数字人高度，推荐为1920", "default": 1920,
             "required": ["height"]},
  "drive_mode": {"type": "string",
                 "description": "驱动模式。支持正常顺序驱动，和随机帧动作驱动random。默认正常顺序驱动",
                 "default": ""},
  "figure_type": {"type": "string", "description": "数字人类型。若使用公共数字人必需传该参数。",
                  "default": ""},
  "backway": {"type": "number", "description": "指定数字人驱动到素材末尾的播放顺序，1正放，2倒放",
              "default": 1},
  "is_rgba_mode": {"type": "boolean", "description": "是否驱动四通道webm视频", "default": false},
  "add_compliance_watermark": {"type": "boolean", "description": "是否添加水印", "default": false},
  "compliance_watermark_position": {"type": "number",
                                    "description": "水印添加位置，0左上，1右上，2左下，3右下",
                                    "default": 0}
})";

// The schema of create_video's "audio" object. Only the nested "tts" object has a list of required
// members; "tts" and "wav_url" themselves are both optional here, and "type" says which kind of
// audio is meant, with "tts" as the default. The compiler sees plain text, so a misplaced comma or
// brace still builds. A closing parenthesis directly followed by a double quote would end the raw
// string early, so no description may finish with an ASCII one.
constexpr std::string_view kAudioProperties = R"({
  "tts": {
    "type": "object",
    "description": "TTS配置",
    "properties": {
      "text": {"type": "array",
               "description": "TTS文本，字符串数组，所有内容放到一个字符串上面。使用标点符号分割就行，不用分多个字符串",
               "items": {"type": "string"}},
      "speed": {"type": "number", "description": "TTS语速", "default": 1, "minimum": 0.5,
                "maximum": 2},
      "audio_man": {"type": "string", "description": "音频人声标识"}
    },
    "required": ["text", "speed", "audio_man"]
  },
  "wav_url": {"type": "string", "description": "音频文件URL", "default": ""},
  "type": {"type": "string", "description": "音频类型，必填参数", "default": "tts",
           "enum": ["tts", "audio"]},
  "volume": {"type": "number", "description": "音频音量，必填参数", "default": 100, "minimum": 1,
             "maximum": 100},
  "language": {"type": "string", "description": "音频语言，默认为cn", "default": "cn"}
})";

// The default rectangle starts at 0, 0 and measures 1080 by 1920, the same as the defaults of
// screen_width and screen_height, so a background left at its defaults covers a default screen.
// Change the two sets together. "src_url" is the one member without a default.
constexpr std::string_view kBackgroundProperties = R"({
  "src_url": {"type": "string", "description": "背景图片URL"},
  "x": {"type": "number", "description": "背景X坐标", "default": 0},
  "y": {"type": "number", "description": "背景Y坐标", "default": 0},
  "width": {"type": "number", "description": "背景宽度", "default": 1080},
  "height": {"type": "number", "description": "背景高度", "default": 1920}
})";

// The default box fits the default 1080 by 1920 screen: it runs from x 31 to 31 + 1000 = 1031 and
// from y 1521 to 1521 + 200 = 1721. "show" defaults to false, so a client that wants subtitles has
// to ask for them. "font_id" has no default; the font_List tool is the one that lists fonts.
constexpr std::string_view kSubtitleProperties = R"({
  "x": {"type": "number", "description": "字幕X坐标", "default": 31},
  "y": {"type": "number", "description": "字幕Y坐标", "default": 1521},
  "show": {"type": "boolean", "description": "是否显示字幕", "default": false},
  "width": {"type": "number", "description": "字幕宽度", "default": 1000},
  "height": {"type": "number", "description": "字幕高度", "default": 200},
  "font_size": {"type": "number", "description": "字幕字体大小", "default": 64},
  "color": {"type": "string", "description": "字幕颜色", "default": "#000000"},
  "font_id": {"type": "string", "description": "字幕字体ID"},
  "stroke_color": {"type": "string", "description": "字幕描边颜色", "default": "#FFFFFF"},
  "stroke_width": {"type": "number", "description": "字幕描边宽度", "default": 7}
})";

// One row per tool, with `name` exactly as the client sees it, down to the capital in font_List.
// Designated initialisers must follow the order in which the struct declares its members. `effect`
// is stated by hand because the HTTP method does not reveal it: video_list is a POST that reads,
// while create_upload_url is a GET marked kCreate. A row that sets `forced` names request members
// the client does not decide. The `reply` pointers refer to records in model, which must live as
// long as the table.
std::vector<Tool> Rows() {
  return {
      // Account and utilities.
      {.name = "get_user_info",
       .title = "Account profile and quotas",
       .effect = Effect::kRead,
       .definition = {WithDescription("获取用户信息")},
       .call = Forwarding{.endpoint = {"GET", "/open/v1/user_info"},
                          .reply = &model::kGetUserInfoData,
                          .pass_arguments = false}},
      {.name = "get_user_duration",
       .title = "Credit balance (Tarnwell豆)",
       .effect = Effect::kRead,
       .definition = {WithDescription("获取用户Tarnwell豆信息")},
       .call = Forwarding{.endpoint = {"GET", "/open/v1/user_duration"},
                          .reply = &model::kGetUserDurationData,
                          .pass_arguments = false}},
      // The declared parameters are advice only: the token shown is always the configured
      // application's.
      {.name = "get_access_token",
       .title = "Current access token",
       .effect = Effect::kRead,
       .definition = {WithDescription("获取 access_token"),
                      WithString("app_id", {Required(), Description("app_id")}),
                      WithString("secret_key", {Required(), Description("secret_key")})},
       .call = ShowAccessToken(),
       .answer = {.record = &model::kGetAccessTokenData}},
      {.name = "font_List",
       .title = "Subtitle fonts",
       .effect = Effect::kRead,
       .definition = {WithDescription("获取可用字体列表")},
       .call = Forwarding{.endpoint = {"GET", "/open/v1/font_list"},
                          .reply = &model::kFontList,
                          .pass_arguments = false}},

      // Video synthesis.
      {.name = "video",
       .title = "Video status and result",
       .effect = Effect::kRead,
       .definition = {WithDescription("获取合成视频详情"),
                      WithString("id", {Required(), Description("视频唯一标识")})},
       .call = Forwarding{.endpoint = {"GET", "/open/v1/video"}, .reply = &model::kVideoData}},
      {.name = "video_list",
       .title = "List videos",
       .effect = Effect::kRead,
       .definition = {WithDescription("获取合成视频列表"),
                      WithNumber("page", {DefaultNumber(1), Description("页码")}),
                      WithNumber("page_size", {DefaultNumber(10), Description("每页数量")})},
       .call = Forwarding{.endpoint = {"POST", "/open/v1/video_list"},
                          .reply = &model::kVideoListData}},
      // Every video carries the compliance watermark at position 0; members of the same names
      // inside "person" are left as the client sent them.
      {.name = "create_video",
       .title = "Render a presenter video",
       .effect = Effect::kSpend,
       .definition =
           {WithDescription("创建合成视频任务"),
            WithObject("person",
                       {Required(), Description("数字人配置"), Properties(kPersonProperties)}),
            WithObject("audio",
                       {Required(), Description("音频配置"), Properties(kAudioProperties)}),
            WithString("bg_color",
                       {DefaultString("#EDEDED"), Description("背景颜色，例：#EDEDED")}),
            WithObject("bg", {Description("背景配置"), Properties(kBackgroundProperties)}),
            WithObject("subtitle_config",
                       {Description("字幕配置"), Properties(kSubtitleProperties)}),
            WithNumber("screen_width", {Required(), DefaultNumber(1080), Description("屏幕宽度")}),
            WithNumber("screen_height",
                       {Required(), DefaultNumber(1920), Description("屏幕高度")})},
       .call = Forwarding{.endpoint = {"POST", "/open/v1/create_video"},
                          .reply = &model::kText,
                          .forced = {{"add_compliance_watermark", true},
                                     {"compliance_watermark_position", 0}}}},
      {.name = "delete_video",
       .title = "Delete a video",
       .effect = Effect::kDelete,
       .definition = {WithDescription("删除合成视频"),
                      WithString("id", {Required(), Description("视频唯一标识")})},
       .call = Forwarding{.endpoint = {"POST", "/open/v1/delete_video"}, .reply = &model::kText}},

      // Speech synthesis. Every synthesis request carries the AIGC watermark flag, whatever the
      // client sent.
      {.name = "create_audio_task",
       .title = "Synthesise speech",
       .effect = Effect::kSpend,
       .definition =
           {WithDescription("创建合成音频任务"),
            WithString("audio_man", {Required(), Description("音频人声标识")}),
            WithNumber("speed", {Required(), DefaultNumber(1), Description("音频播放速度")}),
            WithNumber("pitch", {DefaultNumber(1), Description("音频音调")}),
            WithObject(
                "text",
                {Required(), Description("合成的文本内容"),
                 Properties(R"({"text":{"type":"string","description":"合成的文本内容"}})")}),
            WithNumber("volume", {DefaultNumber(100), Description("音频音量")}),
            WithNumber("font_size", {DefaultNumber(64), Description("字体大小")}),
            WithNumber("width", {DefaultNumber(1000), Description("字幕宽度")}),
            WithNumber("height", {DefaultNumber(90), Description("字幕高度")})},
       .call = Forwarding{.endpoint = {"POST", "/open/v1/create_audio_task"},
                          .reply = &model::kCreateAudioTaskData,
                          .forced = {{"aigc_watermark", true}}}},
      {.name = "get_audio_task_state",
       .title = "Speech task status and audio",
       .effect = Effect::kRead,
       .definition = {WithDescription("获取合成音频任务状态"),
                      WithString("task_id", {Required(), Description("音频合成任务的唯一标识")})},
       .call = Forwarding{.endpoint = {"POST", "/open/v1/audio_task_state"},
                          .reply = &model::kGetAudioTaskStateResp}},

      // Digital persons: public presenters, and custom presenters trained from a video.
      {.name = "list_common_dp",
       .title = "List public presenters",
       .effect = Effect::kRead,
       .definition = {WithDescription("获取公共数字人列表"),
                      WithNumber("page", {DefaultNumber(1), Description("页码")}),
                      WithNumber("size", {DefaultNumber(10), Description("每页数量")})},
       .call = Forwarding{.endpoint = {"GET", "/open/v1/list_common_dp"},
                          .reply = &model::kListCommonDigitalPersonData}},
      {.name = "customised_person",
       .title = "Custom presenter status",
       .effect = Effect::kRead,
       .definition = {WithDescription("获取定制数字人"),
                      WithString("id", {Required(), Description("定制数字人的唯一标识")})},
       .call = Forwarding{.endpoint = {"GET", "/open/v1/customised_person"},
                          .reply = &model::kCustomisedPersonItemData}},
      {.name = "list_customised_person",
       .title = "List custom presenters",
       .effect = Effect::kRead,
       .definition = {WithDescription("获取定制数字人列表")},
       .call = Forwarding{.endpoint = {"POST", "/open/v1/list_customised_person"},
                          .reply = &model::kListCustomisedPersonData}},
      {.name = "create_customised_person",
       .title = "Train a custom presenter",
       .effect = Effect::kSpend,
       .definition = {WithDescription("创建定制数字人"),
                      WithString("name", {Required(), Description("定制数字人的名称")}),
                      WithString("material_video", {Required(), Description("素材视频的URL")}),
                      WithString(
                          "train_type",
                          {DefaultString("both"), Enum({"both", "figure"}),
                           Description("训练类型，both：同时生成声音和形象、figure：仅生成形象")}),
                      WithString("callback", {Description("回调地址")})},
       .call = Forwarding{.endpoint = {"POST", "/open/v1/create_customised_person"},
                          .reply = &model::kText}},
      {.name = "delete_customised_person",
       .title = "Delete a custom presenter",
       .effect = Effect::kDelete,
       .definition = {WithDescription("删除定制数字人"),
                      WithString("id", {Required(), Description("定制数字人的唯一标识")})},
       .call = Forwarding{.endpoint = {"POST", "/open/v1/delete_customised_person"},
                          .reply = &model::kText}},

      // Voices: public voices, and custom voices trained from an audio file. The custom list
      // pages with "page_size", the public list with "size".
      {.name = "list_common_audio",
       .title = "List public voices",
       .effect = Effect::kRead,
       .definition = {WithDescription("获取公共声音列表"),
                      WithNumber("page", {DefaultNumber(1), Description("页码")}),
                      WithNumber("size", {DefaultNumber(10), Description("每页数量")})},
       .call = Forwarding{.endpoint = {"GET", "/open/v1/list_common_audio"},
                          .reply = &model::kListCommonAudioManData}},
      {.name = "create_customised_audio",
       .title = "Train a custom voice",
       .effect = Effect::kSpend,
       .definition = {WithDescription("创建定制声音"),
                      WithString("name", {Required(), Description("定制声音的名称")}),
                      WithString("url", {Required(), Description("音频文件的URL")}),
                      WithString("model_type", {Description("模型类型")}),
                      WithString("text", {Description("声音预览文本内容")}),
                      WithString("callback", {Description("回调地址")})},
       .call = Forwarding{.endpoint = {"POST", "/open/v1/create_customised_audio"},
                          .reply = &model::kText}},
      {.name = "delete_customised_audio",
       .title = "Delete a custom voice",
       .effect = Effect::kDelete,
       .definition = {WithDescription("删除定制声音"),
                      WithString("id", {Required(), Description("定制声音的唯一标识")})},
       .call = Forwarding{.endpoint = {"POST", "/open/v1/delete_customised_audio"},
                          .reply = &model::kText}},
      {.name = "get_customised_audio",
       .title = "Custom voice status",
       .effect = Effect::kRead,
       .definition = {WithDescription("获取定制声音详情"),
                      WithString("id", {Required(), Description("定制声音的唯一标识")})},
       .call = Forwarding{.endpoint = {"GET", "/open/v1/customised_audio"},
                          .reply = &model::kCustomisedAudioManData}},
      {.name = "list_customised_audio",
       .title = "List custom voices",
       .effect = Effect::kRead,
       .definition = {WithDescription("获取定制声音列表"),
                      WithNumber("page", {DefaultNumber(1), Description("页码")}),
                      WithNumber("page_size", {DefaultNumber(10), Description("每页数量")})},
       .call = Forwarding{.endpoint = {"POST", "/open/v1/list_customised_audio"},
                          .reply = &model::kCustomisedAudioManListData}},

      // Files: pre-signed upload addresses, the list of uploads, deletion.
      {.name = "create_upload_url",
       .title = "Get an upload URL",
       .effect = Effect::kCreate,
       .definition = {WithDescription("获取OSS预签名URL"),
                      WithString("service", {Required(), Enum({"customised_person"}),
                                             Description("文件使用目的")}),
                      WithString("name", {Required(), Description("文件名")})},
       .call = Forwarding{.endpoint = {"GET", "/open/v1/common/create_upload_url"},
                          .reply = &model::kCreateUploadUrlData}},
      {.name = "file_list",
       .title = "List uploaded files",
       .effect = Effect::kRead,
       .definition = {WithDescription("获取文件列表"), WithString("id", {Description("文件id")}),
                      WithString("service", {Required(), Enum({"customised_person"}),
                                             Description("文件使用目的")}),
                      WithString("order", {Enum({"create_time_desc", "create_time_asc"}),
                                           Description("排序规则")}),
                      WithNumber("page", {DefaultNumber(1), Description("页码")}),
                      WithNumber("page_size", {DefaultNumber(10), Description("每页数量")})},
       .call = Forwarding{.endpoint = {"POST", "/open/v1/common/file_list"},
                          .reply = &model::kFileListData}},
      {.name = "delete_file",
       .title = "Delete an uploaded file",
       .effect = Effect::kDelete,
       .definition = {WithDescription("删除文件"),
                      WithString("id", {Required(), Description("文件id")})},
       .call =
           Forwarding{.endpoint = {"POST", "/open/v1/common/delete_file"}, .reply = &model::kText}},
  };
}

}  // namespace

// Every call returns the same vector, so references to rows, and pointers into them, stay valid
// while the program runs. Returning it as const matters for that: adding a row later could move
// the others and leave such references dangling.
const std::vector<Tool>& Catalogue() {
  // Built on the first call, not at load time, so a static initialiser in another file can use the
  // table without depending on the order in which files are initialised. The language makes this
  // first construction safe when several threads arrive together.
  static const std::vector<Tool> kTools = Rows();
  return kTools;
}

// Meant for names fixed in the code, not for names a client sends, since a miss ends the process.
// The match is exact: "font_List" is found and "font_list" is not. The result refers into the
// shared table, so the caller neither owns it nor needs to copy it.
const Forwarding& ForwardingOf(std::string_view name) {
  for (const Tool& tool : Catalogue()) {
    // A plain scan in table order is enough for a table this small. If two forwarded rows shared a
    // name, the earlier would win and the later would never be reached.
    if (tool.name != name) continue;
    // A matching name is not sufficient: get_access_token has a row, but its `call` is a handler,
    // so get_if gives null. The loop then runs on through the remaining rows and ends at the abort
    // below, the same as for an unknown name.
    if (const auto* forwarding = std::get_if<Forwarding>(&tool.call)) return *forwarding;
  }
  // A string_view need not end in a zero byte, so the length goes in as the precision, which
  // printf expects as an int. The message goes to standard error because standard output carries
  // the protocol messages while the server runs.
  std::fprintf(stderr, "no forwarded tool %.*s in the catalogue\n", static_cast<int>(name.size()),
               name.data());
  // The return type is a reference, which leaves no value to stand for "not found". Stopping here
  // shows a misspelt name at its first use instead of letting a request go to the wrong endpoint.
  std::abort();
}

// Built anew from the row at each call. Only the name and the definition options go in, so the
// row's title and effect are not part of the result; a caller that wants them must read them from
// the row.
mcp::ToolDefinition Definition(const Tool& tool) { return NewTool(tool.name, tool.definition); }

// Gives the record that describes a tool's answer, whichever way the tool is run. For "video" that
// is kVideoData, taken from its Forwarding; for get_access_token it is kGetAccessTokenData, taken
// from the row's own `answer`.
Answer AnswerOf(const Tool& tool) {
  // The record the platform's reply is read with also describes the answer, so it is written once
  // per forwarded row. An `answer` set on such a row would be ignored here. The braces fill the
  // first member of Answer and leave any others at their defaults.
  if (const auto* forwarding = std::get_if<Forwarding>(&tool.call)) return {forwarding->reply};
  // Reached by rows with a handler of their own. These have no Forwarding to take a record from,
  // so the row must fill in `answer` itself, or the result is just its default value.
  return tool.answer;
}

Handler HandlerOf(const Tool& tool) {
  if (const auto* forwarding = std::get_if<Forwarding>(&tool.call)) {
    return Forward(*forwarding, IsReadOnly(tool.effect));
  }
  return std::get<Handler>(tool.call);
}

}  // namespace tarnwell::tools
