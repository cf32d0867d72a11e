#pragma once
// The tunnel library's entry point for the daemon: a registry of published applications, each
// with its local server, its tunnel and its reconnect supervisor, all on one process-wide runtime.
// The three _sync calls block their caller; they are refused on a thread of that runtime.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/local_server/local_app_server.h"
#include "tunnel/connection/connection.h"
#include "tunnel/wire/tunnel_error.h"
#include "tunnel/connection/supervisor.h"

namespace velk::tunnel {

// The runtime of every publisher task: one worker per core, named "velk-tunnel-pub", built on the
// first call and never destroyed.
TunnelRuntime& publisher_runtime();
// Runs `job` detached on the publisher runtime.
void spawn_publisher(std::function<void()> job);

class ApplicationPublisherManager {
 public:
  // An empty registry; its supervisors use `timings`.
  explicit ApplicationPublisherManager(SupervisorTimings timings = {});

  // Starts the local server for `folder`, opens the tunnel with `config` (its local port
  // replaced by the server's) and registers both under the application id, replacing an entry
  // there. The acknowledgement's public URL, none without one; the tunnel's error unchanged.
  TunnelResult<std::optional<std::string>> publish_sync(TunnelClientConfig config, ServedFolder folder);
  // The same without waiting: `done` gets the outcome on a thread of the runtime once the broker
  // answered or the connect's limit passed (on the caller's thread when the server cannot start).
  // No thread is held meanwhile.
  using PublishDone = std::function<void(TunnelResult<std::optional<std::string>>)>;
  void publish(TunnelClientConfig config, ServedFolder folder, PublishDone done);
  // The same for an application a sync listed and decided at `mark` (withdrawal_mark()) to publish:
  // an unpublish or a job's hand-back of it since then, at whatever step the publish is, withdraws
  // it, and so does a job that owns it now; it never replaces an entry there. `done` gets an error.
  void publish(TunnelClientConfig config, ServedFolder folder, std::uint64_t mark, PublishDone done);
  // The same for the folder at a trusted path (served_folder_at).
  TunnelResult<std::optional<std::string>> publish_sync(TunnelClientConfig config, std::filesystem::path project_dir);
  // True when an entry was removed and shut down, false when there was none.
  TunnelResult<bool> unpublish_sync(const std::string& application_id);
  TunnelResult<bool> is_published_sync(const std::string& application_id);

  // Where the unpublishes and hand-backs stand now; a publish decided from what was known then is
  // measured from it.
  std::uint64_t withdrawal_mark();
  // Whether the application was unpublished, or handed back by a job, after `mark`.
  bool withdrawn_since(const std::string& application_id, std::uint64_t mark);
  // An application a sync listed and decided at `mark` to publish, owned here from the hand-over
  // (its folder looked at, its tunnel connecting) until let_go: false when it is published already,
  // taken on already, owned by a job, or withdrawn since `mark`. Asks nothing but memory.
  bool take_on(const std::string& application_id, std::uint64_t mark);
  void let_go(const std::string& application_id);
  // Applications taken on now.
  std::size_t taken_on_count();

  // A job that publishes, unpublishes or deletes an application owns it from its claim until its
  // report is delivered: no sync takes it on, nor publishes or replaces it, meanwhile. `holder`
  // names the job. None when the application is now the job's; the holder of the job that owns
  // it already otherwise.
  std::optional<std::string> claim_for_job(const std::string& application_id, std::string holder);
  // The hand-over point back to the syncs: the job's ownership ends, counted like an unpublish,
  // so that a sync that asked the cloud before (whose listing may still show what the job undid)
  // leaves the application, and the first sync that asks after it decides afresh. `taken_down`:
  // the last job on it unpublished or deleted it. A cloud may list it a while after it accepted
  // the report (a store read from lagging replicas), so the syncs leave it down while their
  // listings still name it, until one asked after this no longer does (listing_seen) or a job
  // claims it again.
  void hand_back(const std::string& application_id, bool taken_down = false);
  // A listing asked for at `mark` (withdrawal_mark() before the cloud was asked) named `listed`.
  // Each application taken down and handed back before `mark` that it no longer names is the
  // syncs' again. The result: those it still names that stay down, each `first` on the first
  // listing found naming it since its hand-back.
  struct KeptDown {
    std::string application_id;
    bool first = false;
  };
  std::vector<KeptDown> listing_seen(std::uint64_t mark, const std::vector<std::string>& listed);

  struct Registry;  // shared by copies of the manager and by its supervisors

 private:
  void start_publish(TunnelClientConfig config, ServedFolder folder, std::uint64_t mark, bool listed, PublishDone done);

  std::shared_ptr<Registry> registry_;
};

// The daemon's one manager, created on first use.
ApplicationPublisherManager& APPLICATION_TUNNEL_MANAGER();

}  // namespace velk::tunnel
