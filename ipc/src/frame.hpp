#pragma once
// Sending and receiving one message record on a channel socket.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>

#include "ipc/channel.hpp"

namespace ipc::detail {

// Payloads up to this size travel inside the record itself.
inline constexpr std::size_t kInlinePayloadLimit = 32 * 1024;
inline constexpr std::size_t kMaxRecordSize = 2 + kMaxAttachedEnds + kInlinePayloadLimit;

// Sends one message; `force_file` puts the payload in a memory file. An I/O
// error of kind TimedOut when the peer has not taken it by `deadline`.
std::expected<void, ChannelError> send_message(int socket, Message message, bool force_file,
                                               std::chrono::steady_clock::time_point deadline);
// Receives one message; without `wait`, an empty result when none is queued.
// Malformed records are I/O errors of kind InvalidData and are dropped whole.
std::expected<std::optional<Message>, ChannelError> receive_message(int socket, bool wait);
// False when the deadline passed first.
std::expected<bool, ChannelError> wait_readable(int socket,
                                                std::optional<std::chrono::steady_clock::time_point> deadline);
ChannelError timed_out();

}  // namespace ipc::detail
