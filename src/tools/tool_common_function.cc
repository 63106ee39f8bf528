// Account and utility tools: profile and quotas, credits, the access token, fonts.
#include "tools/base.h"
#include "tools/definition.h"
#include "tools/handler.h"

namespace tarnwell::tools {

const mcp::ToolDefinition UserInfoTool = NewTool("get_user_info", {WithDescription("获取用户信息")});
const mcp::ToolHandler UserInfoFunc = Forward(openapi::kGetUserInfo, {.pass_arguments = false});

const mcp::ToolDefinition UserDurationTool =
    NewTool("get_user_duration", {WithDescription("获取用户Tarnwell豆信息")});
const mcp::ToolHandler UserDurationFunc =
    Forward(openapi::kGetUserDuration, {.pass_arguments = false});

const mcp::ToolDefinition FontListTool =
    NewTool("font_List", {WithDescription("获取可用字体列表")});
const mcp::ToolHandler FontListFunc = Forward(openapi::kGetFontList, {.pass_arguments = false});

// The declared parameters are advice only: the token shown is always the configured
// application's.
const mcp::ToolDefinition GetAccessTokenTool =
    NewTool("get_access_token", {WithDescription("获取 access_token"),
                                 WithString("app_id", {Required(), Description("app_id")}),
                                 WithString("secret_key", {Required(), Description("secret_key")})});
const mcp::ToolHandler GetAccessTokenFunc = ShowAccessToken();

}  // namespace tarnwell::tools
