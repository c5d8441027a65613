#pragma once
// The two frame pumps, written over the two roles of a session's data
// path: a frame device (the adapter) and a datagram transport (the socket
// to the relay server). The session plugs in the adapter's frame stream and
// its UDP socket; unit tests plug in an in-memory adapter and wire.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "client/session_clock.hpp"
#include "client/tap_device.hpp"
#include "lib/yield_turn.hpp"
#include "platform/tap_device.hpp"
#include "platform/tap_offload.hpp"
#include "platform/win32_error_codes.hpp"
#include "runtime/channel.hpp"
#include "shared/datagram_transport.hpp"
#include "shared/log_limit.hpp"
#include "shared/tcp_offload.hpp"
#include "shared/tunnel.hpp"
#include "shared/tunnel_io.hpp"
#include "tap_windows/mac_address.hpp"

namespace client {

// The adapter's side: one whole frame per read and per write, tried without
// blocking (would_block when nothing can be done now) and waited for only
// then. A read into a buffer shorter than the frame returns the buffer's
// length (the frame is cut). A wait fails only when the device can no
// longer be waited on (operation_aborted when the task is stopped).
template <typename T>
concept FrameDevice = requires(T& t, std::span<std::uint8_t> in, std::span<const std::uint8_t> out,
                               boost::system::error_code& ec) {
  { t.try_read(in, ec) } -> std::same_as<std::size_t>;
  { t.try_write(out, ec) } -> std::same_as<std::size_t>;
  { t.wait_readable() } -> std::same_as<boost::asio::awaitable<boost::system::error_code>>;
  { t.wait_writable() } -> std::same_as<boost::asio::awaitable<boost::system::error_code>>;
};

namespace pumps {

// Frames or datagrams taken and sent in one go (sendmmsg / recvmmsg).
inline constexpr std::size_t kDefaultBatch = 32;
inline constexpr std::size_t kMaxBatch = shared::UdpTransport::kMaxBatch;
// Frames or datagrams handled before a pump that never has to wait lets
// the other tasks of its thread (and an abort) in.
inline constexpr std::size_t kPerTurn = 64;

inline std::size_t batch_size(std::size_t wanted) { return std::clamp<std::size_t>(wanted, 1, kMaxBatch); }

// Read errors after which the descriptor will never deliver a frame again:
// the interface was deleted (EBADFD) or the handle is gone.
inline bool lasting_device_error(const boost::system::error_code& ec) {
  const int e = ec.value();
  return ec.category() == boost::system::system_category() && (e == EBADFD || e == EBADF || e == ENODEV || e == ENXIO);
}

// A run of failed reads that do not end the pump pauses it, doubling from
// 1 ms up to 1 s, so that an error that repeats at once cannot spin.
inline std::chrono::milliseconds read_backoff(unsigned consecutive_failures) {
  if (consecutive_failures < 2) return std::chrono::milliseconds(0);
  const unsigned shift = std::min(consecutive_failures - 2, 10u);
  return std::min(std::chrono::milliseconds(1u << shift), std::chrono::milliseconds(1000));
}

// The log lines a flood of frames or datagrams could repeat without end.
struct PumpLogs {
  shared::LogLimiter read_failures;
  shared::LogLimiter foreign_sources;
  shared::LogLimiter send_failures;
  shared::LogLimiter write_failures;
};

// Sends `datagrams` in as few calls as the transport allows. A datagram the
// transport refuses is logged and dropped; the others still go. False when
// the transport can no longer be waited on (the task is stopped).
template <shared::DatagramTransport Transport>
boost::asio::awaitable<bool> send_all(Transport& transport, std::span<const std::span<const std::uint8_t>> datagrams,
                                      shared::LogLimiter& failures) {
  std::size_t done = 0;
  while (done < datagrams.size()) {
    boost::system::error_code ec;
    const std::size_t sent = transport.try_send_many(datagrams.subspan(done), ec);
    if (!ec && sent > 0) {
      done += sent;
      continue;
    }
    if (!ec || shared::would_block(ec)) {
      if (co_await transport.wait_writable()) co_return false;
      continue;
    }
    failures.error("client", "Failed to send ethernet frame message to server: {}",
                   shared::SharedError::io(platform::IoError::from_errno(ec.value())).display());
    ++done;
  }
  co_return true;
}

struct TapToServerSettings {
  tap_windows::MacAddress mac;
  // The largest frame read whole; a longer one is dropped as a failed read.
  std::size_t max_frame = 0;
  shared::SessionCipher cipher;
  std::size_t batch = kDefaultBatch;
};

// Where the next sealed datagram goes: right after the one before, so that
// a run of one size can leave in one segmented send.
struct PackedBatch {
  std::vector<std::uint8_t> storage;
  std::vector<std::span<const std::uint8_t>> datagrams;
  std::size_t used = 0;

