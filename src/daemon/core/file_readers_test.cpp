// Every reader of state, runtime and system files against what a hostile runtime or a broken disk
// can leave in a file's place: each returns promptly, with an error that names the file (or, for
// the machine's own files, with the reading absent), and leaves the thing where it was.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/bootstrap_state.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/outbox/outbox_file.h"
#include "daemon/cloud/registration_payload.h"
#include "daemon/foundation/system_root.h"
#include "daemon/health/health_history.h"
#include "daemon/health/network_checks.h"
#include "daemon/health/resource_readings.h"
#include "daemon/health/runtime_artifact.h"
#include "daemon/telemetry/telemetry_builder.h"
#include "daemon/providers/effective_state.h"
#include "daemon/providers/materialize.h"
#include "daemon/providers/runtime_discovery.h"
#include "daemon/updates/update_history.h"
#include "daemon/updates/update_paths.h"
#include "daemon/updates/update_status.h"
#include "provisioner/install_plan.h"
#include "provisioner/provisioner.h"
#include "provisioner/runtime_binary.h"
#include "testing/hostile_files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged_child.h"

namespace velk::daemon::core {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  bool failed = false;
  std::string text;  // the error; for a reading that succeeded, what was read ("" for nothing)
};

template <class R>
Outcome of(const R& result) {
  if (!result) return {true, result.error().to_string()};
  return {};
}

Outcome found_if(bool present, std::string what) { return {false, present ? std::move(what) : std::string()}; }

enum class Expect {
  ErrorNamingTheFile,
  NothingRead,  // the machine's own files: a reading that cannot be taken is simply absent
};

struct Reader {
  std::string name;
  fs::path file;  // below the fixture root; the system root is the fixture's "root"
  Expect expect = Expect::ErrorNamingTheFile;
  bool links_count_as_no_file = false;  // the runtime's ".env" is never read through a link
  // What is no file at all is moved aside as an unreadable one is (".corrupt" beside it), and the
  // read goes on without it; a file over the cap is still an error that leaves it.
  bool moves_aside_what_is_no_file = false;
  std::function<Outcome(const fs::path& dir)> read;
  std::function<void(const fs::path& dir)> prepare = [](const fs::path&) {};  // other files the read needs
};

const fs::path kSetup = "setup";
const fs::path kRuntimeData = "setup/runtime/ondrel/data";
const fs::path kNoCli = "no-such-ondrel";

providers::ProviderConfigSyncState one_provider() {
  providers::ProviderConfigSyncState state;
  state.providers = {{"open-ai", std::nullopt, {}, {{"api_key", "sk-1"}}, "gpt-x"}};
  return state;
}

