// tarnwell-api-mcp: an MCP server on stdio for the platform's Open API, or in the hosted mode
// (--http) on Streamable HTTP for many tenants.
#include <string>

#include "platform/platform.h"
#include "server/bootstrap.h"
#include "server/command_line.h"
#if defined(TARNWELL_HOSTED)
#include "hosted/hosted.h"
#endif

int main(int argc, char** argv) {
  const auto arguments = tarnwell::platform::Arguments(argc, argv);
  if (const auto status = tarnwell::server::AnswerCommandLine(arguments)) return *status;
  if (const auto hosted = tarnwell::server::AskedForHosted(arguments)) {
#if defined(TARNWELL_HOSTED)
    return tarnwell::hosted::HostedInit(*hosted);
#else
    (void)tarnwell::platform::WriteAll(tarnwell::platform::Stream::kError,
                                       std::string(tarnwell::server::kNoHostedMode) + "\n");
    return 2;
#endif
  }
  return tarnwell::server::StdioInit();
}
