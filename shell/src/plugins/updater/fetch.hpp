#pragma once
// HTTPS downloads with libcurl: HTTPS only (redirects included), the system
// trust store unless a CA file is given, a size limit and a bound on time
// without progress.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "shell/error.hpp"

namespace shell::plugins::detail {

struct FetchLimits {
  std::uint64_t max_bytes = 0;
  std::chrono::seconds connect_timeout{30};
  // The transfer fails when less than one byte arrived in this time.
  std::chrono::seconds stall_timeout{30};
};

struct FetchRequest {
  std::string url;
  std::string user_agent;
  std::optional<std::string> ca_file;  // trusted instead of the system store
  FetchLimits limits;
  // Called once before the first byte of the body (or at its end when it is
  // empty) with the announced length, when known; then for each piece.
  std::function<void(std::optional<std::uint64_t> content_length)> on_started;
  std::function<void(std::size_t chunk)> on_chunk;
};

struct FetchResponse {
  long status = 0;
  std::string body;
};

// Initialises libcurl once per process; call before threads use fetch().
void init_fetch();

// Fails on a URL that is not https, on transport errors, on HTTP statuses of
// 400 and above, on a body shorter than announced and on one above the limit.
std::expected<FetchResponse, Error> fetch(const FetchRequest& request);

}  // namespace shell::plugins::detail
