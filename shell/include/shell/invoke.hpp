#pragma once
// One call from a page: the command, its arguments, who called, and the
// ends the answer and channel messages go back through.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

using Json = nlohmann::json;
class Window;

// Answers one call exactly once, from any thread; later answers are dropped.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, Json value)>;

  Responder() = default;
  explicit Responder(Deliver deliver);

  void resolve(Json value) const;
  // `error` is what the page's promise rejects with, normally a JSON string.
  void reject(Json error) const;
  bool answered() const;

 private:
  struct State {
    Deliver deliver;
    std::atomic<bool> answered{false};
  };
  void answer(bool ok, Json value) const;
  std::shared_ptr<State> state_;
};

// A page-allocated channel: messages arrive in the order they are sent, and
// before any answer sent after them.
class Channel {
 public:
  using Deliver = std::function<void(std::int64_t id, Json message)>;

  Channel(std::int64_t id, Deliver deliver) : id_(id), deliver_(std::move(deliver)) {}
  std::int64_t id() const { return id_; }
  void send(Json message) const;

 private:
  std::int64_t id_;
  Deliver deliver_;
};

// The web view a call came from.
struct Caller {
  std::string label;
  // The window the web view belongs to; null for a web view that is not a
  // window's own.
  std::shared_ptr<Window> window;
};

struct Invocation {
  std::string command;
  Json args = Json::object();  // always an object
  Caller caller;
  Responder responder;
  Channel::Deliver channels;  // how channel messages reach the calling page

  Channel channel(std::int64_t id) const { return Channel(id, channels); }
};

}  // namespace shell
