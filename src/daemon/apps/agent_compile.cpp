#include "daemon/apps/agent_compile.h"

namespace velk::daemon::apps {

foundation::Result<jobs::CloudJobCompletion> compile_agent(const jobs::CloudRemoteJob&, std::string_view) {
  return foundation::fail_message("compile-agent is not available yet");
}

foundation::Status materialize_agent_artifact(const std::filesystem::path&, const CompileAgentJobPayload&,
                                              std::string_view) {
  return foundation::fail_message("compile-agent is not available yet");
}

}  // namespace velk::daemon::apps
