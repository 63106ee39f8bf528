// Digital person tools: public presenters, and custom presenters trained from a video.
#include "tools/base.h"
#include "tools/definition.h"
#include "tools/handler.h"

namespace tarnwell::tools {

// Pages with "size", and both parameters are optional; the defaults tell the client what to expect
// but are not added to the call.
const mcp::ToolDefinition ListCommonDigitalPersonTool =
    NewTool("list_common_dp", {WithDescription("获取公共数字人列表"),
                               WithNumber("page", {DefaultNumber(1), Description("页码")}),
                               WithNumber("size", {DefaultNumber(10), Description("每页数量")})});
const mcp::ToolHandler ListCommonDigitalPersonFunc = Forward(openapi::kListCommonDigitalPerson);

// The required list is name, then material_video. For train_type the enum and the default belong
// together: "both" must stay among the listed values if either is edited.
const mcp::ToolDefinition CreateCustomisedPersonTool = NewTool(
    "create_customised_person",
    {WithDescription("创建定制数字人"),
     WithString("name", {Required(), Description("定制数字人的名称")}),
     WithString("material_video", {Required(), Description("素材视频的URL")}),
     WithString("train_type",
                {DefaultString("both"), Enum({"both", "figure"}),
                 Description("训练类型，both：同时生成声音和形象、figure：仅生成形象")}),
     WithString("callback", {Description("回调地址")})});
// A train_type outside the enum is still forwarded, because the enum lives only in the schema
// shown to the client.
const mcp::ToolHandler CreateCustomisedPersonFunc = Forward(openapi::kCreateCustomisedPerson);

// The id is the only input, and it is forwarded without first checking that the presenter exists.
const mcp::ToolDefinition DeleteCustomisedPersonTool =
    NewTool("delete_customised_person",
            {WithDescription("删除定制数字人"),
             WithString("id", {Required(), Description("定制数字人的唯一标识")})});
const mcp::ToolHandler DeleteCustomisedPersonFunc = Forward(openapi::kDeleteCustomisedPerson);

// The client-facing name has no verb, unlike its neighbours; clients call the tool by this exact
// string.
const mcp::ToolDefinition GetCustomisedPersonTool =
    NewTool("customised_person",
            {WithDescription("获取定制数字人"),
             WithString("id", {Required(), Description("定制数字人的唯一标识")})});
const mcp::ToolHandler GetCustomisedPersonFunc = Forward(openapi::kGetCustomisedPerson);

// Declares no parameters, so the client sees no paging for this list.
const mcp::ToolDefinition ListCustomisedPersonTool =
    NewTool("list_customised_person", {WithDescription("获取定制数字人列表")});
// Arguments are still passed on if a client sends some, unlike the account tools that turn
// pass_arguments off.
const mcp::ToolHandler ListCustomisedPersonFunc = Forward(openapi::kListCustomisedPerson);

}  // namespace tarnwell::tools