  void clear() {
    datagrams.clear();
    used = 0;
  }
  std::span<std::uint8_t> room() { return std::span(storage).subspan(used); }
  void add(std::size_t length) {
    datagrams.push_back(std::span(storage).subspan(used, length));
    used += length;
  }
};

// A device whose reads give packets behind a virtio-net header, to be cut
// into frames, and which takes joined packets in gathered writes.
template <typename T>
concept OffloadFrameDevice = FrameDevice<T> &&
    requires(T& t, std::span<const std::span<const std::uint8_t>> parts, boost::system::error_code& ec) {
  { t.try_write_gathered(parts, ec) } -> std::same_as<std::size_t>;
};

// The checks of one frame read from the adapter; true when it travels.
inline bool outgoing_frame_passes(std::span<const std::uint8_t> frame, const tap_windows::MacAddress& mac,
                                  PumpLogs& logs) {
  switch (check_outgoing_frame(frame, mac)) {
    case OutgoingFrame::TooShort:
      base::log::debug("client", "Only {} bytes read from TAP, ignoring", frame.size());
      return false;
    case OutgoingFrame::ForeignSource: {
      tap_windows::MacAddress source;
      std::memcpy(source.bytes.data(), frame.data() + 6, 6);
      logs.foreign_sources.warn("client", "Not device source mac? {}", source);
      return false;
    }
    case OutgoingFrame::Send: break;
  }
  return true;
}

inline void log_cut_frame(PumpLogs& logs) {
  logs.read_failures.error("client", "Can't read from TAP: {}",
                           platform::IoError::from_win32_hresult(platform::ERROR_MORE_DATA).display());
}

// Adapter to server. Reads frames until the adapter has none left or a
// batch is full, seals those that pass the checks, and sends them together.
// From a device with offloads, one read may give a large packet, which is
// cut into frames of the adapter's MTU first. Ends when stopped or when the
// adapter will never deliver again.
template <FrameDevice Device, shared::DatagramTransport Transport>
boost::asio::awaitable<void> frames_to_server(Device& device, Transport& transport, TapToServerSettings settings,
                                              SessionClock& clock) {
  constexpr bool kOffloads = OffloadFrameDevice<Device>;
  // One byte more than the largest frame (or packet): a read that fills it was cut.
  std::vector<std::uint8_t> frame_buffer(settings.max_frame + 1);
  std::vector<std::uint8_t> read_buffer(kOffloads ? platform::OffloadFrameStream::kMaxPacket + 1 : 0);
  const std::span<std::uint8_t> reads = kOffloads ? std::span(read_buffer) : std::span(frame_buffer);
  const shared::ToServerMessages largest{shared::EthernetFrame{std::span(frame_buffer).first(settings.max_frame)}};
  const std::size_t room = shared::sealed_size(largest);
  // A packet cut into frames may fill a whole batch at once.
  const std::size_t batch_limit = kOffloads ? kMaxBatch : batch_size(settings.batch);
  PackedBatch batch;
  batch.storage.resize(batch_limit * room);
  batch.datagrams.reserve(batch_limit);
  PumpLogs logs;
  unsigned failures = 0;
  std::size_t unbroken = 0;

  // Seals one frame into the batch.
  auto seal = [&](std::span<const std::uint8_t> frame) {
    if (!outgoing_frame_passes(frame, settings.mac, logs)) return;
    auto length = shared::seal_to_server_message(shared::ToServerMessages{shared::EthernetFrame{frame}},
                                                 settings.cipher, batch.room());
    if (!length) {
      logs.send_failures.error("client", "Failed to send ethernet frame message to server: {}",
                               length.error().display());
      return;
    }
    batch.add(*length);
  };

  // Cuts frame `k` of a packet straight into its place in the batch and
  // seals it there: one copy per frame.
  auto seal_in_place = [&](const shared::offload::Segmenter& segmenter, std::size_t k) {
    const std::size_t length = segmenter.frame_size(k);
    const auto space = batch.room();
    const auto place = space.subspan(shared::sealed_frame_offset<shared::ToServerMessages>(length), length);
    const auto frame = segmenter.frame(k, place);
    if (!outgoing_frame_passes(frame, settings.mac, logs)) return;
    if (frame.data() != place.data()) std::memcpy(place.data(), frame.data(), length);
    auto sealed = shared::seal_frame_in_place<shared::ToServerMessages>(space, length, settings.cipher);
    if (!sealed) {
      logs.send_failures.error("client", "Failed to send ethernet frame message to server: {}",
                               sealed.error().display());
      return;
    }
    batch.add(*sealed);
  };

  for (;;) {
    batch.clear();
    bool idle = false;
    bool failed = false;
    while (batch.datagrams.size() < batch_limit && unbroken < kPerTurn) {
      boost::system::error_code ec;
      const std::size_t n = device.try_read(reads, ec);
      if (shared::would_block(ec)) {
        idle = true;
        break;
      }
      if (ec) {
        logs.read_failures.error("client", "Can't read from TAP: {}", platform::frame_io_error(ec).display());
        if (lasting_device_error(ec)) {
          (void)co_await send_all(transport, batch.datagrams, logs.send_failures);
          co_return;
        }
        failed = true;
        break;
      }
      failures = 0;
      ++unbroken;
      if constexpr (kOffloads) {
        if (n >= reads.size()) {
          log_cut_frame(logs);
          continue;
        }
        if (n < shared::offload::kHeaderSize) {
          base::log::debug("client", "Only {} bytes read from TAP, ignoring", n);
          continue;
        }
        const auto header = shared::offload::read_header(reads.template first<shared::offload::kHeaderSize>());
        auto packet = reads.subspan(shared::offload::kHeaderSize, n - shared::offload::kHeaderSize);
        auto segmenter = shared::offload::Segmenter::start(header, packet, settings.max_frame);
        if (!segmenter) {
          if (segmenter.error() == shared::offload::OffloadError::SegmentTooLarge) {
            log_cut_frame(logs);
          } else {
            logs.read_failures.error(
                "client", "Can't read from TAP: {}",
                platform::IoError::custom(platform::ErrorKind::InvalidData,
                                          std::string(shared::offload::error_text(segmenter.error())))
                    .display());
          }
          continue;
        }
        // Counted by frames: a large packet is a turn's worth of work alone.
        unbroken += segmenter->count() - 1;
        for (std::size_t k = 0; k < segmenter->count(); ++k) {
          if (batch.datagrams.size() == batch_limit) {
            if (!co_await send_all(transport, batch.datagrams, logs.send_failures)) co_return;
            batch.clear();
          }
          seal_in_place(*segmenter, k);
        }
      } else {
        if (n > settings.max_frame) {
          log_cut_frame(logs);
          continue;
        }
        seal(std::span<const std::uint8_t>(frame_buffer.data(), n));
      }
    }
    if (!co_await send_all(transport, batch.datagrams, logs.send_failures)) co_return;

    if (failed) {
      unbroken = 0;
      if (const auto pause = read_backoff(++failures); pause.count() > 0) co_await clock.sleep(pause);
    } else if (idle) {
      unbroken = 0;
      if (auto ec = co_await device.wait_readable()) {
        if (ec == boost::system::errc::operation_canceled) co_return;
        logs.read_failures.error("client", "Can't read from TAP: {}", platform::frame_io_error(ec).display());
        if (lasting_device_error(ec)) co_return;
        if (const auto pause = read_backoff(++failures); pause.count() > 0) co_await clock.sleep(pause);
      }
    } else if (unbroken >= kPerTurn) {
      unbroken = 0;
      if (co_await yield_turn()) co_return;
    }
  }
}

// Writes one frame (or, gathered, one packet behind its header), waiting
// while the adapter has no room. False when the device can no longer be
// waited on.
template <FrameDevice Device, typename Write>
boost::asio::awaitable<bool> write_to_device(Device& device, std::size_t length, Write&& write, PumpLogs& logs) {
  for (;;) {
    boost::system::error_code ec;
    const std::size_t written = write(ec);
    if (shared::would_block(ec)) {
      if (auto wait = co_await device.wait_writable()) {
        if (wait == boost::system::errc::operation_canceled) co_return false;
        ec = wait;
      } else {
        continue;
      }
    }
    if (ec) {
      logs.write_failures.error("client", "Can't write to TAP with error: {}", platform::frame_io_error(ec).display());
    } else if (written < length) {
      logs.write_failures.error("client", "{} bytes recieved but only {} bytes written to TAP", length, written);
    }
    co_return true;
  }
}

// Writes `frames` to the adapter, consecutive segments of one TCP flow
// joined into one packet where the device takes them. False when the device
// can no longer be waited on.
template <FrameDevice Device>
boost::asio::awaitable<bool> write_frames(Device& device, std::span<const std::span<const std::uint8_t>> frames,
                                          shared::offload::Coalescer& coalescer,
                                          std::vector<std::span<const std::uint8_t>>& parts, PumpLogs& logs) {
  if constexpr (OffloadFrameDevice<Device>) {
    coalescer.plan(frames);
    for (std::size_t u = 0; u < coalescer.units(); ++u) {
      coalescer.unit(u, parts);
      std::size_t length = 0;
      for (const auto& part : parts) length += part.size();
      auto write = [&](boost::system::error_code& e) { return device.try_write_gathered(parts, e); };
      if (!co_await write_to_device(device, length, write, logs)) co_return false;
    }
  } else {
    for (const auto& frame : frames) {
      auto write = [&](boost::system::error_code& e) { return device.try_write(frame, e); };
      if (!co_await write_to_device(device, frame.size(), write, logs)) co_return false;
    }
  }
  co_return true;
}

// Server to adapter. Takes the datagrams that have arrived, a batch at a
// time: frames go to the adapter, Pong values to the ping cycles. A device
// with offloads gets consecutive segments of one TCP flow joined into one
// packet. One receive may bring many coalesced datagrams: their frames go
// out every kPerTurn frames, and the thread's other tasks (the adapter's
// reads, which carry this side's acknowledgements) get their turn as
// often, so that no frame waits behind a whole batch. A receive that found
// fewer datagrams than it had room for took all there were: the pump waits
// then without asking again (a call less per wake-up). Ends when stopped,
// when the socket is gone, or at a Pong once the ping cycles' receiver is
// gone.
template <shared::DatagramTransport Transport, FrameDevice Device>
boost::asio::awaitable<void> datagrams_to_tap(Transport& transport, Device& device,
                                              runtime::Sender<std::uint32_t> pongs, shared::SessionCipher cipher,
                                              shared::ReceiveState& state, std::size_t batch = kDefaultBatch,
                                              bool coalesced_receives = false) {
  const std::size_t batch_limit = batch_size(batch);
  // A run that the system coalesced needs more room than one datagram.
  const std::size_t slot_size =
      coalesced_receives ? shared::UdpTransport::kCoalescedBufferSize : shared::kMaxDatagramSize;
  std::vector<std::uint8_t> storage(batch_limit * slot_size);
  std::vector<shared::ReceivedDatagram> slots(batch_limit);
  PumpLogs logs;
  // The frames not yet written, pointing into `storage`.
  std::vector<std::span<const std::uint8_t>> frames;
  frames.reserve(kPerTurn + shared::UdpTransport::kMaxSegments);
  shared::offload::Coalescer coalescer;
  std::vector<std::span<const std::uint8_t>> parts;
  std::size_t unbroken = 0;
  bool drained = false;
  for (;;) {
    if (drained) {
      drained = false;
      unbroken = 0;
      if (co_await transport.wait_readable()) co_return;
    }
    for (std::size_t i = 0; i < batch_limit; ++i)
      slots[i].buffer = std::span(storage).subspan(i * slot_size, slot_size);
    boost::system::error_code ec;
    const std::size_t n = transport.try_receive_many(slots, ec);
    if (ec) {
      unbroken = 0;
      if (shared::would_block(ec)) {
        if (co_await transport.wait_readable()) co_return;
      } else if (ec.value() == EBADF || ec.value() == ENOTSOCK) {
        co_return;  // not a failed receive but a socket that is gone: retrying would spin
      }
      // Any other failed receive is dropped without a log line.
      continue;
    }
    frames.clear();
    bool pongs_gone = false;
    for (std::size_t i = 0; i < n && !pongs_gone; ++i) {
      shared::for_each_datagram(slots[i], shared::kMaxDatagramSize, [&](std::span<std::uint8_t> datagram) {
        if (pongs_gone) return;
        ++unbroken;
        auto message = shared::accept_datagram(datagram, slots[i].from, cipher, state);
        if (!message) return;
        if (const auto* pong = std::get_if<shared::ToClientMessages::Pong>(&message->value)) {
          pongs_gone = !pongs.send(pong->value);
          return;
        }
        frames.push_back(std::get<shared::EthernetFrame>(message->value).frame);
      });
      if (frames.size() >= kPerTurn || i + 1 == n || pongs_gone) {
        if (!co_await write_frames(device, frames, coalescer, parts, logs)) co_return;
        frames.clear();
      }
      if (unbroken >= kPerTurn && !pongs_gone) {
        unbroken = 0;
        if (co_await yield_turn()) co_return;
      }
    }
    if (pongs_gone) co_return;
    drained = n < batch_limit;
  }
}

}  // namespace pumps
}  // namespace client
