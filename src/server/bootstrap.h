// Server assembly and serving: the whole life of the process after main.
#pragma once

namespace tarnwell::server {

inline constexpr const char* kServerName = "Tarnwell MCP Server";
inline constexpr const char* kServerVersion = "1.0.0";
inline constexpr const char* kBanner = "start tarnwell mcp server !";

// Loads the configuration, assembles the MCP server with its middlewares and tools, writes the
// banner on standard error and serves stdio until the input ends or the process is told to
// stop. Returns the process's exit status, which is 0 whenever serving ends.
int StdioInit();

}  // namespace tarnwell::server
