// Voice tools: public voices, and custom voices trained from an audio file.
#include "tools/base.h"
#include "tools/definition.h"
#include "tools/handler.h"

namespace tarnwell::tools {

// Neither paging parameter is required. The defaults 1 and 10 are only shown to the client: a call
// that omits them is forwarded without them.
const mcp::ToolDefinition ListCommonAudioTool =
    NewTool("list_common_audio", {WithDescription("获取公共声音列表"),
                                  WithNumber("page", {DefaultNumber(1), Description("页码")}),
                                  WithNumber("size", {DefaultNumber(10), Description("每页数量")})});
// With no forwarding options given, the client's argument map goes out unchanged.
const mcp::ToolHandler ListCommonAudioFunc = Forward(openapi::kListCommonAudioMan);

// The required list is name, then url. The other three parameters have no default in the schema,
// so a client learns only that they may be left out.
const mcp::ToolDefinition CreateCustomisedAudioManTool = NewTool(
    "create_customised_audio",
    {WithDescription("创建定制声音"),
     WithString("name", {Required(), Description("定制声音的名称")}),
     WithString("url", {Required(), Description("音频文件的URL")}),
     WithString("model_type", {Description("模型类型")}),
     WithString("text", {Description("声音预览文本内容")}),
     WithString("callback", {Description("回调地址")})});
// The url is forwarded as text; this handler does not fetch the audio file.
const mcp::ToolHandler CreateCustomisedAudioManFunc = Forward(openapi::kCreateCustomisedAudioMan);

// Takes the same required id as the detail tool below, so the tool name and the endpoint are what
// separate removal from reading.
const mcp::ToolDefinition DeleteCustomisedAudioManTool =
    NewTool("delete_customised_audio",
            {WithDescription("删除定制声音"),
             WithString("id", {Required(), Description("定制声音的唯一标识")})});
const mcp::ToolHandler DeleteCustomisedAudioManFunc = Forward(openapi::kDeleteCustomisedAudioMan);

// No WithAnnotations is given, so this read is listed with the same default annotations as the
// deletion above.
const mcp::ToolDefinition GetCustomisedAudioManTool =
    NewTool("get_customised_audio",
            {WithDescription("获取定制声音详情"),
             WithString("id", {Required(), Description("定制声音的唯一标识")})});
const mcp::ToolHandler GetCustomisedAudioManFunc = Forward(openapi::kGetCustomisedAudioMan);

// The custom list pages with "page_size", the public list with "size".
const mcp::ToolDefinition ListCustomisedAudioManTool = NewTool(
    "list_customised_audio", {WithDescription("获取定制声音列表"),
                              WithNumber("page", {DefaultNumber(1), Description("页码")}),
                              WithNumber("page_size", {DefaultNumber(10), Description("每页数量")})});
// Keys are not translated between the two lists: a "size" sent here is forwarded as "size".
const mcp::ToolHandler ListCustomisedAudioManFunc = Forward(openapi::kListCustomisedAudioMan);

}  // namespace tarnwell::tools
