#include "daemon/core/loop_events.h"

#include "daemon/foundation/error_debug_form.h"
#include "daemon/foundation/log.h"

namespace velk::daemon::core {

namespace log = foundation::log;

std::string flag_text(bool value) { return value ? "true" : "false"; }

void log_sync_outcome(std::string_view message, const CloudSyncOutcome& outcome) {
  log::info(message, {{"device_id", outcome.device_id},
                      {"latest_health", outcome.latest_health},
                      {"queued_job_count", std::to_string(outcome.queued_job_count)},
                      {"queued_turn_count", std::to_string(outcome.queued_turn_count)},
                      {"pending_outbox_entries", std::to_string(outcome.pending_outbox_entries)},
                      {"used_device_credential", flag_text(outcome.used_device_credential)}});
}

void log_job_outcome(const CloudJobOutcome& outcome) {
  log::info("processed one queued velk Cloud remote job",
            {{"job_id", outcome.job_id},
             {"action_kind", outcome.action_kind},
             {"state", outcome.state},
             {"uploaded_support_bundle", flag_text(outcome.uploaded_support_bundle)},
             {"queued_for_retry", flag_text(outcome.queued_for_retry)}});
}

void log_turn_outcome(const CloudGatewayTurnOutcome& outcome) {
  log::info("processed one queued velk Cloud gateway turn",
            {{"turn_id", outcome.turn_id},
             {"session_id", outcome.session_id},
             {"state", outcome.state},
             {"streamed_chunks", std::to_string(outcome.streamed_chunks)},
             {"queued_for_retry", flag_text(outcome.queued_for_retry)}});
}

void log_warning_with_error(std::string_view message, const foundation::DaemonError& error) {
  log::warn(message, {{"error", foundation::debug_form(error)}});
}

}  // namespace velk::daemon::core
