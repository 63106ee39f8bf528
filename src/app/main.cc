// tarnwell-api-mcp: an MCP server on stdio for the platform's Open API.
#include "server/bootstrap.h"

int main() { return tarnwell::server::StdioInit(); }
