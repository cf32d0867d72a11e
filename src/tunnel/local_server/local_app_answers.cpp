// A local app server request answered from the project folder. The folder is opened again for
// each request, and a file or the index page found on the worker from the kernel's caches; what
// would wait goes to the application's queue on the blocking threads, which hands the answer
// back. Files go out in fixed-size chunks, so memory per connection stays bounded whatever the
// file's size; a connection makes its chunk buffer for its first file and keeps it until it closes
// (besides one page buffer per thread that checks index pages, see t_page_start): one made and
// freed per answer had the allocator give the worker's heap back and fault it in again under
// every answer. A small file a blocking thread read whole it sends itself first, so the client
// need not wait for the worker.
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "common/device_error.h"
#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/kernel_calls.h"
#include "daemon/foundation/log.h"
#include "tunnel/local_server/local_app_server_parts.h"

namespace velk::tunnel::local_server_parts {

namespace log = daemon::foundation::log;
using daemon::foundation::FolderOpening;
using daemon::foundation::LookupMode;

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// A thread's buffer for the index pages it checks, made on first need. A page found in it goes out
// from it: the connection's chunk and the page buffer trade places, so neither is freed.
thread_local std::unique_ptr<char[]> t_page_start;

char* page_buffer() {
  if (!t_page_start) t_page_start = std::make_unique_for_overwrite<char[]>(kChunk);
  return t_page_start.get();
}

}  // namespace

// Made on the connection's first file, unfilled (a read fills it), and kept until it closes.
char* Connection::chunk() {
  if (!chunk_) {
    chunk_ = std::make_unique_for_overwrite<char[]>(kChunk);
    g_chunks_made.fetch_add(1, std::memory_order_relaxed);
  }
  return chunk_.get();
}

FolderOpening Connection::open_folder(LookupMode mode) const {
  return served_->folder.open ? served_->folder.open(mode) : FolderOpening{};
}

// Runs `work` in the application's queue on a blocking thread, then what it gives back on the
// connection's worker. What `work` holds is let go on the blocking thread after the hand-back.
template <class Work>
void Connection::off_worker(Work work) {
  // Held by reference: what it holds (an opened file) may not be copied.
  auto held = std::make_shared<Work>(std::move(work));
  served_->runtime->run_blocking(served_->blocking,
                                 [executor = stream_.get_executor(), held] { asio::post(executor, (*held)()); });
}

// The folder is opened again, once per request, and a file or the index page found with a few
// lookups on the worker, all from the kernel's caches; a listing, a lookup the caches do not
// hold and a read that would wait for the disk go to the application's queue on the blocking
// threads, which hands the answer back. A cached small file or "/" thus costs no trip between
// threads.
void Connection::answer() {
  const auto& request = parser_->get();
  keep_alive_ = request.keep_alive();
  head_only_ = request.method() == http::verb::head;
  std::string target(request.target().data(), request.target().size());
  FolderOpening folder = open_folder(LookupMode::CachedOnly);
  TreeFindings found;
  if (!folder.fd && !folder.would_wait) return send_without_file(answer_without_folder(folder.error));
  if (!folder.would_wait) {
    // An index page is checked by reading it, into the worker's page buffer: a page found there
    // goes out from it, the connection's chunk taking its place.
    if (auto quick = quick_answer(ProjectTree::over(folder.fd.get(), LookupMode::CachedOnly), target, &found,
                                  {page_buffer(), kChunk})) {
      if (quick->kind != RequestAnswer::Kind::File) return send_without_file(*quick);
      if (quick->start_read > 0) std::swap(chunk_, t_page_start);
      if (head_only_) return send_file(std::move(quick->file), quick->content_type, std::nullopt);
      if (auto first = start_of(*quick, false)) return send_file(std::move(quick->file), quick->content_type, first);
      return off_worker([self = shared_from_this(), answer = std::move(*quick), spent = OpenedFile{}]() mutable {
        const auto done = self->answer_on_blocking_thread(answer);
        if (done.sent) spent = std::move(answer.file);
        return [self, answer = std::move(answer), done]() mutable {
          if (done.sent) return self->write_rest();
          if (done.error != 0) return self->send_placeholder_after_read_failure(done.error, answer.file);
          self->send_file(std::move(answer.file), answer.content_type, done.first);
        };
      });
    }
  }
  off_worker([self = shared_from_this(), target = std::move(target), folder = std::move(folder),
              found = std::move(found), spent = OpenedFile{}]() mutable {
    // What the worker found holds for its folder descriptor only.
    if (folder.would_wait) folder = self->open_folder(LookupMode::Any), found = {};
    auto answer = folder.fd ? answer_request(ProjectTree::over(folder.fd.get()), target, found, {page_buffer(), kChunk})
                            : answer_without_folder(folder.error);
    if (answer.start_read > 0) std::swap(self->chunk_, t_page_start);
    const auto done = self->answer_on_blocking_thread(answer);
    // Once sent, closed here after the hand-back: the worker has the next request to read.
    if (done.sent) spent = std::move(answer.file);
    return [self, answer = std::move(answer), done]() mutable {
      if (done.sent) return self->write_rest();
      if (answer.kind != RequestAnswer::Kind::File) return self->send_without_file(answer);
      if (done.error != 0) return self->send_placeholder_after_read_failure(done.error, answer.file);
      self->send_file(std::move(answer.file), answer.content_type, done.first);
    };
  });
}

