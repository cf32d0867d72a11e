#include "tunnel/publisher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/log.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/runtime/runtime.h"

namespace velk::tunnel {

namespace log = daemon::foundation::log;

namespace {

constexpr std::string_view kOnRuntimeThread =
    "blocking publisher call made from a tunnel runtime thread; call it from a blocking thread";

// Set once the runtime is built; until then no thread is one of its workers.
std::atomic<TunnelRuntime*> built_runtime{nullptr};

bool on_publisher_thread() {
  const TunnelRuntime* runtime = built_runtime.load();
  return runtime != nullptr && runtime->on_worker_thread();
}

// How many of the latest unpublishes a registry keeps for the publishes decided before them.
constexpr std::size_t kKeptUnpublishes = 256;

// One published application. Shutting it down stops the supervisor, the tunnel and the server.
struct PublishedApplicationHandle {
  std::string application_id;
  LocalAppServerHandle local_server;
  std::shared_ptr<TunnelSlot> tunnel;
  std::shared_ptr<PublicUrlSlot> public_url;
  std::shared_ptr<StopFlag> stop_tx;

  // `done` runs once the tunnel's reader and the server's task have ended.
  static void async_shutdown(std::shared_ptr<PublishedApplicationHandle> entry, std::function<void()> done) {
    log::event(log::Level::Info, kPublisherTarget, "shutting down published application",
               {{"application_id", entry->application_id}});
    entry->stop_tx->stop = true;
    std::optional<TunnelHandle> tunnel;
    {
      std::lock_guard lock(entry->tunnel->mu);
      tunnel = std::exchange(entry->tunnel->tunnel, std::nullopt);
    }
    auto stop_server = [entry, done = std::move(done)]() mutable {
      entry->local_server.async_shutdown(std::move(done));
    };
    if (!tunnel) return stop_server();
    auto held = std::make_shared<TunnelHandle>(std::move(*tunnel));
    held->async_shutdown([held, stop_server = std::move(stop_server)]() mutable {
      // The last reference may go on this thread, inside the connection's own callback.
      spawn_publisher([held = std::move(held), stop_server = std::move(stop_server)]() mutable { stop_server(); });
    });
  }

  static void shutdown(std::shared_ptr<PublishedApplicationHandle> entry) {
    std::promise<void> ended;
    async_shutdown(std::move(entry), [&ended] { ended.set_value(); });
    ended.get_future().wait();
  }

