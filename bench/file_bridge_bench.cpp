// The file bridge's pass in this process against the fake cloud on loopback, each figure beside the
// machine's own limit for the same work, measured in the same iterations: every iteration runs the
// limit once, then one timed pass, so load from elsewhere on the machine falls on both alike. The
// fake cloud runs in a child process, so neither its CPU time nor its copies of the bodies count.
// A limit does what the pass does by the plainest means (libcurl's easy interface, a read or a
// write, the table Base64 coder), and moves the same 67 MiB of Base64 for 50 MiB.
//   BM_DownloadThroughBridge  a 50 MiB download_file, claim to completion received, of a file given
//                             new content before every pass and limit and dropped from the page
//                             cache; its limit reads the file, encodes it after the completion's
//                             head, hashes (SHA-256) and posts that body to the same cloud
//   BM_UploadThroughBridge    a 50 MiB upload_file of new content on every pass (three contents in
//                             turn, so the target never already holds what comes), claim to
//                             completion received; its limit receives the claim's answer from the
//                             same cloud, parses it, decodes the contents, writes them to a new file,
//                             flushes it, renames it over a target and flushes the folder
//   Each prints its rate (bytes_per_second), the limit's time (limit_ms) beside curl's own timing
//   of the limit's transfer (curl_ms), the rate as a share of the limit's (of_limit), this
//   process's page faults per MiB moved (faults_per_MiB) and the largest growth of its peak RSS in
//   one pass (peak_growth_MiB); the download also the most of its file found cached before a read
//   (cached_MiB).
//   BM_DownloadWork           the download operation alone (complete_claimed_file_operation), of a
//                             file the page cache holds
//   BM_UploadWork             the upload operation alone, new content each time, from a claim
//                             whose Base64 is already in memory
//   BM_IdlePass               CPU time of a pass that finds nothing (identity load, claim, 204)
//   BM_IdleShellPass          the same for the shell bridge's pass, with no session open
//   BM_BareSignedClaim        one signed claim request, as cloud_request_bench sends it
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>


#include "daemon/bridges/file_bridge.h"
#include "daemon/bridges/shell_bridge.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/large_allocations.h"
#include "testing/fake_cloud.h"
#include "testing/fake_file_operations.h"
#include "testing/peak_memory.h"
#include "testing/temp_dir.h"

