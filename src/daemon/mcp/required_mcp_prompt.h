#pragma once
// The system prompt that every required managed MCP server's skill must carry: it tells the
// agent to act through the cloud's attested-context tools instead of writing files or code.

#include <optional>
#include <string>
#include <string_view>

namespace velk::daemon::mcp {

// One line, no surrounding white space, ASCII but for em dashes; seven sections in fixed order.
extern const std::string_view REQUIRED_MCP_SYSTEM_PROMPT;

// The trimmed addition when it already holds the required prompt; the required prompt alone for
// none or a blank addition; else the trimmed addition, two line feeds and the required prompt.
// Applying it twice gives what applying it once does.
std::string ensure_required_mcp_system_prompt(std::optional<std::string_view> addition);

}  // namespace velk::daemon::mcp
