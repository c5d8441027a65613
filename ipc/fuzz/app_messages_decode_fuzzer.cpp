// Decodes arbitrary payloads as the service's and the app's messages. The
// first input byte picks the decoder (bit 0) and how many channel ends are
// attached (bits 1-2); the rest is the payload. What decodes encodes back to
// a message that decodes the same, and no descriptor is left open.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "fuzz_support.hpp"
#include "ipc/app_messages.hpp"

namespace {

using namespace ipc;
using fuzz::check;

void service_side(Message message) {
  auto decoded = decode_to_service_message(std::move(message));
  if (!decoded) {
    check(decoded.error().display() == SerializationError::kText);
    return;
  }
  const auto encoded = encode_to_service_message(*decoded);
  auto again = decode_to_service_message(Message{encoded, {}});
  check(again.has_value() && *again == *decoded);
}

void app_side(Message message) {
  auto decoded = decode_to_app_message(std::move(message));
  if (!decoded) {
    check(decoded.error().display() == SerializationError::kText);
    return;
  }
  if (auto* set = std::get_if<ToAppMessages::SetToServiceSender>(&decoded->value)) check(set->sender.holds_handle());
  const std::size_t variant = decoded->value.index();
  std::optional<tap_windows::MacAddress> mac;
  if (auto* m = std::get_if<ToAppMessages::TapMacAddress>(&decoded->value)) mac = m->mac_address;
  auto encoded = encode_to_app_message(std::move(*decoded));
  check(encoded.has_value());
  auto again = decode_to_app_message(std::move(*encoded));
  check(again.has_value() && again->value.index() == variant);
  if (mac) check(std::get<ToAppMessages::TapMacAddress>(again->value).mac_address == *mac);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  const int before = fuzz::lowest_free_descriptor();
  {
    Message message;
    message.payload.assign(data + 1, data + size);
    const int ends = (data[0] >> 1) & 3;
    for (int i = 0; i < ends; ++i)
      message.ends.push_back(fuzz::fresh_end(i % 2 == 0 ? Endpoint::Side::Sending : Endpoint::Side::Receiving));
    if ((data[0] & 1) == 0) {
      service_side(std::move(message));
    } else {
      app_side(std::move(message));
    }
  }
  check(fuzz::lowest_free_descriptor() == before);
  return 0;
}
