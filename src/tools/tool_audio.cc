// Speech synthesis tools: start a text-to-speech task and read its state.
#include "tools/base.h"
#include "tools/definition.h"
#include "tools/handler.h"

namespace tarnwell::tools {

// The required list comes out as audio_man, speed, text. Speed also keeps its default of 1 in the
// schema, since Required and DefaultNumber write separate members. The text parameter is an object
// holding a string of the same name, so a client sends {"text": {"text": "..."}}.
const mcp::ToolDefinition CreateAudioTaskTool = NewTool(
    "create_audio_task",
    {WithDescription("创建合成音频任务"),
     WithString("audio_man", {Required(), Description("音频人声标识")}),
     WithNumber("speed", {Required(), DefaultNumber(1), Description("音频播放速度")}),
     WithNumber("pitch", {DefaultNumber(1), Description("音频音调")}),
     WithObject("text", {Required(), Description("合成的文本内容"),
                         Properties(R"({"text":{"type":"string","description":"合成的文本内容"}})")}),
     WithNumber("volume", {DefaultNumber(100), Description("音频音量")}),
     WithNumber("font_size", {DefaultNumber(64), Description("字体大小")}),
     WithNumber("width", {DefaultNumber(1000), Description("字幕宽度")}),
     WithNumber("height", {DefaultNumber(90), Description("字幕高度")})});
// Every synthesis request carries the AIGC watermark flag, whatever the client sent.
const mcp::ToolHandler CreateAudioTaskFunc =
    Forward(openapi::kCreateAudioTask, {.forced = {{"aigc_watermark", true}}});

// The single required task_id names the task to look up; the call does not wait for the task to
// finish.
const mcp::ToolDefinition GetAudioTaskStateTool = NewTool(
    "get_audio_task_state",
    {WithDescription("获取合成音频任务状态"),
     WithString("task_id", {Required(), Description("音频合成任务的唯一标识")})});
// Without forced entries, a call lacking arguments is still sent, not abandoned as the creation
// call above would be.
const mcp::ToolHandler GetAudioTaskStateFunc = Forward(openapi::kGetAudioTaskState);

}  // namespace tarnwell::tools