std::vector<Reader> readers() {
  return {
      {.name = "bootstrap state", .file = "bootstrap-state.json",
       .read = [](const fs::path& d) { return of(common::load_state(d / "bootstrap-state.json")); }},
      {.name = "bridge state",
       .file = "runtime/cloud-bridge-state.json",
       .read =
           [](const fs::path& d) { return of(cloud::load_cloud_bridge_state(d / "runtime/cloud-bridge-state.json")); }},
      {.name = "outbox", .file = "runtime/cloud-outbox.json",
       .moves_aside_what_is_no_file = true,
       .read = [](const fs::path& d) { return of(outbox::load_cloud_outbox(d / "runtime/cloud-outbox.json")); }},
      {.name = "health history", .file = "runtime/health-history.json",
       .read = [](const fs::path& d) { return of(health::load_health_history(d / "runtime/health-history.json")); }},
      {.name = "provider state",
       .file = "runtime/provider-config-state.json",
       .read =
           [](const fs::path& d) {
             return of(providers::load_effective_provider_sync_state(d / kSetup, d / kNoCli, std::chrono::seconds(1)));
           }},
      {.name = "update status", .file = "runtime/update-status.json",
       .read = [](const fs::path& d) { return of(updates::load_update_status(d / "runtime/update-status.json")); }},
      // Beside the status, in its folder.
      {.name = "update history", .file = "runtime/update-history.json",
       .read =
           [](const fs::path& d) {
             return of(updates::load_update_history(updates::update_history_path(d / "runtime/update-status.json")));
           }},
      {.name = "install plan", .file = "setup/phase3/install-plan.json",
       .read = [](const fs::path& d) { return of(provisioner::load_install_plan(d / kSetup)); }},
      {.name = "provisioner checkpoints",
       .file = "setup/phase3/checkpoints.json",
       .read =
           [](const fs::path& d) {
             const provisioner::Provisioner p(provisioner::ProvisionerPaths::from_setup_root(d / kSetup));
             return of(p.checkpoint_statuses_for_draft_fingerprint(1));
           }},
      {.name = "runtime artifact",
       .file = "setup/runtime/ondrel/config/install-receipt.json",
       .read =
           [](const fs::path& d) {
             auto artifact = health::read_runtime_artifact(d / "setup/runtime/ondrel/config/install-receipt.json",
                                                           "install receipt");
             return Outcome{artifact.warning.has_value(), artifact.warning.value_or("")};
           }},
      {.name = "runtime config.yaml, read for the provider state",
       .file = kRuntimeData / "config.yaml",
       .read =
           [](const fs::path& d) { return of(providers::load_runtime_provider_sync_state(d / kSetup, d / kNoCli)); }},
      {.name = "runtime config.yaml, rewritten by a provider sync",
       .file = kRuntimeData / "config.yaml",
       .read =
           [](const fs::path& d) {
             return of(providers::materialize_provider_configuration(d / kSetup, one_provider()));
           }},
      {.name = "runtime .env, read for the provider state",
       .file = kRuntimeData / ".env",
       .links_count_as_no_file = true,
       .read = [](const fs::path& d) { return of(providers::load_runtime_provider_sync_state(d / kSetup, d / kNoCli)); },
       .prepare =
           [](const fs::path& d) {
             velk::testing::write_file(d / kRuntimeData / "config.yaml", "model:\n  provider: openai\n");
           }},
      {.name = "runtime .env, rewritten by a provider sync",
       .file = kRuntimeData / ".env",
       .links_count_as_no_file = true,
       .read =
           [](const fs::path& d) {
             return of(providers::materialize_provider_configuration(d / kSetup, one_provider()));
           }},
      {.name = "link state",
       .file = "root/sys/class/net/eth0/operstate",
       .read =
           [](const fs::path&) {
             auto link = health::read_link_state("eth0");
             return link ? Outcome{} : Outcome{true, link.error().to_string()};
           }},
      {.name = "machine id",
       .file = "root/etc/machine-id",
       .expect = Expect::NothingRead,
       .read =
           [](const fs::path&) {
             auto serial = cloud::registration_serial_number({});
             return found_if(serial.has_value(), serial.value_or(""));
           }},
      {.name = "memory",
       .file = "root/proc/meminfo",
       .expect = Expect::NothingRead,
       .read =
           [](const fs::path& d) {
             auto resources = health::collect_resource_snapshot(d, {});
             return found_if(resources.memory_total_kib.has_value(), "memory total");
           }},
      {.name = "load",
       .file = "root/proc/loadavg",
       .expect = Expect::NothingRead,
       .read =
           [](const fs::path& d) {
             auto resources = health::collect_resource_snapshot(d, {});
             return found_if(resources.load_average_1m.has_value(), "load average");
           }},
      {.name = "default route",
       .file = "root/proc/net/route",
       .expect = Expect::NothingRead,
       .read =
           [](const fs::path&) {
             auto network = health::collect_network_snapshot({}, health::BootstrapRuntimeSnapshot{});
             return found_if(network.default_route_interface.has_value(), "a default route");
           }},
      {.name = "uptime",
       .file = "root/proc/uptime",
       .expect = Expect::NothingRead,
       .read =
           [](const fs::path&) {
             auto uptime = telemetry::read_uptime_text();
             return found_if(uptime.has_value(), uptime.value_or(""));
           }},
      {.name = "temperature",
       .file = "root/sys/class/thermal/thermal_zone0/temp",
       .expect = Expect::NothingRead,
       .read =
           [](const fs::path&) {
             const auto celsius = telemetry::read_temperature_celsius();
             return found_if(celsius != 0, std::to_string(celsius));
           }},
      {.name = "runtime program wrapper",
       .file = "wrapper",
       .expect = Expect::NothingRead,
       .read =
           [](const fs::path& d) {
             auto target = provisioner::parse_wrapper_exec_target(d / "wrapper");
             return found_if(target.has_value() || provisioner::is_shell_script(d / "wrapper"), "a wrapper");
           }},
  };
}