namespace {

using velk::testing::reset_peak;
using velk::testing::status_kib;

namespace fs = std::filesystem;
using velk::daemon::foundation::RuntimeDaemonConfig;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 50 * 1024 * 1024;
constexpr double kFileMiB = 50.0;
constexpr int kUploadContents = 3;
const std::string kCredential = "cred-file-bridge-bench";
const std::string kUploadClaimRoute = "POST /api/v1/devices/dev-upload/files/operations/claim-next";

struct Setup {
  velk::testing::TempDir dir{"velk-file-bench"};
  fs::path big_file;
  std::uint16_t port = 0;
  pid_t cloud_pid = -1;
  int command_fd = -1;  // to the cloud: a byte turns the upload answer to the next content; EOF ends it
  int ack_fd = -1;      // from the cloud: a byte once it has turned
};

Setup& setup() {
  static Setup s;
  return s;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string random_bytes(std::uint64_t seed) {
  std::string bytes(kFileBytes, '\0');
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

// The bytes in memory backed as the daemon backs a transfer's body. Copying from 4 KiB pages costs
// a sender several times more on a virtual machine; the fake cloud's answers are given the same
// room, so that the cloud's side does not pay for it.
std::string in_huge_pages(const std::string& bytes) {
  std::string room;
  velk::daemon::foundation::reserve_transfer_room(room, bytes.size());
  room.append(bytes);
  return room;
}

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

RuntimeDaemonConfig config_for(const std::string& device_id) {
  auto& s = setup();
  RuntimeDaemonConfig config;
  config.state_path = s.dir / "bootstrap-state.json";
  velk::daemon::foundation::CloudSyncConfig cloud;
  cloud.api_base_url = "http://127.0.0.1:" + std::to_string(s.port);
  cloud.prototype_access_key = "bench";
  cloud.bridge_state_path = s.dir / ("state-" + device_id + ".json");
  cloud.request_timeout = std::chrono::seconds(120);
  config.cloud = cloud;
  velk::daemon::cloud::CloudBridgeState state;
  state.device_id = device_id;
  state.device_credential = kCredential;
  if (!velk::daemon::cloud::save_cloud_bridge_state(cloud.bridge_state_path, state)) std::abort();
  return config;
}

void run_pass(benchmark::State& state, const RuntimeDaemonConfig& config) {
  if (auto pass = velk::daemon::bridges::tick_cloud_file_bridge(config); !pass) {
    state.SkipWithError(pass.error().to_string().c_str());
  }
}

// The upload contents, as the cloud hands them out in turn.
std::string upload_content(int turn) { return random_bytes(100 + static_cast<std::uint64_t>(turn)); }

// A bridge figure and its limit over the same iterations.
class Beside {
 public:
  // One timed pass; the iteration's time is the pass's.
  void pass(benchmark::State& state, const RuntimeDaemonConfig& config) {
    reset_peak();
    const long rss_kib = status_kib("VmRSS:");
    const long faults = minor_faults();
    const auto start = Clock::now();
    run_pass(state, config);
    const double seconds = seconds_since(start);
    faults_ += minor_faults() - faults;
    peak_growth_mib_ = std::max(peak_growth_mib_, static_cast<double>(status_kib("VmHWM:") - rss_kib) / 1024.0);
    bridge_seconds_ += seconds;
    state.SetIterationTime(seconds);
  }
  void limit(double seconds) { limit_seconds_ += seconds; }
  // curl's own timing of the limit's transfer, printed beside it.
  double& curl_seconds() { return curl_seconds_; }
  // What was left of the download's file in the page cache before a read.
  void cached(double mib) { cached_mib_ = std::max(cached_mib_, mib); }

  void report(benchmark::State& state) const {
    const auto passes = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    state.counters["limit_ms"] = 1000 * limit_seconds_ / passes;
    state.counters["curl_ms"] = 1000 * curl_seconds_ / passes;
    state.counters["of_limit"] = limit_seconds_ / bridge_seconds_;
    state.counters["faults_per_MiB"] = static_cast<double>(faults_) / (passes * kFileMiB);
    state.counters["peak_growth_MiB"] = peak_growth_mib_;
    if (cached_mib_ >= 0) state.counters["cached_MiB"] = cached_mib_;
  }

 private:
  double bridge_seconds_ = 0;
  double limit_seconds_ = 0;
  double curl_seconds_ = 0;
  double cached_mib_ = -1;
  long faults_ = 0;
  double peak_growth_mib_ = 0;
};

std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += "0123456789ABCDEF"[bytes[i] >> 4];
    text += "0123456789ABCDEF"[bytes[i] & 15];
  }
  return text;
}

// What libcurl's easy interface gave for one POST. `transfer_seconds` is curl's own timing, from
// the request about to go out to the last byte of the answer.
struct Posted {
  long status = 0;
  std::string answer;
  double transfer_seconds = 0;
};

struct Receiving {
  CURL* handle = nullptr;
  std::string* answer = nullptr;
  bool sized = false;
};

// Into room the size the answer states, as the daemon's client holds a body.
std::size_t receive(char* data, std::size_t, std::size_t size, void* user) {
  auto& into = *static_cast<Receiving*>(user);
  if (!into.sized) {
    into.sized = true;
    curl_off_t length = -1;
    curl_easy_getinfo(into.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) velk::daemon::foundation::reserve_transfer_room(*into.answer, static_cast<std::size_t>(length));
  }
  into.answer->append(data, size);
  return size;
}

// One signed POST on a new connection, as a plain client makes it: the body sent from memory, its
// SHA-256 and the signature over it in the headers, the answer received into new memory.
Posted signed_post(const std::string& path, std::string_view body) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  const std::string hash = hex(digest, sizeof digest);
  const std::string nonce = std::to_string(std::random_device{}());
  const std::string timestamp = std::to_string(std::time(nullptr));
  const std::string canonical = "POST\n" + path + "\n" + hash + "\n" + nonce + "\n" + timestamp;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), kCredential.data(), static_cast<int>(kCredential.size()),
       reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), mac, &mac_size);
  const std::string signature = hex(mac, mac_size);

  Posted posted;
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const std::string& header :
       {std::string("Accept: application/json"), std::string("Content-Type: application/json"),
        "X-Velk-Device-Credential: " + kCredential, "X-Velk-Device-Signature: " + signature,
        "X-Velk-Device-Nonce: " + nonce, "X-Velk-Device-Timestamp: " + timestamp, std::string("Expect:")}) {
    headers = curl_slist_append(headers, header.c_str());
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(setup().port) + path;
  Receiving into{handle, &posted.answer};
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024);  // as the daemon reads a large answer
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &receive);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &into);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 120L);
  curl_off_t total = 0;
  curl_off_t pretransfer = 0;
  if (curl_easy_perform(handle) == CURLE_OK) {
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &posted.status);
    curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &total);
    curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  }
  posted.transfer_seconds = static_cast<double>(total - pretransfer) / 1e6;
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return posted;
}

