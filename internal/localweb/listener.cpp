// The listener and its address rules: only a loopback IP literal is ever bound.
#include "localweb/listener.h"

#include <boost/asio/post.hpp>
#include <system_error>

#include "compat/compat.h"
#include "platform/loopback.h"
#include "platform/socket_options.h"

namespace localweb {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A run of ASCII digits from 0 to 65535; empty text stands for 0, as in "127.0.0.1:". The
// system's resolver would take leading blanks or wrap a larger number around to another port.
bool IsPort(std::string_view port) {
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  return digits.size() < 5 || (digits.size() == 5 && digits <= "65535");
}

// A socket error in English where the system has it, as the launcher's other messages are.
std::string SocketText(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return ec.message();
  return platform::SocketErrorText(ec.value());
}

std::string FormatAddress(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

void internal::TcpListener::Close() {
  closed_ = true;
  // Closed on the serving thread, which owns the acceptor; that also wakes a pending accept.
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

platform::Error internal::TcpListener::StartThread() {
  // Kept busy until StopThread: the serving loop is handed over later, by ServeUntil.
  work_.emplace(io_->get_executor());
  try {
    thread_ = std::thread([io = io_] { io->run(); });
  } catch (const std::system_error& e) {
    work_.reset();
    return platform::Error(e.code());
  }
  return {};
}

void internal::TcpListener::StopThread() {
  work_.reset();
  io_->stop();
  if (thread_.joinable()) thread_.join();
}

platform::Result<std::unique_ptr<Server>> New(std::string_view listen) {
  std::string host, port;
  if (platform::Error err = SplitHostPort(listen, &host, &port)) return {nullptr, err};
  boost::system::error_code ec;
  // Zones ("%eth0") name an interface, which a loopback listener never needs.
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec || host.find('%') != std::string::npos || !platform::IsLoopbackIp(address.to_string())) {
    return {nullptr, platform::Error("listen must be a loopback IP")};
  }

  if (!IsPort(port)) {
    return {nullptr, platform::Error("listen tcp " + std::string(listen) + ": invalid port")};
  }

  auto io = std::make_shared<asio::io_context>(1);  // run by one thread; see Run
  tcp::resolver resolver(*io);
  auto endpoints = resolver.resolve(host, port.empty() ? "0" : port,
                                    tcp::resolver::numeric_host | tcp::resolver::passive, ec);
  if (ec) {
    return {nullptr, platform::Error("listen tcp " + std::string(listen) + ": " + SocketText(ec))};
  }
  tcp::endpoint endpoint = endpoints.begin()->endpoint();
  // An IPv4-mapped address is served as the IPv4 address it stands for, so that the page's
  // address is written the way browsers write it back in the Host header.
  if (endpoint.address().is_v6() && endpoint.address().to_v6().is_v4_mapped()) {
    endpoint.address(asio::ip::make_address_v4(asio::ip::v4_mapped, endpoint.address().to_v6()));
  }
  tcp::acceptor acceptor(*io);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    platform::PrepareListener(acceptor.native_handle());
    platform::KeepFromChildren(acceptor.native_handle());
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return {nullptr, platform::Error("listen tcp " + std::string(listen) + ": " + SocketText(ec),
                                     std::error_code(ec.value(), std::system_category()))};
  }

  auto [token, err] = compat::Secret();
  if (err) return {nullptr, err};  // the acceptor closes as it goes out of scope

  auto server = std::make_unique<Server>();
  const std::string addr = FormatAddress(acceptor.local_endpoint());
  auto listener = std::make_unique<internal::TcpListener>(io, std::move(acceptor), addr);
  if (platform::Error thread_err = listener->StartThread()) return {nullptr, thread_err};
  server->Listener = std::move(listener);
  server->Token = std::move(token);
  server->Origin = "http://" + addr;
  server->URL = server->Origin + "/#" + server->Token;
  return {std::move(server), {}};
}

}  // namespace localweb
