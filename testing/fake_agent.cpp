#include "testing/fake_agent.h"

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "daemon/foundation/text.h"
#include "testing/loopback_server.h"

namespace velk::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

FakeAgentStep FakeAgentStep::raw(std::string bytes) {
  FakeAgentStep s;
  s.bytes = std::move(bytes);
  return s;
}
FakeAgentStep FakeAgentStep::repeated(std::string bytes, std::size_t times) {
  FakeAgentStep s = raw(std::move(bytes));
  s.times = times;
  return s;
}
FakeAgentStep FakeAgentStep::event(std::string_view json) { return raw("data: " + std::string(json) + "\n\n"); }
FakeAgentStep FakeAgentStep::delta(std::string_view text) {
  return event(nlohmann::json{{"event", "message.delta"}, {"delta", text}}.dump());
}
FakeAgentStep FakeAgentStep::completed(std::optional<std::string> output) {
  nlohmann::json body{{"event", "run.completed"}};
  if (output) body["output"] = *output;
  return event(body.dump());
}
FakeAgentStep FakeAgentStep::pause(std::chrono::milliseconds delay) {
  FakeAgentStep s;
  s.kind = Kind::Pause;
  s.delay = delay;
  return s;
}
FakeAgentStep FakeAgentStep::wait_for_approval() {
  FakeAgentStep s;
  s.kind = Kind::WaitForApproval;
  return s;
}
FakeAgentStep FakeAgentStep::hold() {
  FakeAgentStep s;
  s.kind = Kind::Hold;
  return s;
}
FakeAgentStep FakeAgentStep::callback(std::function<void()> call) {
  FakeAgentStep s;
  s.kind = Kind::Call;
  s.call = std::move(call);
  return s;
}

FakeAgentRun FakeAgentRun::generated(std::size_t count, std::size_t bytes) {
  FakeAgentRun run;
  run.steps.reserve(count + 1);
  const std::string text(bytes, 'x');
  for (std::size_t i = 0; i < count; ++i) run.steps.push_back(FakeAgentStep::delta(text));
  run.steps.push_back(FakeAgentStep::completed());
  return run;
}