void write_whole(int fd, std::string_view bytes) {
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
}

// Gives the download's file new content (a stamp in every 4 KiB of it), flushed and dropped from
// the page cache, so that the next read of it comes from the disk as a file's first download
// does. Returns how many MiB of it were still cached after the drop.
double fresh_download_file(std::uint64_t stamp) {
  static std::string bytes = random_bytes(7);
  for (std::size_t at = 0; at + sizeof stamp <= bytes.size(); at += 4096) {
    std::memcpy(bytes.data() + at, &stamp, sizeof stamp);
  }
  const int fd = ::open(setup().big_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  write_whole(fd, bytes);
  if (::fsync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) std::abort();
  ::close(fd);
  const int reader = ::open(setup().big_file.c_str(), O_RDONLY | O_CLOEXEC);
  void* map = ::mmap(nullptr, kFileBytes, PROT_READ, MAP_SHARED, reader, 0);
  ::close(reader);
  if (map == MAP_FAILED) std::abort();
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((kFileBytes + page - 1) / page);
  if (::mincore(map, kFileBytes, resident.data()) != 0) std::abort();
  ::munmap(map, kFileBytes);
  const auto pages = std::ranges::count_if(resident, [](unsigned char r) { return (r & 1) != 0; });
  return static_cast<double>(pages * page) / (1024.0 * 1024.0);
}

// The download's limit: the pass's work done plainly. The file read into new memory, its Base64
// written after the completion's head into more new memory, the body hashed and posted on a new
// connection to the completion route of the same fake cloud. `curl_seconds` gets curl's own
// timing of the post.
double download_limit(benchmark::State& state, double& curl_seconds) {
  const auto start = Clock::now();
  const fs::path& path = setup().big_file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) std::abort();
  const auto size = static_cast<std::size_t>(info.st_size);
  std::string bytes;
  velk::daemon::foundation::reserve_transfer_room(bytes, size);
  bytes.resize_and_overwrite(size, [&](char* room, std::size_t) {
    std::size_t have = 0;
    for (ssize_t n; have < size && (n = ::read(fd, room + have, size - have)) > 0;) have += static_cast<std::size_t>(n);
    return have;
  });
  ::close(fd);
  std::string body = R"({"state":"succeeded","summary":"Prepared file download in full mode at ')" + path.string() +
                     R"('.","result":{"fileName":")" + path.filename().string() +
                     R"(","contentType":"application/octet-stream","byteCount":)" + std::to_string(bytes.size()) +
                     R"(,"contentsBase64":")";
  velk::daemon::foundation::reserve_transfer_room(
      body, body.size() + velk::daemon::foundation::base64_encoded_length(bytes.size()) + 3);
  velk::daemon::foundation::base64_encode_append(body, bytes);
  body += "\"}}";
  bytes = {};
  const Posted posted = signed_post("/api/v1/devices/dev-download/files/operations/op-limit/complete", body);
  body = {};
  const double seconds = seconds_since(start);
  if (size != kFileBytes || posted.status != 204) {
    state.SkipWithError("the download limit's post failed");
    return 1;
  }
  curl_seconds += posted.transfer_seconds;
  return seconds;
}

