#include "compat/fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

namespace compat::fake {
namespace {

// Clients hang up while we still write (a refused body, a rejected certificate); that must
// fail the write, not kill the test process.
void IgnoreSigpipe() {
  // The signal disposition belongs to the whole process, so setting it once is enough. Conn's send
  // passes MSG_NOSIGNAL, but SSL_write has no such flag and depends on this.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::generic_category().message(errno));
}

std::string StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

// A certificate that is right in every way but trust: valid now, naming 127.0.0.1 as its
// address, signed by its own key. Only a client that checks the chain can refuse it.
SslCtxPtr SelfSignedContext(const std::string& address) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) throw std::runtime_error("cannot make a key");
  // The version field counts from zero: 2 means X.509 v3, the version that allows the extension
  // added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting a minute in the past keeps a client from finding the certificate not yet valid; it
  // expires an hour after the start.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(address.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::string san = "IP:" + address;
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str()));
  // Signing comes last because the signature covers the fields and the extension; a later change
  // would invalidate it.
  if (!ext || !X509_add_ext(cert.get(), ext.get(), -1) ||
      !X509_sign(cert.get(), key.get(), EVP_sha256())) {
    throw std::runtime_error("cannot make a certificate");
  }
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    throw std::runtime_error("cannot make a TLS context");
  }
  // The context holds its own references to the certificate and key, so both local pointers may
  // release theirs on return.
  return ctx;
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  // Borrows both handles: Serve owns the SSL object and Run closes the descriptor. A null `ssl`
  // means plain TCP.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  long Read(char* buf, std::size_t n) {
    if (ssl_) return SSL_read(ssl_, buf, static_cast<int>(n));
    return recv(fd_, buf, n, 0);
  }
  // One send may take only part of the data, so the loop drops what was sent and goes on with the
  // rest. False means the connection failed, perhaps after some bytes had gone out.
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Bytes already decrypted by OpenSSL do not show up in poll.
  bool HasBuffered() const { return ssl_ && SSL_pending(ssl_) > 0; }

 private:
  int fd_;
  SSL* ssl_;
};

}  // namespace

struct Server::Tls {
  SslCtxPtr ctx;
};

Answer Reply(int status, std::string_view body, std::string_view headers) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
  // A 204 answer has no body, so it carries no length. Reply(404, "") does get "Content-Length:
  // 0", which tells the client not to wait for a body.
  if (status != 204) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += headers;
  raw += "Connection: close\r\n\r\n";
  raw += body;
  return {.raw = raw};
}

Server::Server(std::map<std::string, Answer> answers, Transport transport, std::string_view address)
    : answers_(std::move(answers)), host_(address) {
  IgnoreSigpipe();
  if (transport == Transport::kSelfSignedTls) {
    tls_ = std::make_unique<Tls>(Tls{SelfSignedContext(host_)});
  }
  bool v6 = host_.find(':') != std::string::npos;
  listen_fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Fail("socket");
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host_.c_str(), &a->sin6_addr);
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, host_.c_str(), &a->sin_addr);
    len = sizeof(*a);
  }
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) Fail("bind");
  if (listen(listen_fd_, 16) != 0) Fail("listen");
  // The port in `addr` was left at 0, so bind picked a free one; this reads back which.
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) Fail("getsockname");
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) Fail("pipe");
  // Started last, because Run uses the listening socket, the pipe and the TLS context at once.
  // Clients connecting earlier wait in the listen queue.
  thread_ = std::thread([this] { Run(); });
}

Server::~Server() {
  // The thread must have ended before the descriptors it polls are closed.
  Stop();
  close(stop_pipe_[0]);
  close(listen_fd_);
}

void Server::Stop() {
  // After a join the thread is no longer joinable, so a second call, such as the destructor's,
  // does not close the pipe end twice.
  if (!thread_.joinable()) return;
  // Closing the pipe's write end wakes every wait of the serving thread for good.
  close(stop_pipe_[1]);
  thread_.join();
}

std::string Server::URL(std::string_view path) const {
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) +
         std::string(path);
}

std::vector<std::string> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> Server::HandshakeFailures() const {
  std::lock_guard lock(mu_);
  return handshake_failures_;
}

// Waits until `fd` has data, a hang-up or an error, and returns false once the server is stopping,
// even if `fd` is ready too. Nothing is ever written to the pipe: closing its write end raises
// POLLHUP, which poll reports unasked.
bool Server::WaitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return fds[1].revents == 0;
}

void Server::Run() {
  while (WaitReadable(listen_fd_)) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the handshake, so connections that fail it are included.
    ++connections_;
    Serve(fd);
    close(fd);
  }
}

void Server::Serve(int fd) {
  // A client that stops mid-handshake must not hold the serving thread forever.
  timeval timeout{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  SslPtr ssl;
  if (tls_) {
    ssl.reset(SSL_new(tls_->ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    // OpenSSL's error queue belongs to the thread and outlives a connection; without clearing it,
    // an old entry could be reported as this handshake's reason.
    ERR_clear_error();
    if (SSL_accept(ssl.get()) != 1) {
      unsigned long code = ERR_get_error();
      std::lock_guard lock(mu_);
      handshake_failures_.push_back(code != 0 ? ERR_reason_error_string(code) : "no reason");
      return;
    }
  }
  Conn conn(fd, ssl.get());

  std::string head;
  // Searches all that has arrived, so a blank line split between two reads is still found.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!conn.HasBuffered() && !WaitReadable(fd)) return;
    char buf[4096];
    long n = conn.Read(buf, sizeof(buf));
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // Drops the blank line and any body bytes read along with the head.
  head.resize(head.find("\r\n\r\n"));
  {
    // Recorded before answering, so a client that has its answer can rely on finding its request
    // in Requests().
    std::lock_guard lock(mu_);
    requests_.push_back(head);
  }

  // "GET /path HTTP/1.1": the path is the second word of the first line.
  std::size_t start = head.find(' ') + 1;
  // For "GET /v1/version HTTP/1.1", `start` is 4 and the next space is at 15, giving the 11
  // characters "/v1/version". A query string stays part of the key.
  std::string path = head.substr(start, head.find(' ', start) - start);
  auto it = answers_.find(path);
  Answer answer = it != answers_.end() ? it->second : Reply(404, "");
  if (!conn.WriteAll(answer.raw)) return;
  // Until the client gives up or the test ends; either way there is nothing more to send.
  if (answer.hang) WaitReadable(fd);
  // Sends the TLS closing alert, which lets the client tell a finished answer from a cut
  // connection; the client's own alert is not awaited.
  if (ssl) SSL_shutdown(ssl.get());
}

ClosedPort::ClosedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // INADDR_LOOPBACK is in host byte order, hence htonl. The port stays 0, so the system chooses
  // it.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) Fail("bind");
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) Fail("getsockname");
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() { close(fd_); }

}  // namespace compat::fake
