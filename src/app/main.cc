// tarnwell-api-mcp: an MCP server on stdio for the platform's Open API.
#include "platform/platform.h"
#include "server/bootstrap.h"
#include "server/command_line.h"

int main(int argc, char** argv) {
  const auto arguments = tarnwell::platform::Arguments(argc, argv);
  if (const auto status = tarnwell::server::AnswerCommandLine(arguments)) return *status;
  return tarnwell::server::StdioInit();
}