void Connection::send_without_file(const RequestAnswer& answer) {
  if (answer.kind == RequestAnswer::Kind::Failure) {
    const auto& folder = served_->folder.path;
    return send_placeholder_after_failure(answer.error, answer.failed_at.empty() ? folder : folder / answer.failed_at);
  }
  send_placeholder();
}

void Connection::send_placeholder() {
  send_text(200, placeholder_page(), {{"content-type", kHtml}});
}

// A step that could not tell whether a file is there, or could not read it: the visitor gets the
// placeholder, never the index page (nothing is known to be absent), and the failure is logged
// with the `path` it failed at.
void Connection::send_placeholder_after_failure(int error, const std::filesystem::path& path) {
  const auto& target = parser_->get().target();
  log::event(log::Level::Warn, kLocalServerTarget, "local app server could not answer from the project folder",
             {{"error", common::os_error_text(error)},
              {"target", std::string(target.data(), target.size())},
              {"path", path.string()}});
  send_placeholder();
}

// The start of `file`, found, could not be read (`error`): nothing has gone out yet.
void Connection::send_placeholder_after_read_failure(int error, const OpenedFile& file) {
  const auto path = daemon::foundation::descriptor_real_path(file.fd.get());
  send_placeholder_after_failure(error, path ? *path : std::filesystem::path());
}

// The first chunk of an answer's file in chunk_: already there for an index page, read now for
// any other file (see read_chunk).
std::optional<std::size_t> Connection::start_of(const RequestAnswer& answer, bool block) {
  if (answer.start_read > 0) return answer.start_read;
  return read_chunk(answer.file, 0, chunk(), block);
}

// Up to a chunk of `file` from `offset`; none, errno set, when the read fails or the file ends
// early (EIO: its size promised more). Unless it may `block`, it is read as a worker may
// (read_on_worker): none as well where that would wait, so that the read is made where waiting is
// allowed.
std::optional<std::size_t> Connection::read_chunk(const OpenedFile& file, std::uint64_t offset, char* into, bool block) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, file.size - offset));
  if (want == 0) return 0;
  const ssize_t n = block ? daemon::foundation::read_at(file.fd.get(), into, want, offset, daemon::foundation::ReadWait::Yes)
                          : read_on_worker(file, into, want, offset);
  if (n == 0) errno = EIO;
  if (n <= 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

// On a blocking thread, while the connection waits for it (no operation on the socket): a file
// of at most one chunk is read straight behind its head and goes out in one send that does not
// wait, so the client is answered without waiting for a worker to wake; the worker then writes
// what the socket did not take (write_rest). Of a larger file the first chunk is read.
Connection::BlockingPart Connection::answer_on_blocking_thread(const RequestAnswer& answer) {
  if (answer.kind != RequestAnswer::Kind::File || head_only_) return {};
  const std::uint64_t size = answer.file.size;
  if (answer.start_read == 0 && size <= kChunk) {
    out_ = head(200, size, {{"content-type", answer.content_type}});
    const std::size_t at = out_.size();
    out_.resize(at + size);
    if (read_chunk(answer.file, 0, out_.data() + at, true) == size) {
      send_now();
      return {size, true};
    }
    out_.clear();
  }
  const auto first = start_of(answer, true);
  // Nothing is sent yet: a file whose start cannot be read is answered with the placeholder.
  if (!first) return {first, false, errno};
  if (*first != size) return {first, false};
  out_ = head(200, size, {{"content-type", answer.content_type}});
  out_.append(chunk_.get(), *first);
  send_now();
  return {first, true};
}

// Sends what it can of out_ without waiting, from a blocking thread. A failed send leaves it
// all to the worker's write, which meets the error and closes. All sent, the text is let go
// here, on the thread that made it: memory freed on another thread than the one that made it
// costs the allocator far more.
void Connection::send_now() {
  ssize_t n = 0;
  do {
    n = ::send(stream_.socket().native_handle(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n > 0 && static_cast<std::size_t>(n) == out_.size()) {
    out_ = std::string();
  } else {
    out_.erase(0, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
}

// `first` is the chunk already read from the start of the file (none for HEAD).
void Connection::send_file(OpenedFile file, std::string_view type, std::optional<std::size_t> first) {
  file_ = std::move(file);
  offset_ = 0;
  out_ = head(200, file_.size, {{"content-type", type}});
  if (head_only_) {
    watch_write();
    return asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->end_file();
    });
  }
  write_chunk(first);
}

// Writes the chunk just read (the first goes out in one write with the head), then has the next
// one read on a blocking thread.
void Connection::write_chunk(std::optional<std::size_t> read) {
  // The head promised the length; a file that shrank or failed can only end the connection.
  if (!read || (*read == 0 && offset_ < file_.size)) return close();
  if (*read == 0 && out_.empty()) return end_file();
  offset_ += *read;
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(out_), asio::buffer(chunk_.get(), *read)};
  watch_write();
  asio::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->close();
    self->out_.clear();
    if (self->offset_ >= self->file_.size) return self->end_file();
    if (auto read = read_chunk(self->file_, self->offset_, self->chunk_.get(), false)) return self->write_chunk(read);
    self->off_worker([self] {
      const auto read = read_chunk(self->file_, self->offset_, self->chunk_.get(), true);
      return [self, read] { self->write_chunk(read); };
    });
  });
}

void Connection::end_file() {
  file_ = {};
  next();
}

}  // namespace velk::tunnel::local_server_parts
