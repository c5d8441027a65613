#include "test_tls.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace shell::testing {

namespace {

// Every set-up failure becomes an exception, so a test stops at construction instead of running
// against a half-made server.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("test TLS set-up failed: {}", what));
}

// Returns null on failure; the constructor checks both keys at once.
EVP_PKEY* new_key() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

// The context carries the issuer and the subject so that values such as the subject key
// identifier's "hash" can be computed. X509_add_ext stores a copy, so the extension made here is
// freed once added.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  require(cert != nullptr, "certificate");
  // The value 2 means X.509 version 3, which the extensions added below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Validity runs from an hour before now to a day after, which covers a whole test run.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (issuer) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
  }
  require(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

// False once the client is gone.
bool write_all(SSL* ssl, std::string_view data) {
  // A zero or negative return means the client closed or the write failed. Otherwise the loop goes
  // on from the first byte not yet written.
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A TCP socket bound to 127.0.0.1 on a port the system picks.
base::UniqueFd bound_loopback_socket(std::uint16_t& port) {
  // SOCK_CLOEXEC keeps the socket out of programs the tests execute.
  base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one, and getsockname then reads which it chose.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  require(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
          "bind");
  port = ntohs(addr.sin_port);
  return socket;
}

}  // namespace

// Keeps the OpenSSL context type out of the header. SSL_CTX_free accepts null, so a failed
// SSL_CTX_new is still freed cleanly.
struct TlsServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

TlsServer::TlsServer(const std::filesystem::path& ca_file) : tls_(new Tls) {
  // A client that gives up early must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  EVP_PKEY* ca_key = new_key();
  EVP_PKEY* server_key = new_key();
  require(ca_key && server_key, "keys");
  // Serials 1 and 2 keep the two certificates distinct under the same issuer name.
  X509* ca = new_cert(ca_key, "Updater test CA", nullptr, ca_key, 1);
  X509* server = new_cert(server_key, "127.0.0.1", ca, ca_key, 2);
  FILE* out = std::fopen(ca_file.c_str(), "w");
  require(out != nullptr && PEM_write_X509(out, ca) == 1, "CA file");
  std::fclose(out);

  // The context takes its own references to the certificate and key, so the local ones are
  // released just below.
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  require(tls_->ctx != nullptr, "context");
  require(SSL_CTX_use_certificate(tls_->ctx, server) == 1 && SSL_CTX_use_PrivateKey(tls_->ctx, server_key) == 1,
          "server certificate");
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);

  // port_ is set before the thread starts, so url() works as soon as construction returns.
  listener_ = bound_loopback_socket(port_);
  require(::listen(listener_.get(), 16) == 0, "listen");
  thread_ = std::thread([this] { serve(); });
}

// The flag is set before the shutdown so that serve returns when accept fails. The thread is
// joined before the listener closes, and the context is deleted only once no answer can still use
// it.
TlsServer::~TlsServer() {
  stopping_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);  // wakes the accept
  thread_.join();
  listener_.reset();
  delete tls_;
}

std::string TlsServer::url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

// A later set for the same path replaces the route. An answer already running keeps the copy it
// took.
void TlsServer::set(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

// Every accepted request counts, including ones answered 404 and ones whose path could not be
// read, which count under "".
int TlsServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::uint64_t TlsServer::bytes_sent(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = sent_.find(path);
  return it == sent_.end() ? 0 : it->second;
}

// Connections are handled one at a time on this thread, so a Drip answer holds off the next client
// until it ends.
void TlsServer::serve() {
  while (!stopping_) {
    const base::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // After the destructor's shutdown, accept fails and the loop returns; other failures are
    // retried.
    if (!connection) {
      if (stopping_) return;
      continue;
    }
    answer(connection.get());
  }
}

void TlsServer::answer(int fd) {
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  // A client that rejects the certificate ends here, and nothing is counted for it.
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string request;
  char buffer[4096];
  // Reads until the blank line that ends the headers, stopping near 64 KiB. A request body is
  // never read.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  std::string path;
  // "GET /latest.json HTTP/1.1" gives "/latest.json". Any other method leaves the path empty.
  if (request.starts_with("GET ")) path = request.substr(4, request.find(' ', 4) - 4);
  // The route is copied under the lock, so set() may change the map while this answer is sent.
  Route route{404, "not found", Route::Mode::Full};
  {
    std::lock_guard lock(mutex_);
    ++hits_[path];
    if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
  }
  std::string head = fmt::format("HTTP/1.1 {} Test\r\nConnection: close\r\n", route.status);
  if (route.mode == Route::Mode::Chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (route.mode != Route::Mode::NoLength) {
    head += fmt::format("Content-Length: {}\r\n", route.body.size());
  }
  // Only body bytes that were fully written reach the totals that bytes_sent reports; headers and
  // chunk framing are left out.
  auto send_body = [&](std::string_view piece) {
    if (!write_all(ssl, piece)) return false;
    std::lock_guard lock(mutex_);
    sent_[path] += piece.size();
    return true;
  };
  std::string_view body = route.body;
  bool open = write_all(ssl, head + "\r\n");
  switch (route.mode) {
    case Route::Mode::Full:
    case Route::Mode::NoLength:
      if (open) send_body(body);
      break;
    case Route::Mode::Truncated:
      // Content-Length still names the whole size, so the client sees the connection close early.
      // For example, a 5-byte body sends 2 bytes.
      if (open) send_body(body.substr(0, body.size() / 2));
      break;
    case Route::Mode::Chunked: {
      // Every chunk is the same body, so one size line serves them all; a 1 MiB block gives
      // "100000\r\n".
      std::string size_line = fmt::format("{:x}\r\n", body.size());
      // stopping_ lets the destructor end a long stream between chunks.
      for (std::uint64_t i = 0; open && i < route.repeat && !stopping_; ++i)
        open = write_all(ssl, size_line) && send_body(body) && write_all(ssl, "\r\n");
      if (open) write_all(ssl, "0\r\n\r\n");
      break;
    }
    case Route::Mode::Drip:
      // The pace of a slow link; anything from the client (its close) ends it.
      for (std::size_t at = 0; open && at < body.size() && !stopping_; at += 2) {
        open = send_body(body.substr(at, 2));
        // Waits up to 500 ms. Any event or a poll error ends the drip, and only a timeout (0)
        // sends the next two bytes.
        pollfd client{fd, POLLIN, 0};
        if (open && ::poll(&client, 1, 500) != 0) open = false;
      }
      break;
  }
  // close_notify is sent in every mode. The descriptor itself is closed by the caller's UniqueFd.
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

RefusingPort::RefusingPort() { fd_ = bound_loopback_socket(port_); }

}  // namespace shell::testing
