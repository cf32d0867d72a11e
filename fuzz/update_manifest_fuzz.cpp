// The update manifest reading: the document as a plain manifest or a signed envelope, with and
// without a trust key, and the input as the text of a trust key file. A verified document must
// also load unverified with the same manifest, and a manifest must write and read back the same.
#include <sodium.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/updates/update_manifest.h"

namespace {

namespace updates = velk::daemon::updates;

void check_at(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}
#define check(ok) check_at((ok), __LINE__)

// The key of the seeds' signed envelopes: made from the seed bytes 0, 1, ..., 31.
// Written once per process, removed at its end.
struct KeyFile {
  std::filesystem::path path;
  ~KeyFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

const std::filesystem::path& trust_key_file() {
  static const KeyFile key_file{[] {
    check(sodium_init() >= 0);
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (unsigned i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed);
    const auto file = std::filesystem::temp_directory_path() / ("update-manifest-fuzz-" + std::to_string(::getpid()) + ".pub");
    std::ofstream(file) << velk::daemon::foundation::base64_encode(
        std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
    return file;
  }()};
  return key_file.path;
}

bool one_of(const std::optional<std::string>& verdict, std::initializer_list<std::string_view> allowed) {
  if (!verdict) return false;
  for (auto v : allowed) {
    if (*verdict == v) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto open = updates::read_update_manifest_document("fuzz", text, std::nullopt);
  if (open) {
    check(open->trust.verdict == "unsigned" || open->trust.verdict == "signature-unverified");
    check(!open->verifying_key);
    const std::string written = velk::common::json::to_compact(open->manifest);
    auto again = updates::parse_update_manifest(written);
    check(again && *again == open->manifest);
  } else {
    check(!open.error().message.empty());
    check(one_of(open.error().manifest_trust, {"unsigned", "signature-unverified", "rejected"}));
  }

  auto keyed = updates::read_update_manifest_document("fuzz", text, trust_key_file());
  if (keyed) {
    check(keyed->trust.verdict == "verified" && keyed->verifying_key && keyed->trust.warnings.empty());
    check(open && open->trust.verdict == "signature-unverified" && open->manifest == keyed->manifest);
    check(open->trust.signing_key_id == keyed->trust.signing_key_id);
  } else {
    check(keyed.error().manifest_trust == "rejected");
  }

  if (auto key = updates::decode_update_trust_key(text, "fuzz")) {
    const std::string encoded = velk::daemon::foundation::base64_encode(
        std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
    check(encoded == velk::daemon::foundation::trim_whitespace(text));
  } else {
    check(key.error().manifest_trust == "rejected");
  }
  return 0;
}
