// The page server's listening socket. Internal to the package: `New` makes it, and the
// serving loop accepts on it.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "localweb/server.h"

namespace localweb::internal {

class TcpListener : public Listener {
 public:
  TcpListener(std::shared_ptr<boost::asio::io_context> io, boost::asio::ip::tcp::acceptor acceptor,
              std::string addr)
      : io_(std::move(io)), acceptor_(std::move(acceptor)), addr_(std::move(addr)) {}

  const std::string& Addr() const override { return addr_; }
  void Close() override;

  bool closed() const { return closed_; }
  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  const std::shared_ptr<boost::asio::io_context>& io() const { return io_; }

 private:
  std::shared_ptr<boost::asio::io_context> io_;  // declared first: outlives the acceptor
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace localweb::internal
