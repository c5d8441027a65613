// Sealing and opening a datagram that carries a 1500-byte frame, against
// AES-128-GCM alone on the same bytes with a context whose key is set once:
// the floor that per-datagram key set-up, encoding and layout add to.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "shared/tunnel.hpp"

namespace {

using shared::EthernetFrame;
using shared::ToClientMessages;
using shared::ToServerMessages;

// Frame size in which the throughput of all four benchmarks is counted.
constexpr std::size_t kFrameSize = 1500;

// Session id bytes are 0..15 and key bytes 0x80..0x8F, fixed so that every run seals the same
// bytes.
shared::SessionCipher bench_cipher() {
  shared::SessionCipher c;
  for (std::size_t i = 0; i < 16; ++i) {
    c.session_id[i] = static_cast<std::uint8_t>(i);
    c.encryption_key[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  return c;
}

std::vector<std::uint8_t> bench_frame() {
  std::vector<std::uint8_t> frame(kFrameSize);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 13);
  return frame;
}

void BM_Seal(benchmark::State& state) {
  const auto cipher = bench_cipher();
  const auto frame = bench_frame();
  const ToServerMessages message{EthernetFrame{frame}};
  std::array<std::uint8_t, shared::kMaxDatagramSize> out;
  for (auto _ : state) {
    auto n = shared::seal_to_server_message(message, cipher, out);
    benchmark::DoNotOptimize(n);
    // ClobberMemory keeps the writes into out from being dropped as unused.
    benchmark::ClobberMemory();
  }
  // Throughput counts only the 1500 frame bytes, not the datagram overhead, so all four benchmarks
  // report on the same basis.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameSize));
}
BENCHMARK(BM_Seal);

// Opening decrypts in place, so each round starts from a fresh copy of the
// datagram, as a receive would.
void BM_Open(benchmark::State& state) {
  const auto cipher = bench_cipher();
  const auto frame = bench_frame();
  // Sealed once outside the loop; the dereference assumes sealing succeeded.
  const auto sealed = *shared::seal_message(ToClientMessages{EthernetFrame{frame}}, cipher);
  std::vector<std::uint8_t> datagram(sealed.size());
  for (auto _ : state) {
    // The copy is inside the timed loop, so its cost is part of the open figure.
    std::memcpy(datagram.data(), sealed.data(), sealed.size());
    auto message = shared::open_to_client_message(datagram, cipher);
    // A failed open marks the benchmark as errored, which also keeps it out of the ratio.
    if (!message) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(message);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameSize));
}
BENCHMARK(BM_Open);

// The plaintext of the datagram above: 02, a two-byte length, the frame.
constexpr std::size_t kPlainSize = 1 + 2 + kFrameSize;

void BM_RawGcmEncrypt(benchmark::State& state) {
  const auto cipher = bench_cipher();
  std::vector<std::uint8_t> plain(kPlainSize, 0x42), out(kPlainSize);
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 16> tag;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Key and cipher are set once; the loop changes only the IV, so no per-round key set-up is
  // measured.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, cipher.encryption_key.data(), nullptr);
  for (auto _ : state) {
    int len = 0;
    // Changes the first IV byte each round, wrapping after 256 rounds.
    nonce[0]++;
    // A null cipher and key keep the existing key schedule and load only the new 12-byte IV.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    benchmark::DoNotOptimize(tag);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameSize));
}
BENCHMARK(BM_RawGcmEncrypt);

void BM_RawGcmDecrypt(benchmark::State& state) {
  const auto cipher = bench_cipher();
  std::vector<std::uint8_t> plain(kPlainSize, 0x42), sealed(kPlainSize), out(kPlainSize);
  const std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 16> tag;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // One encryption under the zero IV yields the ciphertext and tag that every round then decrypts.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, cipher.encryption_key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, sealed.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  // Switches the context to decryption with the key; the IV is supplied in each round.
  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, cipher.encryption_key.data(), nullptr);
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    // The expected tag must be set before DecryptFinal, which returns 1 only when it matches.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(sealed.size()));
    if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) state.SkipWithError("tag mismatch");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameSize));
}
BENCHMARK(BM_RawGcmDecrypt);

// Keeps each benchmark's CPU time per iteration (steadier than wall time on a
// busy machine) to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Records CPU time for plain iteration runs and for the median aggregate, and skips mean and
  // stddev rows. A later median overwrites the single runs of the same name.
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the median (reported after the single runs) wins.
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
        // GetAdjustedCPUTime gives per-iteration time in the run's time unit, which is nanoseconds
        // unless a benchmark sets another.
        ns_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatio() const {
    auto get = [this](const char* name) {
      auto it = ns_.find(name);
      return it == ns_.end() ? 0.0 : it->second;
    };
    const double tunnel = get("BM_Seal") + get("BM_Open");
    const double raw = get("BM_RawGcmEncrypt") + get("BM_RawGcmDecrypt");
    // A benchmark that was filtered out or errored reads as 0 and suppresses the line. Example:
    // seal 900 plus open 900 ns against 600 plus 600 ns gives 1800 / 1200 = 1.50.
    if (tunnel <= 0 || raw <= 0) return;
    std::printf(
        "\nCPU time per datagram: seal + open %.0f ns, raw AES-128-GCM encrypt + decrypt %.0f ns, "
        "ratio %.2f (target 1.50)\n",
        tunnel, raw, tunnel / raw);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows; any argument left over ends the program with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Printed after all runs, so every figure is already in ns_.
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
