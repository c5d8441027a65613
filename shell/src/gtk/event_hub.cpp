/*
 * Keeps a mutex-guarded list of listeners, each tied to a window label and a page channel, with
 * ids drawn from a counter that starts at 1. listen, unlisten, forget and listens change or read
 * that list under the lock. emit copies the matching channels under the lock and sends to them
 * after releasing it.
 */
#include "event_hub.hpp"

#include <algorithm>
#include <cctype>

namespace shell::gtk {

bool EventHub::valid_name(std::string_view event) {
  return !event.empty() && std::ranges::all_of(event, [](char c) {
    // The cast to unsigned char keeps isalnum defined for bytes above 127. For example,
    // "app:ready" passes, while "a b" fails on the space.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::uint64_t EventHub::listen(std::string event, std::string label, std::int64_t channel, Channel::Deliver deliver) {
  std::lock_guard lock(mutex_);
  // Ids only ever increase, so an id is not handed out again after unlisten.
  std::uint64_t id = next_id_++;
  listeners_.push_back({id, std::move(event), std::move(label), channel, std::move(deliver)});
  return id;
}

bool EventHub::unlisten(std::string_view label, std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // The id, the event and the label must all match, so a call naming another window's label
  // removes nothing from this window.
  return std::erase_if(listeners_,
                       [&](const Listener& l) { return l.id == id && l.event == event && l.label == label; }) > 0;
}

void EventHub::forget(std::string_view label) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.label == label; });
}

bool EventHub::listens(std::string_view label, std::string_view event) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(listeners_, [&](const Listener& l) { return l.label == label && l.event == event; });
}

void EventHub::emit(std::string_view event, const Json& payload, std::optional<std::string_view> label) const {
  std::vector<Channel> targets;
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_) {
      // Without a label, every listener of the event matches; with a label, only that window's
      // listeners match.
      if (l.event != event || (label && l.label != *label)) continue;
      targets.emplace_back(l.channel, l.deliver);
      ids.push_back(l.id);
    }
  }
  // Delivered outside the lock: a delivery may subscribe or unsubscribe.
  for (std::size_t i = 0; i < targets.size(); ++i)
    targets[i].send(Json{{"event", event}, {"id", ids[i]}, {"payload", payload}});
}

}  // namespace shell::gtk
