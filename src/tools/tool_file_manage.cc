// File tools: pre-signed upload addresses, the list of uploads, deletion.
#include "tools/base.h"
#include "tools/definition.h"
#include "tools/handler.h"

namespace tarnwell::tools {

// The service enum has a single value, which the client must still send: being required, it is not
// filled in when absent. The same enum is repeated in the list tool below, so a new value belongs
// in both.
const mcp::ToolDefinition CreateUploadUrlTool = NewTool(
    "create_upload_url",
    {WithDescription("获取OSS预签名URL"),
     WithString("service", {Required(), Enum({"customised_person"}), Description("文件使用目的")}),
     WithString("name", {Required(), Description("文件名")})});
const mcp::ToolHandler CreateUploadUrlFunc = Forward(openapi::kCreateUploadUrl);

// Only service is required. The order parameter has no default, so the schema does not tell the
// client which sorting applies when it is left out.
const mcp::ToolDefinition FileListTool = NewTool(
    "file_list",
    {WithDescription("获取文件列表"), WithString("id", {Description("文件id")}),
     WithString("service", {Required(), Enum({"customised_person"}), Description("文件使用目的")}),
     WithString("order",
                {Enum({"create_time_desc", "create_time_asc"}), Description("排序规则")}),
     WithNumber("page", {DefaultNumber(1), Description("页码")}),
     WithNumber("page_size", {DefaultNumber(10), Description("每页数量")})});
const mcp::ToolHandler FileListFunc = Forward(openapi::kGetFileList);

// The id is the sole parameter; unlike the two tools above, no service is declared here.
const mcp::ToolDefinition DeleteFileTool = NewTool(
    "delete_file", {WithDescription("删除文件"), WithString("id", {Required(), Description("文件id")})});
const mcp::ToolHandler DeleteFileFunc = Forward(openapi::kDeleteFile);

}  // namespace tarnwell::tools
