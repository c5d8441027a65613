#pragma once
// The pages' event subscriptions. Each listener is a page channel of one
// window; an emit sends {event, id, payload} on every matching channel.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.hpp"

namespace shell::gtk {

inline constexpr std::string_view kCloseRequested = "window-close-requested";

class EventHub {
 public:
  // Letters, digits, '-', '/', ':' and '_', at least one.
  static bool valid_name(std::string_view event);

  // The new listener's id.
  std::uint64_t listen(std::string event, std::string label, std::int64_t channel, Channel::Deliver deliver);
  // False when `label` has no such listener.
  bool unlisten(std::string_view label, std::string_view event, std::uint64_t id);
  // Drops every listener of `label` (its window is gone or shows a new page).
  void forget(std::string_view label);
  bool listens(std::string_view label, std::string_view event) const;
  // To every listener of `event`, or only to those of `label`; in the order
  // they subscribed.
  void emit(std::string_view event, const Json& payload, std::optional<std::string_view> label = std::nullopt) const;

 private:
  struct Listener {
    std::uint64_t id;
    std::string event;
    std::string label;
    std::int64_t channel;
    Channel::Deliver deliver;
  };
  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint64_t next_id_ = 1;
};

}  // namespace shell::gtk