// The upload's limit: the pass's work done plainly. The claim's answer received from the same fake
// cloud into new memory and parsed into the operation (by the project's reader: a generic library
// takes seconds over 67 MiB of one string, which would measure the library alone), its contents
// decoded into new memory and written to a new file in the upload folder, the file flushed, renamed
// over the limit's own target and the folder flushed. `curl_seconds` gets curl's own timing of the
// receive.
double upload_limit(benchmark::State& state, double& curl_seconds) {
  static int files = 0;
  const auto start = Clock::now();
  Posted posted = signed_post("/api/v1/devices/dev-upload/files/operations/claim-next", "{}");
  auto claim = velk::common::json::parse_record_taking<velk::daemon::bridges::ClaimDeviceFileOperationResponse>(
      posted.answer, posted.answer);
  if (posted.status != 200 || !claim || !claim->contents_base64) {
    state.SkipWithError("the upload limit's claim failed");
    return 1;
  }
  const std::string& text = *claim->contents_base64;
  std::string bytes;
  velk::daemon::foundation::reserve_transfer_room(bytes, text.size() / 4 * 3);
  bytes.resize_and_overwrite(text.size() / 4 * 3, [&](char* room, std::size_t) {
    return velk::daemon::foundation::base64_decode_overlapping(room, text.data(), text.size()).value_or(0);
  });
  const fs::path folder = claim->path;
  claim->contents_base64.reset();
  if (bytes.size() != kFileBytes) std::abort();
  const fs::path temp = folder / (".limit-" + std::to_string(++files));
  const int file = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  write_whole(file, bytes);
  if (::fsync(file) != 0) std::abort();
  ::close(file);
  if (::rename(temp.c_str(), (folder / "limit.bin").c_str()) != 0) std::abort();
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (::fsync(directory) != 0) std::abort();
  ::close(directory);
  bytes = {};
  curl_seconds += posted.transfer_seconds;
  return seconds_since(start);
}

// Turns the cloud's upload answer to its next content, and waits until it has.
void next_upload_content() {
  const char command = 'n';
  char ack = 0;
  if (::write(setup().command_fd, &command, 1) != 1 || ::read(setup().ack_fd, &ack, 1) != 1) std::abort();
}

void BM_DownloadThroughBridge(benchmark::State& state) {
  const auto config = config_for("dev-download");
  run_pass(state, config);  // warm: connections and libraries initialised
  Beside beside;
  std::uint64_t stamp = 0;
  for (auto _ : state) {
    beside.cached(fresh_download_file(++stamp));
    beside.limit(download_limit(state, beside.curl_seconds()));
    beside.cached(fresh_download_file(++stamp));
    beside.pass(state, config);
  }
  beside.report(state);
}
BENCHMARK(BM_DownloadThroughBridge)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_UploadThroughBridge(benchmark::State& state) {
  const auto config = config_for("dev-upload");
  next_upload_content();
  run_pass(state, config);  // warm
  Beside beside;
  for (auto _ : state) {
    next_upload_content();
    beside.limit(upload_limit(state, beside.curl_seconds()));
    next_upload_content();
    beside.pass(state, config);
  }
  beside.report(state);
}
BENCHMARK(BM_UploadThroughBridge)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

velk::daemon::bridges::ClaimDeviceFileOperationResponse work_claim(std::string operation) {
  velk::daemon::bridges::ClaimDeviceFileOperationResponse claim;
  claim.operation_id = "op-work";
  claim.operation = std::move(operation);
  claim.mode = "full";
  return claim;
}

