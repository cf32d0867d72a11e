// fake-broker: the fake cloud's tunnel broker as a program, driving a load through the first
// tunnel that connects, for benchmarks that must not count the broker's memory as their own.
//   fake-broker --credential CRED --requests N --path P [--in-flight K] [--warm-up W] [--go-file F]
//               [--varied-ids]
// Prints "fake broker listening on URL", and "tunnel running" once the tunnel's first ping is in.
// Once it runs and F exists, it sends W + N GET "http.request" frames for P ("{i}" in P becomes
// i mod 10), K at a time, each batch answered in full before the next; "sent K" follows each
// batch's sending. Request ids are "r{i}", or with --varied-ids of 4 to 40 characters, each
// request's length drawn anew, as a cloud's ids vary. The first W warm the relay up and are not
// reported. Then one line per measured request, "request I MICROS STATUS BYTES" (from the frame
// sent to the "http.response" received), "elapsed MICROS" (from the first measured frame sent to
// the last answer received), and "done".
// It then serves on until stopped.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_cloud.h"
#include "testing/fake_tunnel_broker.h"
#include "testing/stop_signals.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Answer {
  SteadyClock::time_point at;
  int status = 0;
  std::size_t bytes = 0;
};

std::string request_frame(const std::string& id, std::string path) {
  nlohmann::ordered_json frame = {{"type", "http.request"}, {"requestId", id}, {"method", "GET"}, {"path", path},
                                  {"query", ""}, {"headers", nlohmann::json::object()}, {"bodyLength", 0}};
  return frame.dump();
}

// The text after `key`, or an empty view.
std::string_view field(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  return at == std::string_view::npos ? std::string_view() : text.substr(at + key.size());
}

// "r{i}", or with `varied` that and a dash padded to a length of 4 to 40 drawn from `i`.
std::string request_id(std::size_t i, bool varied) {
  std::string id = "r" + std::to_string(i);
  if (!varied) return id;
  std::uint64_t mixed = (i + 1) * 0x9E3779B97F4A7C15ull;
  mixed ^= mixed >> 29;
  const std::size_t length = std::max<std::size_t>(4 + mixed % 37, id.size() + 1);
  id.push_back('-');
  constexpr std::string_view kDigits = "0123456789abcdef";
  while (id.size() < length) {
    id.push_back(kDigits[mixed % 16]);
    mixed = mixed / 16 + (mixed << 60);
  }
  return id;
}

