/*
 * Downloads one HTTPS URL with a libcurl easy handle and turns libcurl's outcome into an Error
 * with a readable message. fetch() checks the scheme, sets HTTPS-only protocols, timeouts and the
 * size limit, then runs the transfer with on_body as the write callback. A Transfer reached
 * through the callback's user pointer carries the byte count, the start flag and any sink error
 * back to fetch(). After the transfer, fetch() picks one error in this order: the sink's own
 * error, the deadline, the size limit, then libcurl's text.
 */
#include "updater/fetch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace shell::plugins::detail {

namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Uses libcurl's own URL parser, the same one the transfer uses, so the scheme checked is the
// scheme fetched; a URL it cannot parse counts as not HTTPS.
bool is_https(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  bool https = std::string_view(scheme) == "https";
  curl_free(scheme);
  return https;
}

// request must outlive the transfer, which holds because the caller's request lives through the
// whole call to fetch().
struct Transfer {
  const FetchRequest* request;
  CURL* curl;
  FetchResponse response;
  std::uint64_t received = 0;
  bool started = false;
  bool too_large = false;
  std::optional<Error> sink_error;

  // Reports the start at most once, from the first accepted chunk or, for an empty body, from
  // fetch() after success; libcurl's -1 for an unannounced length becomes nullopt.
  void start() {
    if (started) return;
    started = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
    if (request->on_started)
      request->on_started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                      : std::nullopt);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Checked before the piece is taken, so nothing past the limit reaches the sink: with a limit of
  // 100 and 80 bytes received, a 30-byte chunk is refused.
  if (t->received + n > t->request->limits.max_bytes) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->start();
  if (t->request->on_data) {
    if (auto taken = t->request->on_data({data, n}); !taken) {
      // Kept so fetch() can return the sink's own error instead of libcurl's generic write
      // failure.
      t->sink_error = std::move(taken.error());
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response.body.append(data, n);
  }
  t->received += n;
  if (t->request->on_chunk && n > 0) t->request->on_chunk(n);
  return n;
}

}  // namespace

void init_fetch() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<FetchResponse, Error> fetch(const FetchRequest& request) {
  init_fetch();
  if (!is_https(request.url)) return std::unexpected(Error(fmt::format("Refusing {}: not an HTTPS URL", request.url)));
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return std::unexpected(Error("Cannot start a download"));
  Transfer transfer{&request, curl.get(), {}, 0, false, false, std::nullopt};
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  // Redirects stay on HTTPS too; a libcurl that cannot promise it is not used.
  if (curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") != CURLE_OK)
    return std::unexpected(
        Error(fmt::format("Cannot download {}: libcurl refuses the HTTPS-only settings", request.url)));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Makes statuses of 400 and above fail the transfer instead of delivering the error page as the
  // body.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.limits.connect_timeout.count()));
  // With LOW_SPEED_TIME, a transfer averaging under one byte per second for the stall timeout is
  // aborted.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.limits.stall_timeout.count()));
  auto deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(request.limits.deadline).count();
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline_ms));
  // Lets libcurl refuse an announced length over the limit before any body arrives; on_body still
  // enforces the limit when no length or a false one is sent.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limits.max_bytes));
  if (request.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
    // Only the given CA file is trusted; the default certificate folder is cleared so it adds
    // nothing.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  auto began = std::chrono::steady_clock::now();
  CURLcode code = curl_easy_perform(c);
  // Checked first: a sink failure also makes libcurl report a write error, which must not hide the
  // sink's message.
  if (transfer.sink_error) return std::unexpected(std::move(*transfer.sink_error));
  // libcurl says "timed out" for the stall bound and the deadline alike.
  if (code == CURLE_OPERATION_TIMEDOUT && std::chrono::steady_clock::now() - began >= request.limits.deadline)
    return std::unexpected(Error(fmt::format("Download of {} did not finish within the time limit of {}", request.url,
                                             duration_text(request.limits.deadline))));
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(Error(
        fmt::format("Download of {} is larger than the limit of {} bytes", request.url, request.limits.max_bytes)));
  if (code != CURLE_OK)
    return std::unexpected(
        Error(fmt::format("Download of {} failed: {}", request.url, error[0] ? error : curl_easy_strerror(code))));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  // Reports the start for an empty body, which never reached on_body.
  transfer.start();
  return std::move(transfer.response);
}

std::string duration_text(std::chrono::seconds duration) {
  auto count = duration.count();
  // 900 seconds gives "15 minutes" and 60 gives "1 minute"; 90 is not whole minutes and gives "90
  // seconds", and 0 gives "0 seconds".
  if (count != 0 && count % 60 == 0) return fmt::format("{} minute{}", count / 60, count == 60 ? "" : "s");
  return fmt::format("{} second{}", count, count == 1 ? "" : "s");
}

}  // namespace shell::plugins::detail
