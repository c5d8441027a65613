// Cuts arbitrary packets behind arbitrary offload headers into frames, and
// plans the writes of arbitrary frame sequences; checks what must always
// hold: no frame over the limit, every frame written exactly once and no
// joined packet over the IP limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "shared/tcp_offload.hpp"

namespace {

namespace offload = shared::offload;

void check(bool condition) {
  if (!condition) std::abort();
}

void cut(std::span<const std::uint8_t> input) {
  if (input.size() < offload::kHeaderSize + 2) return;
  const auto header = offload::read_header(input.first<offload::kHeaderSize>());
  const std::size_t max_frame = 60 + (std::size_t{input[10]} << 8 | input[11]) % 9000;
  std::vector<std::uint8_t> packet(input.begin() + offload::kHeaderSize + 2, input.end());
  auto segmenter = offload::Segmenter::start(header, packet, max_frame);
  if (!segmenter) return;
  std::vector<std::uint8_t> out(max_frame);
  for (std::size_t i = 0; i < segmenter->count(); ++i) {
    const auto frame = segmenter->frame(i, out);
    check(frame.size() <= max_frame);
  }
}

void join(std::span<const std::uint8_t> input) {
  // Frames one after the other, each behind a 2-byte length.
  std::vector<std::vector<std::uint8_t>> frames;
  while (input.size() >= 2) {
    const std::size_t length = std::min<std::size_t>((std::size_t{input[0]} << 8 | input[1]) % 2000, input.size() - 2);
    frames.emplace_back(input.begin() + 2, input.begin() + 2 + static_cast<long>(length));
    input = input.subspan(2 + length);
  }
  std::vector<std::span<const std::uint8_t>> views(frames.begin(), frames.end());
  offload::Coalescer coalescer;
  coalescer.plan(views);
  std::size_t written = 0;
  std::vector<std::span<const std::uint8_t>> parts;
  for (std::size_t u = 0; u < coalescer.units(); ++u) {
    coalescer.unit(u, parts);
    check(parts.size() >= 2 && parts[0].size() >= offload::kHeaderSize);
    std::size_t bytes = 0;
    for (auto p : parts) bytes += p.size();
    const std::size_t count = coalescer.frames_in(u);
    check(count == 1 ||
          (count == parts.size() - 1 && bytes <= offload::kHeaderSize + 14 + offload::Coalescer::kMaxPacket));
    written += count;
  }
  check(written == frames.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  if (data[0] & 1)
    cut(input);
  else
    join(input);
  return 0;
}
