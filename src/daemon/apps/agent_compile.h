#pragma once
// The "compile-agent" job: an agent bundle of text and JSON files below the application root's
// "Agents" folder, named after the agent's slug.

#include <filesystem>
#include <string_view>

#include "daemon/apps/agent_compile_payload.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/reports/job_records.h"

namespace velk::daemon::apps {

foundation::Result<reports::CloudJobCompletion> compile_agent(const reports::CloudRemoteJob& job,
                                                              std::string_view device_name);

// Writes the bundle into `agent_dir` (the application root's "Agents" folder joined with one
// folder name): folders first, then every file in place. Files of an earlier compile that this
// one does not name stay. Nothing is written through a link.
foundation::Status materialize_agent_artifact(const std::filesystem::path& agent_dir,
                                              const CompileAgentJobPayload& payload,
                                              std::string_view compiled_at_iso);

}  // namespace velk::daemon::apps
