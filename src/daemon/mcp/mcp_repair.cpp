#include "daemon/mcp/mcp_repair.h"

#include "common/json_record.h"
#include "common/redact.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_file_lock.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/mcp/managed_mcp_files.h"
#include "daemon/mcp/required_mcp_prompt.h"
#include "provisioner/provisioner_paths.h"

namespace velk::daemon::mcp {

namespace {

// The manifest on disk; none when it is absent or does not parse (`warn`: said as a warning).
foundation::Result<std::optional<OndrelManagedMcpConfigManifest>> readable_manifest(const ManagedMcpLayout& layout,
                                                                                     bool warn) {
  const auto text = VELK_TRY(read_managed_mcp_manifest_text(layout.manifest_path));
  if (!text) return std::nullopt;
  auto manifest = parse_managed_mcp_manifest(*text);
  if (!manifest) {
    if (warn) {
      foundation::log::warn(
          "Skipping managed MCP prompt repair because the on-disk manifest is malformed",
          {{"manifest_path", layout.manifest_path.string()},
           {"detail", common::redact_secret_like_text(foundation::truncate_text(manifest.error().detail(), 200))}});
    }
    return std::nullopt;
  }
  return std::move(*manifest);
}

struct RepairFolders {
  foundation::FileDescriptor prompts;
  foundation::FileDescriptor skills;
};

// Under the manifest's lock: the manifest read again (a refresh may have replaced the one read
// before the lock) and the files it names written into the folders opened before.
foundation::Result<ManagedMcpRepairOutcome> repair_locked(const ManagedMcpLayout& layout, const RepairFolders& folders) {
  ManagedMcpRepairOutcome outcome;
  const auto manifest = VELK_TRY(readable_manifest(layout, false));
  if (!manifest) return outcome;
  // Checked every time: a deleted or edited file comes back as it should be, one that is right is
  // not written again.
  for (const OndrelMcpServerFile& server : manifest->servers) {
    if (!server.required || !server.skill) continue;
    const OndrelMcpSkillRegistration& skill = *server.skill;
    if (!is_safe_manifest_skill_name(skill.name, layout.manifest_path)) continue;
    const auto prompt_path = layout.prompt_file(skill.name);
    VELK_TRY(write_private_file_at(folders.prompts.get(), prompt_path,
                                   ensure_required_mcp_system_prompt(skill.system_prompt_addition)));
    outcome.prompt_paths.push_back(foundation::path_text(prompt_path));
    const auto skill_path = layout.skill_file(skill.name);
    VELK_TRY(write_private_file_at(folders.skills.get(), skill_path, common::json::to_pretty(skill)));
    outcome.skill_paths.push_back(foundation::path_text(skill_path));
  }
  outcome.manifest_present = true;
  return outcome;
}

}  // namespace

foundation::Result<ManagedMcpRepairOutcome> repair_managed_mcp_prompt_and_skill(const std::filesystem::path& setup_root) {
  const ManagedMcpLayout layout =
      ManagedMcpLayout::from_paths(provisioner::ProvisionerPaths::from_setup_root(setup_root));
  // Read first without the lock, to learn whether there is anything to repair and to make and open
  // the folders (walks from "/") before the lock is taken.
  if (!VELK_TRY(readable_manifest(layout, true))) return ManagedMcpRepairOutcome{};
  RepairFolders folders;
  folders.prompts = VELK_TRY(open_private_folder(layout.prompts_dir));
  folders.skills = VELK_TRY(open_private_folder(layout.skills_dir));
  // The refresh job holds the lock while it replaces the configuration; the repair runs on the
  // tick, which does not wait for a job: it waits a moment at most, then leaves the repair to a
  // later sync.
  auto repaired = foundation::with_state_file_lock_within(layout.manifest_path, kMcpRepairLockWait,
                                                          [&] { return repair_locked(layout, folders); });
  if (repaired) return std::move(*repaired);
  foundation::log::info("Managed MCP prompt repair left for a later sync; the configuration is being replaced",
                        {{"manifest_path", layout.manifest_path.string()}});
  return ManagedMcpRepairOutcome{.prompt_paths = {}, .skill_paths = {}, .manifest_present = true, .left_for_later = true};
}

}  // namespace velk::daemon::mcp
