/*
 * Encodes and decodes the app/service messages with the compact codec writer and reader: each
 * payload starts with the active variant's index as a varint, followed by that variant's fields in
 * declaration order. Encoding toward the app can move a sending end into the message's attached
 * ends and write its position in the payload. Decoding on the app side turns that position back
 * into a Sender. Every decode failure becomes a SerializationError that keeps the codec's error
 * kind.
 */
#include "ipc/app_messages.hpp"

#include <type_traits>

namespace ipc {

namespace {

// Merges several lambdas into one callable with all their call operators, so std::visit picks the
// lambda for the active alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// clang 16 (the fuzz build) deduces no aggregate with bases by itself.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Writes the variant index (0 for IPv4, 1 for IPv6), the raw address bytes, then the port as a
// varint; flow info and scope id are never written.
void write_socket_address(codec::Writer& w, const SocketAddress& address) {
  std::visit(Overloaded{
                 [&](const SocketAddressV4& a) {
                   w.varint(0);
                   w.raw(a.ip);
                   w.varint(a.port);
                 },
                 [&](const SocketAddressV6& a) {
                   w.varint(1);
                   w.raw(a.ip);
                   w.varint(a.port);
                 },
             },
             address);
}

// Reads in the order write_socket_address writes: index, then 4 or 16 raw bytes, then a port that
// must fit in 16 bits. An index above 1 is UnknownVariant.
codec::Result<SocketAddress> read_socket_address(codec::Reader& r) {
  auto variant = r.varint_u32();
  if (!variant) return std::unexpected(variant.error());
  switch (*variant) {
    case 0: {
      auto ip = r.array<4>();
      if (!ip) return std::unexpected(ip.error());
      auto port = r.varint_u16();
      if (!port) return std::unexpected(port.error());
      return SocketAddressV4{*ip, *port};
    }
    case 1: {
      auto ip = r.array<16>();
      if (!ip) return std::unexpected(ip.error());
      auto port = r.varint_u16();
      if (!port) return std::unexpected(port.error());
      // Flow info and scope id did not travel, so an address with nonzero values there does not
      // compare equal after a round trip.
      return SocketAddressV6{*ip, *port, 0, 0};
    }
    default: return std::unexpected(codec::ErrorKind::UnknownVariant);
  }
}

// Reads the fields in exactly the order the StartVpn branch of encode_to_service_message writes
// them. The first failing read returns its codec error, and the partly filled parameters are
// dropped.
codec::Result<VpnParameters> read_vpn_parameters(codec::Reader& r) {
  VpnParameters p;
  auto server = read_socket_address(r);
  if (!server) return std::unexpected(server.error());
  p.server_address = *server;
  auto ip = r.array<4>();
  if (!ip) return std::unexpected(ip.error());
  p.ip_address = *ip;
  auto mask = r.array<4>();
  if (!mask) return std::unexpected(mask.error());
  p.ip_mask = *mask;
  auto session_id = r.array<16>();
  if (!session_id) return std::unexpected(session_id.error());
  p.session_cipher.session_id = *session_id;
  auto key = r.array<16>();
  if (!key) return std::unexpected(key.error());
  p.session_cipher.encryption_key = *key;
  auto speed = r.varint_u32();
  if (!speed) return std::unexpected(speed.error());
  p.speed_limit_bits_per_second = *speed;
  return p;
}

SerializationError failure(codec::ErrorKind kind) { return SerializationError{kind}; }

}  // namespace

std::vector<std::uint8_t> encode_to_service_message(const ToServiceMessages& message) {
  std::vector<std::uint8_t> out;
  codec::Writer w(out);
  // The index leads the payload: CreateOrOpenTap 0, StartVpn 1, Shutdown 2, matching the cases of
  // decode_to_service_message; Shutdown adds nothing after it.
  w.varint(message.value.index());
  std::visit(Overloaded{
                 [&](const ToServiceMessages::CreateOrOpenTap& m) { w.boolean(m.reply_with_mac_address); },
                 [&](const ToServiceMessages::StartVpn& m) {
                   const VpnParameters& p = m.parameters;
                   write_socket_address(w, p.server_address);
                   w.raw(p.ip_address);
                   w.raw(p.ip_mask);
                   w.raw(p.session_cipher.session_id);
                   w.raw(p.session_cipher.encryption_key);
                   w.varint(p.speed_limit_bits_per_second);
                 },
                 [&](const ToServiceMessages::Shutdown&) {},
             },
             message.value);
  return out;
}

std::expected<Message, SerializationError> encode_to_app_message(ToAppMessages message) {
  Message out;
  codec::Writer w(out.payload);
  w.varint(message.value.index());
  // The end is taken out of the state the Sender's copies share, so every copy loses its handle
  // here. A Sender already detached yields UnknownChannelEnd.
  if (auto* set = std::get_if<ToAppMessages::SetToServiceSender>(&message.value)) {
    auto end = set->sender.take_endpoint();
    if (!end) return std::unexpected(failure(codec::ErrorKind::UnknownChannelEnd));
    // No end is attached yet, so the index written is 0, the position of the end pushed next.
    w.varint(out.ends.size());
    out.ends.push_back(std::move(*end));
  } else if (auto* mac = std::get_if<ToAppMessages::TapMacAddress>(&message.value)) {
    w.raw(mac->mac_address.bytes);
  }
  return out;
}

std::expected<void, ChannelError> send_to_service(const Sender& to_service, const ToServiceMessages& message) {
  // encode_to_service_message has no failure path, so only the send itself can report an error.
  return to_service.send(Message{encode_to_service_message(message), {}});
}

std::expected<void, ChannelError> send_to_app(const Sender& to_app, ToAppMessages message) {
  auto encoded = encode_to_app_message(std::move(message));
  if (!encoded) return std::unexpected(ChannelError::encoding(encoded.error()));
  return to_app.send(std::move(*encoded));
}

std::expected<ToServiceMessages, SerializationError> decode_to_service_message(Message message) {
  codec::Reader r(message.payload);
  auto index = r.varint_u32();
  if (!index) return std::unexpected(failure(index.error()));
  switch (*index) {
    case 0: {
      auto flag = r.boolean();
      if (!flag) return std::unexpected(failure(flag.error()));
      return ToServiceMessages{ToServiceMessages::CreateOrOpenTap{*flag}};
    }
    case 1: {
      auto parameters = read_vpn_parameters(r);
      if (!parameters) return std::unexpected(failure(parameters.error()));
      return ToServiceMessages{ToServiceMessages::StartVpn{*parameters}};
    }
    case 2: return ToServiceMessages{ToServiceMessages::Shutdown{}};
    default: return std::unexpected(failure(codec::ErrorKind::UnknownVariant));
  }
  // `message.ends` is closed on return.
}

std::expected<ToAppMessages, SerializationError> decode_to_app_message(Message message) {
  codec::Reader r(message.payload);
  auto index = r.varint_u32();
  if (!index) return std::unexpected(failure(index.error()));
  switch (*index) {
    case 0: {
      // The index is read as a 64-bit varint and checked against the attached ends before use. For
      // example, with one end attached, index 0 is taken and index 1 is UnknownChannelEnd.
      auto end_index = r.varint_u64();
      if (!end_index) return std::unexpected(failure(end_index.error()));
      if (*end_index >= message.ends.size()) {
        return std::unexpected(failure(codec::ErrorKind::UnknownChannelEnd));
      }
      // from_endpoint hands a receiving end back untouched inside the error, and that end closes
      // when the error result is discarded.
      auto sender = Sender::from_endpoint(std::move(message.ends[static_cast<std::size_t>(*end_index)]));
      // A receiving end where a sending end belongs names no usable end.
      if (!sender) return std::unexpected(failure(codec::ErrorKind::UnknownChannelEnd));
      return ToAppMessages{ToAppMessages::SetToServiceSender{std::move(*sender)}};
    }
    case 1: {
      auto mac = r.array<6>();
      if (!mac) return std::unexpected(failure(mac.error()));
      return ToAppMessages{ToAppMessages::TapMacAddress{tap_windows::MacAddress{*mac}}};
    }
    case 2: return ToAppMessages{ToAppMessages::StatusReportFirsPingSucceed{}};
    case 3: return ToAppMessages{ToAppMessages::StatusReportVpnPingFailed{}};
    default: return std::unexpected(failure(codec::ErrorKind::UnknownVariant));
  }
  // The ends no index named are closed on return.
}

}  // namespace ipc
