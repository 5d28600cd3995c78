// Downloading a signed release from the in-process update server: throughput of the streamed
// download with its digest taken in the same pass, and peak memory, which must not grow with
// the release's size.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <filesystem>

#include "bench/bench_util.h"
#include "internal/base/strings.h"
#include "internal/testfake/platform_fake.h"
#include "internal/updater/updater.h"
#include "pkg/hash/hash.h"

namespace {

using brennix::testfake::FakePlatformServer;
using brennix::testfake::PlatformAnswer;
using brennix::testfake::PlatformRequest;
namespace updater = brennix::updater;

constexpr size_t kPeriod = 251;
constexpr size_t kPiece = 1 << 20;

// The release's bytes: a repeating pattern, served and hashed piece by piece.
const std::string& Pattern() {
  static const std::string p = [] {
    std::string s(kPiece + kPeriod, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i % kPeriod) * 7 + 1);
    return s;
  }();
  return p;
}

void Fill(int64_t offset, std::span<char> out) {
  for (size_t done = 0; done < out.size(); done += kPiece) {
    size_t n = std::min(kPiece, out.size() - done);
    std::memcpy(out.data() + done, Pattern().data() + (offset + done) % kPeriod, n);
  }
}

std::string PatternDigest(int64_t size) {
  brennix::hash::Sha256Stream sum;
  std::string piece(kPiece, '\0');
  for (int64_t at = 0; at < size; at += kPiece) {
    size_t n = static_cast<size_t>(std::min<int64_t>(kPiece, size - at));
    Fill(at, std::span<char>(piece.data(), n));
    sum.Write(std::span<const char>(piece.data(), n));
  }
  return *sum.HexSum();
}

std::string SignDigest(EVP_PKEY* key, const std::string& digest_hex) {
  std::string digest = *brennix::base::HexDecode(digest_hex);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  std::string sig(EVP_PKEY_get_size(key), '\0');
  size_t len = sig.size();
  EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  EVP_PKEY_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

std::string PublicPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

void BM_UpdateDownload(benchmark::State& state) {
  const int64_t size = state.range(0) << 20;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("brennix-update-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  brennix::bench::QuietLogger quiet(dir.string());

  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  const std::string digest = PatternDigest(size);
  const std::string signature = brennix::base::Base64Encode(SignDigest(key, digest)) + "\n";

  FakePlatformServer server;
  server.Route("GET", "/release.exe", [size](const PlatformRequest&) {
    PlatformAnswer a;
    a.content_type = "application/octet-stream";
    a.stream_length = size;
    a.fill = Fill;
    return a;
  });
  server.Route("GET", "/release.sig", [&signature](const PlatformRequest&) {
    PlatformAnswer a;
    a.body = signature;
    return a;
  });

  updater::UpdaterOptions options;
  options.public_key_pem = PublicPEM(key);
  options.temp_root = dir.string();
  options.timeout = std::chrono::minutes(10);
  updater::Updater u = updater::Updater::New("1.0.61", "", "", options);
  updater::ReleaseInfo release;
  release.Version = "1.0.62";
  release.URL = server.Endpoint() + "/release.exe";
  release.SHA256 = digest;
  release.SignatureURL = server.Endpoint() + "/release.sig";

  const int64_t base_kib = brennix::bench::StatusKiB("VmRSS");
  brennix::bench::ResetPeakRss();
  for (auto _ : state) {
    auto path = u.Download(brennix::base::Context::Background(), release);
    if (!path) {
      state.SkipWithError(path.error().message().c_str());
      break;
    }
    std::filesystem::remove_all(std::filesystem::path(*path).parent_path());
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["MB/s"] =
      benchmark::Counter(double(size) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_MiB"] = double(brennix::bench::StatusKiB("VmHWM") - base_kib) / 1024;
  EVP_PKEY_free(key);
  std::filesystem::remove_all(dir);
}
// 64 MiB and 1 GiB: the peak beside each shows that memory does not follow the size.
BENCHMARK(BM_UpdateDownload)
    ->Arg(64)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