std::string path_for(const std::string& pattern, std::size_t i) {
  std::string path = pattern;
  if (const auto at = path.find("{i}"); at != std::string::npos) path.replace(at, 3, std::to_string(i % 10));
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  std::string credential;
  std::size_t requests = 0;
  std::size_t in_flight = 1;
  std::size_t warm_up = 0;
  std::string path = "/";
  std::filesystem::path go_file;
  bool varied_ids = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--credential" && has_value) {
      credential = argv[++i];
    } else if (arg == "--requests" && has_value) {
      requests = std::stoul(argv[++i]);
    } else if (arg == "--in-flight" && has_value) {
      in_flight = std::max<std::size_t>(1, std::stoul(argv[++i]));
    } else if (arg == "--warm-up" && has_value) {
      warm_up = std::stoul(argv[++i]);
    } else if (arg == "--path" && has_value) {
      path = argv[++i];
    } else if (arg == "--go-file" && has_value) {
      go_file = argv[++i];
    } else if (arg == "--varied-ids") {
      varied_ids = true;
    } else {
      std::cerr << "usage: fake-broker --credential CRED --requests N --path P [--in-flight K] [--warm-up W] "
                   "[--go-file F] [--varied-ids]\n";
      return 2;
    }
  }

  velk::testing::StopSignals stop;
  velk::testing::FakeCloud cloud;
  if (!credential.empty()) cloud.add_credential(credential);
  auto& broker = cloud.tunnel_broker();
  // An answer is kept as its id, status and body size: a scan, not a parse, and no copy of the
  // megabytes, so that the broker keeps up with them.
  broker.condense_texts([](std::string_view text) -> std::string {
    if (text.find(R"("type":"http.response")") == std::string_view::npos) return std::string(text);
    const auto id = field(text, R"("requestId":")");
    const auto body = field(text, R"("bodyBase64":")");
    const auto encoded = body.substr(0, body.find('"'));
    const std::size_t bytes =
        encoded.size() / 4 * 3 - (encoded.ends_with("==") ? 2 : encoded.ends_with("=") ? 1 : 0);
    return R"({"type":"http.response","requestId":")" + std::string(id.substr(0, id.find('"'))) +
           R"(","statusCode":)" + std::to_string(std::atoi(field(text, R"("statusCode":)").data())) +
           R"(,"bodyBytes":)" + std::to_string(bytes) + "}";
  });
  std::cout << "fake broker listening on " << cloud.base_url() << std::endl;

  // The first ping follows the acknowledgement, so requests cannot be mistaken for it.
  broker.wait_for([](const auto& s) { return !s.empty() && s[0].frames.size() >= 2; }, std::chrono::hours(1));
  std::cout << "tunnel running" << std::endl;
  while (!go_file.empty() && !std::filesystem::exists(go_file)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::size_t total = warm_up + requests;
  std::vector<SteadyClock::time_point> sent(total);
  std::map<std::string, Answer> answers;
  std::size_t scanned = 0;  // frames of session 0 already looked at
  const auto collect = [&](const std::vector<velk::testing::BrokerSession>& s, std::size_t until) {
    const auto& frames = s[0].frames;
    for (; scanned < frames.size(); ++scanned) {
      const auto& frame = frames[scanned];
      if (frame.kind != velk::testing::BrokerFrame::Kind::Text) continue;
      const std::string_view text = frame.payload;
      if (text.find(R"("type":"http.response")") == std::string_view::npos) continue;
      Answer answer{frame.at, std::atoi(field(text, R"("statusCode":)").data()),
                    static_cast<std::size_t>(std::atoll(field(text, R"("bodyBytes":)").data()))};
      const auto id = field(text, R"("requestId":")");
      answers[std::string(id.substr(0, id.find('"')))] = answer;
    }
    return answers.size() >= until || s[0].ended;
  };
  // Warm-up batches, then measured ones: no batch mixes the two.
  const auto batch_end = [&](std::size_t first) {
    return std::min(first < warm_up ? warm_up : total, first + in_flight);
  };
  for (std::size_t first = 0; first < total; first = batch_end(first)) {
    const std::size_t last = batch_end(first);
    for (std::size_t i = first; i < last; ++i) {
      sent[i] = SteadyClock::now();
      broker.send_text(0, request_frame(request_id(i, varied_ids), path_for(path, i)));
    }
    std::cout << "sent " << last - first << std::endl;
    broker.wait_for([&](const auto& s) { return collect(s, last); }, std::chrono::minutes(10));
  }
  const auto micros_between = [](SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  };
  SteadyClock::time_point last_answer = warm_up < total ? sent[warm_up] : SteadyClock::now();
  for (std::size_t i = warm_up; i < total; ++i) {
    const auto found = answers.find(request_id(i, varied_ids));
    if (found == answers.end()) {
      std::cout << "request " << i - warm_up << " -1 0 0\n";
      continue;
    }
    last_answer = std::max(last_answer, found->second.at);
    std::cout << "request " << i - warm_up << ' ' << micros_between(sent[i], found->second.at) << ' '
              << found->second.status << ' ' << found->second.bytes << '\n';
  }
  if (warm_up < total) std::cout << "elapsed " << micros_between(sent[warm_up], last_answer) << '\n';
  std::cout << "done" << std::endl;
  stop.wait();
  return 0;
}
