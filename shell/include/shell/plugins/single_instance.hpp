#pragma once
// Keeps an app to one instance per user. The first start holds the named
// mutex "<identifier>-sim" and a hidden message window (class
// "<identifier>-sic", title "<identifier>-siw"); a later start hands its
// working directory and arguments to that window and ends with exit code 0
// before any window of its own exists. The running instance gets them through
// the callback, on its main loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace shell::plugins::single_instance {

using Callback = std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;

// dwData of the hand-over's WM_COPYDATA message.
inline constexpr std::uintptr_t HANDOVER_DATA_ID = 1542;

// The plugin; register it before any other so that a second start ends first.
std::unique_ptr<Plugin> init(Callback callback);

// "cwd|arg0|arg1…" followed by one NUL byte.
std::string encode_handover(std::string_view cwd, std::span<const std::string> args);

struct Handover {
  std::string cwd;
  std::vector<std::string> args;
};
// The text up to the first NUL (or the end), invalid UTF-8 replaced, split at
// every "|": the working directory first.
Handover decode_handover(std::span<const std::uint8_t> data);

}  // namespace shell::plugins::single_instance