namespace {

// The client closed its side: readable, and a peek finds no byte.
bool peer_closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace

std::optional<std::string> FakeAgentRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (daemon::foundation::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

struct FakeAgent::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;

  std::deque<FakeAgentAnswer> starts;
  std::uint64_t next_run = 1;
  std::map<std::string, FakeAgentRun> runs;
  std::set<std::string> known;
  std::optional<FakeAgentRun> default_run;
  std::map<std::string, std::size_t> approvals;
  std::map<std::string, std::size_t> stops;
  std::map<std::string, std::size_t> disconnected;
  std::vector<FakeAgentRequest> requests;
  std::function<void(const FakeAgentRequest&)> observer;
  std::optional<LoopbackServer> server;  // last: stopped before the state it serves goes

  // Records a request; called with `mu` held.
  void record(const FakeAgentRequest& request) {
    requests.push_back(request);
    if (observer) observer(request);
  }

  void serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      std::string raw_head = read_raw_head(socket, buffer, ec);
      if (ec) break;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) break;
      FakeAgentRequest recorded;
      recorded.raw_head = std::move(raw_head);
      recorded.method = std::string(request.method_string());
      recorded.target = std::string(request.target());
      for (const auto& field : request) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recorded.body = request.body();
      if (!answer(socket, recorded) || !request.keep_alive()) break;
    }
  }

  static bool reply(tcp::socket& socket, int status, std::string body) {
    http::response<http::string_body> res;
    res.result(static_cast<unsigned>(status));
    res.version(11);
    res.set(http::field::content_type, "application/json");
    if (status != 204) res.body() = std::move(body);
    res.prepare_payload();
    beast::error_code ec;
    http::write(socket, res, ec);
    return !ec;
  }

  // Routes one request; false when the connection is to be closed.
  bool answer(tcp::socket& socket, FakeAgentRequest& recorded) {
    const std::string_view target = recorded.target;
    constexpr std::string_view kRuns = "/v1/runs";
    if (recorded.method == "POST" && target == kRuns) return start(socket, recorded);
    std::string_view rest = target.starts_with(std::string(kRuns) + "/") ? target.substr(kRuns.size() + 1) : "";
    const auto slash = rest.find('/');
    if (slash != std::string_view::npos && slash > 0 && rest.find('/', slash + 1) == std::string_view::npos) {
      recorded.run_id = percent_decode(rest.substr(0, slash));
      recorded.action = std::string(rest.substr(slash + 1));
    }
    std::unique_lock lock(mu);
    record(recorded);
    if (!known.contains(recorded.run_id)) {
      lock.unlock();
      return reply(socket, 404, R"({"error":"unknown run"})");
    }
    const FakeAgentRun run = runs.contains(recorded.run_id) ? runs[recorded.run_id] : default_run.value_or(FakeAgentRun{});
    if (recorded.method == "POST" && recorded.action == "approval") {
      ++approvals[recorded.run_id];
      lock.unlock();
      cv.notify_all();
      return reply(socket, run.approval_status, "{}");
    }
    if (recorded.method == "POST" && recorded.action == "stop") {
      ++stops[recorded.run_id];
      lock.unlock();
      cv.notify_all();
      return reply(socket, run.stop_status, "{}");
    }
    if (recorded.method == "GET" && recorded.action == "events") {
      const std::size_t stops_before = stops[recorded.run_id];
      lock.unlock();
      if (run.events_status != 200) return reply(socket, run.events_status, R"({"error":"scripted"})");
      stream(socket, recorded.run_id, run, stops_before);
      return false;
    }
    lock.unlock();
    return reply(socket, 404, R"({"error":"not found"})");
  }

  bool start(tcp::socket& socket, const FakeAgentRequest& recorded) {
    std::unique_lock lock(mu);
    record(recorded);
    if (!starts.empty()) {
      FakeAgentAnswer scripted = std::move(starts.front());
      starts.pop_front();
      lock.unlock();
      return reply(socket, scripted.status, std::move(scripted.body));
    }
    const std::string id = "r" + std::to_string(next_run++);
    known.insert(id);
    lock.unlock();
    return reply(socket, 200, nlohmann::json{{"run_id", id}}.dump());
  }

  enum class Wake { Done, Stopped, Gone };

  // Waits until `done` holds, a stop for the run comes, the client goes away or the server
  // stops. Called without `mu`.
  Wake wait(tcp::socket& socket, const std::string& run_id, std::size_t stops_before,
            const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    for (;;) {
      if (stopping) return Wake::Gone;
      if (stops[run_id] > stops_before) return Wake::Stopped;
      if (done()) return Wake::Done;
      lock.unlock();
      const bool closed = peer_closed(socket.native_handle());
      lock.lock();
      if (closed) return Wake::Gone;
      cv.wait_for(lock, 10ms);
    }
  }

  void note_disconnect(const std::string& run_id) {
    {
      std::lock_guard lock(mu);
      ++disconnected[run_id];
    }
    cv.notify_all();
  }

  void stream(tcp::socket& socket, const std::string& run_id, const FakeAgentRun& run, std::size_t stops_before) {
    http::response<http::empty_body> res;
    res.result(http::status::ok);
    res.version(11);
    res.set(http::field::content_type, "text/event-stream");
    res.chunked(true);
    beast::error_code ec;
    http::response_serializer<http::empty_body> sr(res);
    http::write_header(socket, sr, ec);
    auto send = [&](const std::string& bytes) {
      if (!ec && !bytes.empty()) asio::write(socket, http::make_chunk(asio::buffer(bytes)), ec);
      return !ec;
    };
    std::size_t approvals_awaited = 0;
    Wake wake = Wake::Done;
    for (const auto& step : run.steps) {
      if (ec) break;
      switch (step.kind) {
        case FakeAgentStep::Kind::Bytes:
          for (std::size_t i = 0; i < step.times && send(step.bytes); ++i) {
          }
          break;
        case FakeAgentStep::Kind::Pause: {
          const auto until = std::chrono::steady_clock::now() + step.delay;
          wake = wait(socket, run_id, stops_before, [&] { return std::chrono::steady_clock::now() >= until; });
          break;
        }
        case FakeAgentStep::Kind::WaitForApproval: {
          const std::size_t target = ++approvals_awaited;
          wake = wait(socket, run_id, stops_before, [&] { return approvals[run_id] >= target; });
          break;
        }
        case FakeAgentStep::Kind::Hold:
          wake = wait(socket, run_id, stops_before, [] { return false; });
          break;
        case FakeAgentStep::Kind::Call:
          step.call();
          break;
      }
      if (wake != Wake::Done) break;
      std::lock_guard lock(mu);
      if (stops[run_id] > stops_before) wake = Wake::Stopped;
      if (wake != Wake::Done) break;
    }
    if (wake == Wake::Stopped) {
      for (const auto& line : run.after_stop) send(line);
    }
    if (!ec && wake != Wake::Gone) asio::write(socket, http::make_chunk_last(), ec);
    if (ec || (wake == Wake::Gone && !stopping_now())) note_disconnect(run_id);
  }

  bool stopping_now() const {
    std::lock_guard lock(mu);
    return stopping;
  }
};

FakeAgent::FakeAgent(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->server.emplace(port, [this](tcp::socket& socket) { impl_->serve(socket); });
}

FakeAgent::~FakeAgent() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
}

std::uint16_t FakeAgent::port() const { return impl_->server->port(); }
std::string FakeAgent::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeAgent::script_start(FakeAgentAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->starts.push_back(std::move(answer));
}
void FakeAgent::script_run(const std::string& run_id, FakeAgentRun run) {
  std::lock_guard lock(impl_->mu);
  impl_->known.insert(run_id);
  impl_->runs[run_id] = std::move(run);
}
void FakeAgent::set_default_run(FakeAgentRun run) {
  std::lock_guard lock(impl_->mu);
  impl_->default_run = std::move(run);
}
void FakeAgent::on_request(std::function<void(const FakeAgentRequest&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->observer = std::move(observer);
}
std::vector<FakeAgentRequest> FakeAgent::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}
std::vector<FakeAgentRequest> FakeAgent::requests_on(std::string_view method, std::string_view action) const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeAgentRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.method == method && r.action == action) out.push_back(r);
  }
  return out;
}
std::size_t FakeAgent::disconnects(const std::string& run_id) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->disconnected.find(run_id);
  return it == impl_->disconnected.end() ? 0 : it->second;
}
bool FakeAgent::wait_for_disconnects(const std::string& run_id, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    const auto it = impl_->disconnected.find(run_id);
    return it != impl_->disconnected.end() && it->second >= count;
  });
}

}  // namespace velk::testing