TEST(FileReaders, EveryReaderRefusesWhatIsNotAnOrdinaryFile) {
  velk::testing::LogCapture logs;  // the .env link warnings
  for (const auto& reader : readers()) {
    for (const auto& hostile : velk::testing::hostile_files()) {
      const std::string label = reader.name + " / " + hostile.name;
      velk::testing::TempDir dir{"velk-readers"};
      const foundation::ScopedSystemRoot system_root(dir / "root");
      const fs::path file = dir / reader.file;
      hostile.plant(file);
      struct stat planted {};
      ASSERT_EQ(::lstat(file.c_str(), &planted), 0) << label;

      reader.prepare(dir.path());
      auto outcome = velk::testing::run_releasing_fifo<Outcome>(file, [&] { return reader.read(dir.path()); });
      ASSERT_TRUE(outcome) << label << ": hung";
      if (hostile.is_link && reader.links_count_as_no_file) {
        EXPECT_FALSE(outcome->failed) << label << ": " << outcome->text;
        continue;
      }
      if (reader.moves_aside_what_is_no_file && hostile.name != "sparse file over the cap") {
        EXPECT_FALSE(outcome->failed) << label << ": " << outcome->text;
        struct stat moved {};
        fs::path corrupt = file;
        corrupt += ".corrupt";
        ASSERT_EQ(::lstat(corrupt.c_str(), &moved), 0) << label;
        EXPECT_EQ(moved.st_ino, planted.st_ino) << label;
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << label;
        continue;
      }
      if (reader.expect == Expect::ErrorNamingTheFile) {
        EXPECT_TRUE(outcome->failed) << label;
        EXPECT_NE(outcome->text.find(file.string()), std::string::npos) << label << ": " << outcome->text;
      } else {
        EXPECT_FALSE(outcome->failed) << label << ": " << outcome->text;
        EXPECT_EQ(outcome->text, "") << label;
      }
      // Nothing was moved aside or replaced.
      struct stat after {};
      ASSERT_EQ(::lstat(file.c_str(), &after), 0) << label;
      EXPECT_EQ(after.st_ino, planted.st_ino) << label;
    }
  }
}

// A folder on the way that cannot be searched says nothing of the file below it: each reader says
// so, naming the file, rather than take it for no file (and start afresh over it). Tried as another
// account, since root searches any folder.
TEST(FileReaders, EveryReaderReportsAFolderItCannotSearch) {
  for (const auto& reader : readers()) {
    if (reader.expect != Expect::ErrorNamingTheFile) continue;
    velk::testing::TempDir dir{"velk-readers"};
    const foundation::ScopedSystemRoot system_root(dir / "root");
    const fs::path file = dir / reader.file;
    const std::string outcome = velk::testing::run_unprivileged(dir.path(), [&] {
      velk::testing::write_file(file, "{}");
      reader.prepare(dir.path());
      fs::permissions(file.parent_path(), fs::perms::none);
      const Outcome read = reader.read(dir.path());
      fs::permissions(file.parent_path(), fs::perms::owner_all);
      return std::string(read.failed ? "failed: " : "read: ") + read.text;
    });
    EXPECT_TRUE(outcome.starts_with("failed: ")) << reader.name << ": " << outcome;
    // The file, or another the reader needs from the same folder first.
    EXPECT_NE(outcome.find(file.parent_path().string() + "/"), std::string::npos) << reader.name << ": " << outcome;
  }
}

}  // namespace
}  // namespace velk::daemon::core
