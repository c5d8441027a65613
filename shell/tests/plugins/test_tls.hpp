#pragma once
// A tiny HTTPS server on 127.0.0.1 for the updater's tests, with a CA and a
// server certificate made at run time. One connection at a time; each
// answer closes its connection.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/unique_fd.hpp"

namespace shell::testing {

struct Route {
  enum class Mode {
    Full,       // Content-Length and the whole body
    Truncated,  // Content-Length of the whole body, then half of it
    NoLength,   // no Content-Length, the whole body, then close
    Chunked,    // chunked transfer coding: the body `repeat` times, a chunk each
    Drip,       // Content-Length of the whole body, then two bytes every half second
  };
  int status = 200;
  std::string body;
  Mode mode = Mode::Full;
  std::uint64_t repeat = 1;  // Chunked only
};

class TlsServer {
 public:
  // Writes the CA certificate to `ca_file`.
  explicit TlsServer(const std::filesystem::path& ca_file);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  void set(const std::string& path, Route route);
  // How many requests asked for `path`.
  int hits(const std::string& path) const;
  // Body bytes of `path` that were handed to connections.
  std::uint64_t bytes_sent(const std::string& path) const;

 private:
  void serve();
  void answer(int fd);

  struct Tls;
  Tls* tls_ = nullptr;
  base::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Route, std::less<>> routes_;
  std::map<std::string, int, std::less<>> hits_;
  std::map<std::string, std::uint64_t, std::less<>> sent_;
  std::thread thread_;
};

// A TCP port on 127.0.0.1 that refuses connections while this lives: bound,
// never listening.
class RefusingPort {
 public:
  RefusingPort();
  std::uint16_t port() const { return port_; }

 private:
  base::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace shell::testing
