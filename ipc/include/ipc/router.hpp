#pragma once
// The router: one thread that receives on every registered receiving end and
// hands each message to its route, so callers need no thread of their own
// per channel.
//
// Per route, messages are decoded and delivered one at a time, in arrival
// order, on the router thread. When every sending end of the route's channel
// is gone (the peer let go of it or its process ended) and the queued
// messages are delivered, the router calls the route's release hook once and
// then destroys the callback and the hook. A slow callback delays every
// route: callbacks should hand work on rather than do it.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "ipc/channel.hpp"

namespace ipc {

class Router {
 public:
  using MessageHandler = std::move_only_function<void(Message)>;
  using ReleaseHook = std::move_only_function<void()>;

  // The process-wide router; its thread starts on the first route added. It
  // lives until the process ends.
  static Router& global();

  // A router of one's own (tests). Its destructor stops the thread and drops
  // the routes still open without calling their release hooks; it must not
  // run on the router thread.
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `receiver`: `handler` gets every message as received (attached
  // ends included), `release` runs when the channel closes. Callable from
  // any thread, a callback included. The router thread is started here on
  // first use; failing to start it is fatal.
  void add_raw_route(Receiver receiver, MessageHandler handler, ReleaseHook release = {});

  // A typed route: each message goes through `decoder` (Message -> a decode
  // result) and its result to `callback`.
  template <typename Decoder, typename Callback>
  void add_route(Receiver receiver, Decoder decoder, Callback callback, ReleaseHook release = {}) {
    static_assert(std::is_invocable_v<Decoder&, Message>);
    static_assert(std::is_invocable_v<Callback&, std::invoke_result_t<Decoder&, Message>>);
    add_raw_route(
        std::move(receiver),
        [decoder = std::move(decoder), callback = std::move(callback)](Message message) mutable {
          callback(decoder(std::move(message)));
        },
        std::move(release));
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ipc