  static void shutdown_in_background(std::shared_ptr<PublishedApplicationHandle> entry) {
    spawn_publisher([entry = std::move(entry)]() mutable { async_shutdown(std::move(entry), [] {}); });
  }
};

}  // namespace

struct ApplicationPublisherManager::Registry {
  explicit Registry(SupervisorTimings t) : timings(t) {}
  // The daemon's registry lives as long as the process; one that goes earlier takes its
  // applications with it rather than leave their supervisors reconnecting for nobody.
  ~Registry() {
    const bool may_wait = !on_publisher_thread();
    for (auto& [id, entry] : applications) {
      if (may_wait) {
        PublishedApplicationHandle::shutdown(std::move(entry));
      } else {
        PublishedApplicationHandle::shutdown_in_background(std::move(entry));
      }
    }
    // Their supervisors end at their next look at the stop flag; waiting for that (within a
    // bound) keeps them from logging on into whatever runs next.
    const auto deadline = daemon::foundation::WaitClock::now() + std::chrono::seconds(10);
    while (may_wait && daemon::foundation::WaitClock::now() < deadline &&
           std::any_of(supervisors.begin(), supervisors.end(), [](const auto& s) { return !s.expired(); })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  SupervisorTimings timings;
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<PublishedApplicationHandle>> applications;
  std::vector<std::weak_ptr<TunnelSupervisor>> supervisors;  // every one started, while it runs

  // The latest unpublishes, numbered in order: a publish decided at a mark (the count of unpublishes
  // then) is withdrawn by any later one of its application, whatever step it has reached.
  std::uint64_t unpublishes = 0;
  std::deque<std::pair<std::uint64_t, std::string>> recent_unpublishes;  // at most kKeptUnpublishes
  // Listed applications taken on by a sync, from its hand-over to the end of their publish.
  std::unordered_set<std::string> taken_on;
  // Applications owned by a job, from its claim to its hand-back: the job that owns each.
  std::unordered_map<std::string, std::string> job_owned;
  // Applications a job took down and handed back, until a listing asked after the hand-back no
  // longer names them or a job claims them: the hand-back's number, and whether a listing was
  // found still naming them.
  struct TakenDown {
    std::uint64_t at = 0;
    bool named = false;
  };
  std::unordered_map<std::string, TakenDown> taken_down;

  // Under mu. Counts a withdrawal of `application_id`: publishes decided before it are withdrawn.
  void note_withdrawal(const std::string& application_id) {
    recent_unpublishes.emplace_back(++unpublishes, application_id);
    if (recent_unpublishes.size() > kKeptUnpublishes) recent_unpublishes.pop_front();
  }

  // Under mu.
  bool withdrawn_since(const std::string& application_id, std::uint64_t mark) const {
    if (unpublishes == mark) return false;
    // Those before the oldest one kept are forgotten: the publish is taken as withdrawn, and a later
    // sync that still lists the application publishes it again.
    if (recent_unpublishes.empty() || recent_unpublishes.front().first > mark + 1) return true;
    return std::any_of(recent_unpublishes.begin(), recent_unpublishes.end(),
                       [&](const auto& u) { return u.first > mark && u.second == application_id; });
  }

  // Registers a publish whose tunnel is up under its application id, replacing an entry there,
  // and starts its supervisor; the tunnel's public URL. One that an unpublish overtook while it
  // connected is shut down instead: what the unpublish reported stays true. So is a listed one
  // (a sync's) that finds an entry there or the application owned by a job: the job's stands.
  static TunnelResult<std::optional<std::string>> add(const std::shared_ptr<Registry>& registry,
                                                      TunnelClientConfig config, std::uint64_t mark, bool listed,
                                                      LocalAppServerHandle server, TunnelHandle tunnel);

  // Removes the entry of `application_id` when it is still the one that owns `tunnel`.
  std::shared_ptr<PublishedApplicationHandle> take_if_own(const std::string& application_id,
                                                          const std::shared_ptr<TunnelSlot>& tunnel) {
    std::lock_guard lock(mu);
    auto found = applications.find(application_id);
    if (found == applications.end() || found->second->tunnel != tunnel) return nullptr;
    auto entry = std::move(found->second);
    applications.erase(found);
    return entry;
  }
};

TunnelResult<std::optional<std::string>> ApplicationPublisherManager::Registry::add(
    const std::shared_ptr<Registry>& registry, TunnelClientConfig config, std::uint64_t mark, bool listed,
    LocalAppServerHandle server, TunnelHandle tunnel) {
  const std::string application_id = config.application_id;
  std::optional<std::string> public_url = tunnel.public_url();
  auto entry = std::make_shared<PublishedApplicationHandle>(PublishedApplicationHandle{
      application_id, std::move(server), std::make_shared<TunnelSlot>(), std::make_shared<PublicUrlSlot>(),
      std::make_shared<StopFlag>()});
  entry->tunnel->tunnel.emplace(std::move(tunnel));
  entry->public_url->url = public_url;

  // A give-up removes the entry only while it is still this publish's own.
  std::weak_ptr<Registry> weak_registry = registry;
  std::weak_ptr<TunnelSlot> weak_slot = entry->tunnel;
  auto on_give_up = [weak_registry, weak_slot, application_id] {
    auto owner = weak_registry.lock();
    auto slot = weak_slot.lock();
    if (!owner || !slot) return;
    if (auto own = owner->take_if_own(application_id, slot)) {
      PublishedApplicationHandle::shutdown_in_background(std::move(own));
    }
  };
  auto supervisor = std::make_shared<TunnelSupervisor>(publisher_runtime(), std::move(config), entry->tunnel,
                                                       entry->public_url, entry->stop_tx, registry->timings,
                                                       std::move(on_give_up));

  // Replacing under one hold of the lock leaves no window in which a second publish of the id
  // could slip an entry in that nobody would shut down.
  std::shared_ptr<PublishedApplicationHandle> replaced;
  {
    std::lock_guard lock(registry->mu);
    if (registry->withdrawn_since(application_id, mark)) {
      PublishedApplicationHandle::shutdown_in_background(std::move(entry));
      return std::unexpected(TunnelError::config("application unpublished while its tunnel was connecting"));
    }
    if (listed && (registry->job_owned.contains(application_id) || registry->applications.contains(application_id))) {
      PublishedApplicationHandle::shutdown_in_background(std::move(entry));
      return std::unexpected(TunnelError::config("application taken over by a job while its tunnel was connecting"));
    }
    auto& slot = registry->applications[application_id];
    replaced = std::exchange(slot, entry);
    std::erase_if(registry->supervisors, [](const auto& s) { return s.expired(); });
    registry->supervisors.push_back(supervisor);
    TunnelSupervisor::run(std::move(supervisor));
    log::event(log::Level::Info, kPublisherTarget, "application published", {{"application_id", application_id}});
  }
  if (replaced) PublishedApplicationHandle::shutdown_in_background(std::move(replaced));
  return public_url;
}

TunnelRuntime& publisher_runtime() {
  if (auto* built = built_runtime.load()) return *built;
  // Not std::call_once: a once whose call throws is not run again everywhere (ThreadSanitizer's
  // keeps later callers waiting for good).
  static std::mutex building;
  std::lock_guard lock(building);
  if (auto* built = built_runtime.load()) return *built;
  // Never destroyed: tasks of published applications may run until the process exits. Where its
  // threads cannot be started (a task limit) this throws, and the next call tries again.
  auto* runtime = new TunnelRuntime(std::max(1u, std::thread::hardware_concurrency()), "velk-tunnel-pub");
  // The workers halt before the process's other statics go, which a late timer of a supervisor
  // or a request would otherwise still use (the log above all). OpenSSL's own exit clean-up is
  // registered first, so that it runs after the workers are joined: a worker still running then
  // keeps per-thread state that nothing frees any more.
  OPENSSL_init_ssl(0, nullptr);
  built_runtime.store(runtime);
  std::atexit([] { built_runtime.load()->stop_workers(); });
  return *runtime;
}

void spawn_publisher(std::function<void()> job) { publisher_runtime().post(std::move(job)); }

ApplicationPublisherManager::ApplicationPublisherManager(SupervisorTimings timings)
    : registry_(std::make_shared<Registry>(timings)) {}

TunnelResult<std::optional<std::string>> ApplicationPublisherManager::publish_sync(TunnelClientConfig config,
                                                                                   std::filesystem::path project_dir) {
  return publish_sync(std::move(config), served_folder_at(project_dir));
}

TunnelResult<std::optional<std::string>> ApplicationPublisherManager::publish_sync(TunnelClientConfig config,
                                                                                   ServedFolder folder) {
  if (on_publisher_thread()) return std::unexpected(TunnelError::config(std::string(kOnRuntimeThread)));
  std::promise<TunnelResult<std::optional<std::string>>> outcome;
  auto future = outcome.get_future();
  publish(std::move(config), std::move(folder),
          [&outcome](TunnelResult<std::optional<std::string>> result) { outcome.set_value(std::move(result)); });
  return future.get();
}

void ApplicationPublisherManager::publish(TunnelClientConfig config, ServedFolder folder, PublishDone done) {
  start_publish(std::move(config), std::move(folder), withdrawal_mark(), false, std::move(done));
}

void ApplicationPublisherManager::publish(TunnelClientConfig config, ServedFolder folder, std::uint64_t mark,
                                          PublishDone done) {
  start_publish(std::move(config), std::move(folder), mark, true, std::move(done));
}

void ApplicationPublisherManager::start_publish(TunnelClientConfig config, ServedFolder folder, std::uint64_t mark,
                                                bool listed, PublishDone done) {
  TunnelRuntime* built = nullptr;
  try {
    built = &publisher_runtime();
  } catch (const std::system_error& error) {
    return done(std::unexpected(TunnelError::handshake(std::string("the tunnel's threads cannot be started: ") + error.what())));
  }
  auto& runtime = *built;
  auto server = start_local_app_server(runtime, std::move(folder), 0);
  if (!server) return done(std::unexpected(std::move(server.error())));
  config.local_port = server->port();
  auto held_server = std::make_shared<LocalAppServerHandle>(std::move(*server));
  // The connect's wait is the runtime's: no thread is held while the broker answers.
  start_tunnel(runtime, config,
               [registry = registry_, config, mark, listed, held_server, done = std::move(done)](
                   TunnelResult<TunnelHandle> tunnel) mutable {
                 if (!tunnel) return done(std::unexpected(std::move(tunnel.error())));  // dropping the server stops it
                 done(Registry::add(registry, std::move(config), mark, listed, std::move(*held_server),
                                    std::move(*tunnel)));
               });
}

std::uint64_t ApplicationPublisherManager::withdrawal_mark() {
  std::lock_guard lock(registry_->mu);
  return registry_->unpublishes;
}

bool ApplicationPublisherManager::withdrawn_since(const std::string& application_id, std::uint64_t mark) {
  std::lock_guard lock(registry_->mu);
  return registry_->withdrawn_since(application_id, mark);
}

bool ApplicationPublisherManager::take_on(const std::string& application_id, std::uint64_t mark) {
  std::lock_guard lock(registry_->mu);
  if (registry_->applications.contains(application_id) || registry_->job_owned.contains(application_id) ||
      registry_->withdrawn_since(application_id, mark)) {
    return false;
  }
  return registry_->taken_on.insert(application_id).second;
}

std::optional<std::string> ApplicationPublisherManager::claim_for_job(const std::string& application_id,
                                                                      std::string holder) {
  std::lock_guard lock(registry_->mu);
  const auto [owner, claimed] = registry_->job_owned.try_emplace(application_id, std::move(holder));
  if (!claimed) return owner->second;
  registry_->taken_down.erase(application_id);  // the cloud asks anew
  return std::nullopt;
}

void ApplicationPublisherManager::hand_back(const std::string& application_id, bool taken_down) {
  std::lock_guard lock(registry_->mu);
  if (registry_->job_owned.erase(application_id) == 0) return;
  registry_->note_withdrawal(application_id);
  if (taken_down) {
    registry_->taken_down.insert_or_assign(application_id, Registry::TakenDown{registry_->unpublishes});
  }
}

std::vector<ApplicationPublisherManager::KeptDown> ApplicationPublisherManager::listing_seen(
    std::uint64_t mark, const std::vector<std::string>& listed) {
  std::vector<KeptDown> kept;
  std::lock_guard lock(registry_->mu);
  for (auto it = registry_->taken_down.begin(); it != registry_->taken_down.end();) {
    auto& [id, down] = *it;
    const bool named = std::ranges::find(listed, id) != listed.end();
    // A listing asked before the hand-back shows nothing of it; take_on leaves what it names.
    if (down.at > mark) {
      ++it;
    } else if (!named) {
      it = registry_->taken_down.erase(it);
    } else {
      kept.push_back({id, !std::exchange(down.named, true)});
      ++it;
    }
  }
  return kept;
}

void ApplicationPublisherManager::let_go(const std::string& application_id) {
  std::lock_guard lock(registry_->mu);
  registry_->taken_on.erase(application_id);
}

std::size_t ApplicationPublisherManager::taken_on_count() {
  std::lock_guard lock(registry_->mu);
  return registry_->taken_on.size();
}

TunnelResult<bool> ApplicationPublisherManager::unpublish_sync(const std::string& application_id) {
  if (on_publisher_thread()) return std::unexpected(TunnelError::config(std::string(kOnRuntimeThread)));
  std::shared_ptr<PublishedApplicationHandle> entry;
  {
    std::lock_guard lock(registry_->mu);
    registry_->note_withdrawal(application_id);
    if (auto found = registry_->applications.find(application_id); found != registry_->applications.end()) {
      entry = std::move(found->second);
      registry_->applications.erase(found);
    }
  }
  if (!entry) {
    log::event(log::Level::Warn, kPublisherTarget, "unpublish called for unknown application",
               {{"application_id", application_id}});
    return false;
  }
  PublishedApplicationHandle::shutdown(std::move(entry));
  log::event(log::Level::Info, kPublisherTarget, "application unpublished", {{"application_id", application_id}});
  return true;
}

TunnelResult<bool> ApplicationPublisherManager::is_published_sync(const std::string& application_id) {
  if (on_publisher_thread()) return std::unexpected(TunnelError::config(std::string(kOnRuntimeThread)));
  std::lock_guard lock(registry_->mu);
  return registry_->applications.contains(application_id);
}

ApplicationPublisherManager& APPLICATION_TUNNEL_MANAGER() {
  // Never destroyed: nothing is shut down at process exit.
  static auto* manager = new ApplicationPublisherManager();
  return *manager;
}

}  // namespace velk::tunnel
