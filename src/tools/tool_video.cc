// Video synthesis tools: create a presenter video, read one, page through them, delete one.
#include "tools/base.h"
#include "tools/definition.h"
#include "tools/handler.h"

namespace tarnwell::tools {
namespace {

// Schema text for the "person" object, inserted as it stands by Properties. The "required" arrays
// on id, x, y, width and height stay inside those properties: Parameter looks only at the outer
// schema's own "required", and only for the value true, so none of them reaches the tool's
// required list. The raw string ends at the first closing parenthesis followed by a double quote,
// so no description may end in an ASCII closing parenthesis.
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

// Schema text for the "audio" object, with one more level of nesting than the others. Here tts is
// itself an object, and its "required" array names its own members text, speed and audio_man. The
// text member is an array of strings, not a plain string as in the audio task tool. Ranges such as
// 0.5 to 2 for speed inform the client; the forwarding handler does not enforce them, so a speed
// of 3 would be sent on.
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

// The default width and height, 1080 by 1920, equal the defaults of screen_width and screen_height
// in CreateVideoTool. Changing one pair alone would leave the advertised defaults out of step.
constexpr std::string_view kBackgroundProperties = R"({
  "src_url": {"type": "string", "description": "背景图片URL"},
  "x": {"type": "number", "description": "背景X坐标", "default": 0},
  "y": {"type": "number", "description": "背景Y坐标", "default": 0},
  "width": {"type": "number", "description": "背景宽度", "default": 1080},
  "height": {"type": "number", "description": "背景高度", "default": 1920}
})";

// The defaults fit the default screen: 31 + 1000 = 1031 stays below the width of 1080, and 1521 +
// 200 = 1721 below the height of 1920. Subtitles are advertised as off, since show defaults to
// false, so a client that wants them has to set it.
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

}  // namespace

// The nested texts are parsed while this object is initialised, before any call is served, so
// malformed JSON in one of them aborts the process at start. The top-level required list becomes
// person, audio, screen_width, screen_height, in that order. Both screen sizes are required and
// also carry a default, which the client has to send itself because nothing fills it in later.
const mcp::ToolDefinition CreateVideoTool = NewTool(
    "create_video",
    {WithDescription("创建合成视频任务"),
     WithObject("person", {Required(), Description("数字人配置"), Properties(kPersonProperties)}),
     WithObject("audio", {Required(), Description("音频配置"), Properties(kAudioProperties)}),
     WithString("bg_color", {DefaultString("#EDEDED"), Description("背景颜色，例：#EDEDED")}),
     WithObject("bg", {Description("背景配置"), Properties(kBackgroundProperties)}),
     WithObject("subtitle_config", {Description("字幕配置"), Properties(kSubtitleProperties)}),
     WithNumber("screen_width", {Required(), DefaultNumber(1080), Description("屏幕宽度")}),
     WithNumber("screen_height", {Required(), DefaultNumber(1920), Description("屏幕高度")})});
// Every video carries the compliance watermark at position 0; members of the same names inside
// "person" are left as the client sent them.
const mcp::ToolHandler CreateVideoFunc =
    Forward(openapi::kCreateVideo, {.forced = {{"add_compliance_watermark", true},
                                               {"compliance_watermark_position", 0}}});

// Needs just the video's id, and goes to its own endpoint rather than being a mode of the read
// tool below.
const mcp::ToolDefinition DeleteVideoTool = NewTool(
    "delete_video", {WithDescription("删除合成视频"), WithString("id", {Required(), Description("视频唯一标识")})});
const mcp::ToolHandler DeleteVideoFunc = Forward(openapi::kDeleteVideo);

// Published under the bare name "video", with the same id parameter as the deletion. It keeps the
// default annotations, so these do not tell a client that one tool reads and the other removes.
const mcp::ToolDefinition VideoTool = NewTool(
    "video", {WithDescription("获取合成视频详情"), WithString("id", {Required(), Description("视频唯一标识")})});
const mcp::ToolHandler VideoFunc = Forward(openapi::kGetVideo);

// Pages with "page_size", like the custom voice list and the file list, whereas the public lists
// use "size".
const mcp::ToolDefinition VideoListTool =
    NewTool("video_list", {WithDescription("获取合成视频列表"),
                           WithNumber("page", {DefaultNumber(1), Description("页码")}),
                           WithNumber("page_size", {DefaultNumber(10), Description("每页数量")})});
// Both paging parameters are optional and no entries are forced, so a call without arguments is
// sent with no argument map.
const mcp::ToolHandler VideoListFunc = Forward(openapi::kVideoList);

}  // namespace tarnwell::tools
