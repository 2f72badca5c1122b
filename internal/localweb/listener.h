// The page server's listening socket and the thread that will serve it. Internal to the
// package: `New` makes both, and the serving loop accepts on the socket, on that thread.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "localweb/server.h"

namespace localweb::internal {

class TcpListener : public Listener {
 public:
  TcpListener(std::shared_ptr<boost::asio::io_context> io, boost::asio::ip::tcp::acceptor acceptor,
              std::string addr)
      : io_(std::move(io)), acceptor_(std::move(acceptor)), addr_(std::move(addr)) {}
  ~TcpListener() override { StopThread(); }

  const std::string& Addr() const override { return addr_; }
  void Close() override;

  // Starts the serving thread, which runs what is posted to io() from then on. Made with the
  // listener, before anyone is told the page's address: a process that cannot make it has no
  // page to offer. Fails with the system's error.
  platform::Error StartThread();
  // Ends the serving thread, whatever it runs, and waits for it.
  void StopThread();

  bool closed() const { return closed_; }
  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  const std::shared_ptr<boost::asio::io_context>& io() const { return io_; }

 private:
  std::shared_ptr<boost::asio::io_context> io_;  // declared first: outlives the acceptor
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string addr_;
  std::atomic<bool> closed_{false};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace localweb::internal