void BM_DownloadWork(benchmark::State& state) {
  auto claim = work_claim("download_file");
  claim.path = setup().big_file.string();
  (void)velk::daemon::bridges::complete_claimed_file_operation(claim);  // the file into the page cache
  for (auto _ : state) {
    auto done = velk::daemon::bridges::complete_claimed_file_operation(claim);
    if (!done.succeeded) state.SkipWithError(done.json.c_str());
    benchmark::DoNotOptimize(done.json.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_DownloadWork)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_UploadWork(benchmark::State& state) {
  const std::array<std::string, 2> texts{velk::daemon::foundation::base64_encode(random_bytes(21)),
                                         velk::daemon::foundation::base64_encode(random_bytes(22))};
  auto claim = work_claim("upload_file");
  claim.path = (setup().dir / "uploads").string();
  claim.file_name = "work.bin";
  std::size_t turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto next = claim;
    next.contents_base64 = texts[turn++ % texts.size()];
    state.ResumeTiming();
    auto done = velk::daemon::bridges::complete_claimed_file_operation(std::move(next));
    if (!done.succeeded) state.SkipWithError(done.json.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_UploadWork)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_IdlePass(benchmark::State& state) {
  const auto config = config_for("dev-idle");
  for (auto _ : state) run_pass(state, config);
}
BENCHMARK(BM_IdlePass)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_IdleShellPass(benchmark::State& state) {
  const auto config = config_for("dev-idle");
  velk::daemon::bridges::ShellBridgeSessions table([](std::function<void()>) { std::abort(); });  // no session
  for (auto _ : state) {
    if (auto pass = velk::daemon::bridges::tick_cloud_shell_bridge(config, table); !pass) {
      state.SkipWithError(pass.error().to_string().c_str());
    }
  }
}
BENCHMARK(BM_IdleShellPass)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_BareSignedClaim(benchmark::State& state) {
  const auto config = config_for("dev-idle");
  const std::string path = "/api/v1/devices/dev-idle/files/operations/claim-next";
  const auto body = velk::common::json::Value::object();
  for (auto _ : state) {
    auto result = velk::daemon::cloud::signed_request_json_or_none<velk::common::json::Value>(*config.cloud, "POST",
                                                                                             path, body, kCredential);
    if (!result) state.SkipWithError(result.error().message.c_str());
  }
}
BENCHMARK(BM_BareSignedClaim)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The fake cloud, in a child forked before this process starts any thread. It answers the
// download device's claims with the same operation every time and the upload device's with one of
// three contents, the next one on each command; it drops what it records now and then so that the
// bodies it receives do not pile up.
void start_cloud(Setup& s) {
  s.dir.write("bootstrap-state.json",
              R"({"version": 1, "device": {"hostname": "bench", "hardware_model": "b", "serial_number": "B",)"
              R"( "supported": true}, "provisioning": "connected", "wifi": {"hidden": false},)"
              R"( "setup_complete": true, "created_at_unix": 1, "updated_at_unix": 2})");
  s.big_file = s.dir / "big.bin";
  velk::testing::write_file(s.big_file, random_bytes(7));
  fs::create_directories(s.dir / "uploads");

  int port_pipe[2];
  int command_pipe[2];
  int ack_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(command_pipe) != 0 || ::pipe(ack_pipe) != 0) std::abort();
  s.cloud_pid = ::fork();
  if (s.cloud_pid == 0) {
    ::close(port_pipe[0]);
    ::close(command_pipe[1]);
    ::close(ack_pipe[0]);
    velk::testing::FakeCloud cloud;
    cloud.add_credential(kCredential);
    // Its own check of each signature (a hash of every body) and its keeping of the 67 MiB that a
    // download posts are the cloud's work, not the pass's.
    cloud.set_verify_signatures(false);
    cloud.keep_request_bodies_up_to(64 * 1024);
    velk::testing::FakeFileOperation download;
    download.operation = "download_file";
    download.mode = "full";
    download.path = s.big_file.string();
    cloud.set_default("POST /api/v1/devices/dev-download/files/operations/claim-next",
                      velk::testing::FakeCloudResponse::json(200, velk::testing::file_operation_json(download)));
    std::vector<std::shared_ptr<const velk::testing::FakeCloudResponse>> uploads;
    for (int i = 0; i < kUploadContents; ++i) {
      velk::testing::FakeFileOperation upload;
      upload.operation = "upload_file";
      upload.mode = "full";
      upload.path = (s.dir / "uploads").string();
      upload.file_name = "up.bin";
      upload.contents_base64 = velk::daemon::foundation::base64_encode(upload_content(i));
      uploads.push_back(std::make_shared<const velk::testing::FakeCloudResponse>(
          velk::testing::FakeCloudResponse::json(200, in_huge_pages(velk::testing::file_operation_json(upload)))));
    }
    const std::uint16_t port = cloud.port();
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
    std::size_t turn = 0;
    char command;
    for (;;) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(command_pipe[0], &readable);
      timeval wait{0, 200'000};
      if (::select(command_pipe[0] + 1, &readable, nullptr, nullptr, &wait) > 0) {
        if (::read(command_pipe[0], &command, 1) <= 0) break;
        cloud.set_default(kUploadClaimRoute, uploads[turn++ % uploads.size()]);
        if (::write(ack_pipe[1], &command, 1) != 1) break;
      }
      cloud.clear_requests();
    }
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(command_pipe[0]);
  ::close(ack_pipe[1]);
  if (::read(port_pipe[0], &s.port, sizeof s.port) != sizeof s.port) std::abort();
  ::close(port_pipe[0]);
  s.command_fd = command_pipe[1];
  s.ack_fd = ack_pipe[0];
}

}  // namespace

int main(int argc, char** argv) {
  // As the daemon's main sets it.
  velk::daemon::foundation::map_large_allocations();
  auto& s = setup();
  start_cloud(s);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(s.command_fd);
  ::waitpid(s.cloud_pid, nullptr, 0);
  return 0;
}
