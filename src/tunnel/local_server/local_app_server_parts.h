#pragma once
// One local app server connection as its own files see it, private to them: the server that
// accepts it (local_app_server.cpp), its requests read and its answers written
// (local_app_connection.cpp), and a request answered from the project folder, on the worker or
// a blocking thread (local_app_answers.cpp). It brings Beast in, so nothing else includes it.
// Every handler of one connection runs on its worker's one thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tunnel/local_server/local_app_server.h"
#include "tunnel/local_server/static_site.h"
#include "tunnel/runtime/runtime.h"

namespace velk::tunnel::local_server_parts {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr std::size_t kChunk = 64 * 1024;

// Every connection of every local server of the process, against local_connection_budget(); the
// forwarding clients' own connections are not among them.
inline std::atomic<std::size_t> g_connections{0};
// The local servers accepting, which share the budget.
inline std::atomic<std::size_t> g_servers{0};
// The chunks connections have made (local_answer_chunks_made()).
inline std::atomic<std::uint64_t> g_chunks_made{0};

// What a server's connections share. It outlives the server while any of its connections runs.
struct ServedState {
  TunnelRuntime* runtime = nullptr;
  std::shared_ptr<TunnelRuntime::BlockingQueue> blocking;  // the application's own queue
  ServedFolder folder;
  LocalAppServerLimits limits;
  std::atomic<std::size_t> connections{0};
};

// One accepted connection: requests in order, each answered in full before the next is read.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `counted`: one of the connections the caps hold, not a forwarding client's own.
  Connection(tcp::socket socket, std::shared_ptr<ServedState> served, bool counted);
  ~Connection();

  void start() { read_head(); }

 private:
  using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

  // --- Requests read, answers written (local_app_connection.cpp). ---
  void read_head();
  void on_head();
  void refuse_large_head();
  void refuse_head(bool long_line);
  std::string head(int status, std::uint64_t length, Fields fields);
  void send_text(int status, std::string_view body, Fields fields);
  void write_rest();
  // The limit of an answer's write: a client that stops reading ends the connection after the idle
  // limit. A forwarding client's own connection is read as its tunnel's broker takes the answer, and
  // an answer may wait its turn behind the tunnel's other large answers: the tunnel bounds it (its
  // watches end a broker that takes nothing, and its connections with it), so no limit is set here.
  void watch_write();
  void next();
  void drain();
  void drain_some();
  void close();

  // --- A request answered from the project folder (local_app_answers.cpp). ---
  void answer();
  daemon::foundation::FolderOpening open_folder(daemon::foundation::LookupMode mode) const;
  template <class Work>
  void off_worker(Work work);
  // The placeholder, the failure logged where `answer` (no File) is one.
  void send_without_file(const RequestAnswer& answer);
  void send_placeholder();
  void send_placeholder_after_failure(int error, const std::filesystem::path& path);
  void send_placeholder_after_read_failure(int error, const OpenedFile& file);
  char* chunk();
  std::optional<std::size_t> start_of(const RequestAnswer& answer, bool block);
  static std::optional<std::size_t> read_chunk(const OpenedFile& file, std::uint64_t offset, char* into, bool block);
  // What a blocking thread did of an answer: the start of its file read (none for HEAD or where
  // the read failed, `error` its errno), and whether the whole answer went out already.
  struct BlockingPart {
    std::optional<std::size_t> first;
    bool sent = false;
    int error = 0;  // the errno where reading the start failed
  };
  BlockingPart answer_on_blocking_thread(const RequestAnswer& answer);
  void send_now();
  void send_file(OpenedFile file, std::string_view type, std::optional<std::size_t> first);
  void write_chunk(std::optional<std::size_t> read);
  void end_file();

  beast::tcp_stream stream_;
  std::shared_ptr<ServedState> served_;
  const bool counted_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool refused_ = false;  // answered 405, 414 or 431: what is left unread is drained before the close
  std::size_t head_bytes_ = 0;  // of the request being read, as far as the parser took it
  std::chrono::steady_clock::time_point request_deadline_;  // the whole request's, from its first byte
  std::size_t drained_ = 0;
  std::string out_;
  OpenedFile file_;
  std::uint64_t offset_ = 0;
  std::unique_ptr<char[]> chunk_;  // see chunk()
};

}  // namespace velk::tunnel::local_server_parts
