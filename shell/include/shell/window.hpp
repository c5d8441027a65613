#pragma once
// A web-view window as apps, plugins and commands see it. Every member may
// be called from any thread: on the main thread it acts at once, elsewhere
// the request is posted to the main loop and waited for.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "shell/error.hpp"

namespace shell {

enum class UserAttention { Critical, Informational };

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual std::expected<void, Error> show() = 0;
  virtual std::expected<void, Error> hide() = 0;
  virtual std::expected<void, Error> unminimize() = 0;
  // Brings the window to the foreground when it is visible, not minimised
  // and not already in front.
  virtual std::expected<void, Error> set_focus() = 0;
  virtual std::expected<void, Error> destroy() = 0;
  virtual std::expected<void, Error> request_user_attention(std::optional<UserAttention> kind) = 0;

  // The cookies the web view's store holds for `url`, in the store's order.
  // The query runs on the main loop and the calling thread waits for it;
  // an event loop that has ended is an error. Must not be called on the
  // main thread.
  virtual std::expected<std::vector<Cookie>, Error> cookies_for_url(const std::string& url) = 0;
};

}  // namespace shell
