#pragma once
// Move-only owner of an implementation's object, closed when dropped: the
// shape of the Windows handle types (HKEY, HDEVINFO, HANDLE). Each facility
// declares `void close_state(State*) noexcept` for its state type; the linked
// implementation (host or fake) defines the state and its closing.

#include <utility>

namespace platform {

template <typename State>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(State* state) noexcept : state_(state) {}
  ~UniqueHandle() { reset(); }

  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }

  void reset() noexcept {
    if (state_ != nullptr) {
      close_state(std::exchange(state_, nullptr));
    }
  }
  State* get() const noexcept { return state_; }
  State* release() noexcept { return std::exchange(state_, nullptr); }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  State* state_ = nullptr;
};

}  // namespace platform
