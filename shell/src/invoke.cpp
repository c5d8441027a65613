/*
 * Copies of a Responder share one state, so only the first resolve or reject is delivered and any
 * later answer from any copy is dropped. A Channel passes each message to its deliverer under its
 * id.
 */
#include "shell/invoke.hpp"

namespace shell {

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) { state_->deliver = std::move(deliver); }

void Responder::answer(bool ok, Json value) const {
  // The atomic exchange both tests and sets the flag, so two answers racing on different threads
  // still deliver only once.
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->deliver) state_->deliver(ok, std::move(value));
}

void Responder::resolve(Json value) const { answer(true, std::move(value)); }
void Responder::reject(Json error) const { answer(false, std::move(error)); }
bool Responder::answered() const { return state_ && state_->answered.load(); }

void Channel::send(Json message) const {
  if (deliver_) deliver_(id_, std::move(message));
}

}  // namespace shell
