// The two Base64 coders on 8 MiB of random bytes (bytes/s of the raw side):
//   BM_TableEncode / BM_TableDecode                the table coder, for bulk data
//   BM_ConstantTimeEncode / BM_ConstantTimeDecode  libsodium's constant-time coder, for secrets
//   BM_TableDecodeInPlace                          the table coder decoding a text in its own room
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "daemon/foundation/base64.h"

namespace {

namespace foundation = velk::daemon::foundation;

const std::string& bytes() {
  static const std::string data = [] {
    std::mt19937_64 random(41);
    std::string out(8 * 1024 * 1024, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
  }();
  return data;
}

const std::string& text() {
  static const std::string data = foundation::base64_encode(bytes());
  return data;
}

template <auto encode>
void BM_Encode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(encode(bytes()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
}

template <auto decode>
void BM_Decode(benchmark::State& state) {
  for (auto _ : state) {
    auto decoded = decode(text());
    if (!decoded) state.SkipWithError("refused");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
}

void BM_TableDecodeInPlace(benchmark::State& state) {
  std::string room;
  for (auto _ : state) {
    state.PauseTiming();
    room = text();
    state.ResumeTiming();
    auto decoded = foundation::base64_decode_in_place(std::move(room), 0, text().size());
    if (!decoded) state.SkipWithError("refused");
    room = std::move(*decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
}

void BM_TableEncode(benchmark::State& state) { BM_Encode<foundation::base64_encode>(state); }
void BM_ConstantTimeEncode(benchmark::State& state) { BM_Encode<foundation::secret_base64_encode>(state); }
void BM_TableDecode(benchmark::State& state) { BM_Decode<foundation::base64_decode>(state); }
void BM_ConstantTimeDecode(benchmark::State& state) { BM_Decode<foundation::secret_base64_decode>(state); }

}  // namespace

BENCHMARK(BM_TableEncode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ConstantTimeEncode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_TableDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_TableDecodeInPlace)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ConstantTimeDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();
