// The tool registry: the 23 tools the client is shown, each a definition and its handler.
#pragma once

#include <map>
#include <string>

#include "mcp/types.h"

namespace tarnwell::tools {

// One registry entry.
struct MapReflection {
  mcp::ToolDefinition tool;
  mcp::ToolHandler func;
};

// Registry key to entry. The key is used only inside the server; the client knows a tool by its
// definition's name, which differs from the key for four tools.
using ToolMap = std::map<std::string, MapReflection, std::less<>>;

// The registry of all 23 tools, copied out of the named definitions and handlers below.
[[nodiscard]] ToolMap BuildToolMap();

// Account and utilities.
extern const mcp::ToolDefinition GetAccessTokenTool, UserInfoTool, UserDurationTool, FontListTool;
extern const mcp::ToolHandler GetAccessTokenFunc, UserInfoFunc, UserDurationFunc, FontListFunc;

// Video synthesis.
extern const mcp::ToolDefinition VideoTool, VideoListTool, CreateVideoTool, DeleteVideoTool;
extern const mcp::ToolHandler VideoFunc, VideoListFunc, CreateVideoFunc, DeleteVideoFunc;

// Speech synthesis.
extern const mcp::ToolDefinition CreateAudioTaskTool, GetAudioTaskStateTool;
extern const mcp::ToolHandler CreateAudioTaskFunc, GetAudioTaskStateFunc;

// Digital persons.
extern const mcp::ToolDefinition ListCommonDigitalPersonTool, GetCustomisedPersonTool,
    ListCustomisedPersonTool, CreateCustomisedPersonTool, DeleteCustomisedPersonTool;
extern const mcp::ToolHandler ListCommonDigitalPersonFunc, GetCustomisedPersonFunc,
    ListCustomisedPersonFunc, CreateCustomisedPersonFunc, DeleteCustomisedPersonFunc;

// Custom voices.
extern const mcp::ToolDefinition ListCommonAudioTool, CreateCustomisedAudioManTool,
    DeleteCustomisedAudioManTool, GetCustomisedAudioManTool, ListCustomisedAudioManTool;
extern const mcp::ToolHandler ListCommonAudioFunc, CreateCustomisedAudioManFunc,
    DeleteCustomisedAudioManFunc, GetCustomisedAudioManFunc, ListCustomisedAudioManFunc;

// Files.
extern const mcp::ToolDefinition CreateUploadUrlTool, FileListTool, DeleteFileTool;
extern const mcp::ToolHandler CreateUploadUrlFunc, FileListFunc, DeleteFileFunc;

}  // namespace tarnwell::tools
