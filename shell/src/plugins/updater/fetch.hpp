#pragma once
// HTTPS downloads with libcurl: HTTPS only (redirects included), the system
// trust store unless a CA file is given, a size limit kept while the body
// arrives, a bound on time without progress and a deadline for the whole.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/error.hpp"
#include "shell/plugins/updater_settings.hpp"

namespace shell::plugins::detail {

struct FetchLimits {
  std::uint64_t max_bytes = 0;
  std::chrono::seconds connect_timeout{30};
  // The transfer fails when less than one byte arrived in this time.
  std::chrono::seconds stall_timeout{30};
  // The whole transfer, connecting included, fails after this long.
  std::chrono::seconds deadline{updater_settings::download_deadline_seconds};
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
  // When set, takes the body piece by piece instead of the response; its
  // error ends the transfer and is the result.
  std::function<std::expected<void, Error>(std::string_view piece)> on_data;
};

struct FetchResponse {
  long status = 0;
  std::string body;  // empty when on_data took it
};

// Initialises libcurl once per process; call before threads use fetch().
void init_fetch();

// Fails on a URL that is not https, on transport errors, on HTTP statuses of
// 400 and above, on a body shorter than announced, on one above the limit
// (at its first byte over it) and at the deadline.
std::expected<FetchResponse, Error> fetch(const FetchRequest& request);

// "15 minutes", "1 minute", "90 seconds": a limit as its error texts say it.
std::string duration_text(std::chrono::seconds duration);

}  // namespace shell::plugins::detail
