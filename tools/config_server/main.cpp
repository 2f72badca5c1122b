// vk7r-config-server: a stand-in configuration server on loopback, for running the launcher
// where the maker's server is out of reach, and for tests and benchmarks.
//
//   vk7r-config-server [-listen 127.0.0.1:29871] [-policy file.json] [-delay-ms N]
//
// Answers "GET .../v1/version" with the release policy (the built-in one unless -policy names
// a file), after waiting -delay-ms; every other request gets 404. Prints "listening on ADDR"
// once it accepts connections.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kDefaultPolicy =
    R"({"product":"vk7r-config","version":"0.2.4",)"
    R"("api_protocol":1,"bundle_format":1,"min_launcher":"0.2.0","min_editor":"0.2.0",)"
    R"("latest_launcher":"0.2.4","latest_editor":"0.2.4","features":["config-audit-v1"],)"
    R"("download_url":"https://vk7r.example/downloads/vk7r-config"})";

struct Options {
  std::string listen = "127.0.0.1:29871";
  std::string policy{kDefaultPolicy};
  std::chrono::milliseconds delay{0};
};

void Serve(tcp::socket socket, const Options& options) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    http::response<http::string_body> res{http::status::not_found, req.version()};
    if (req.method() == http::verb::get && req.target().ends_with("/v1/version")) {
      std::this_thread::sleep_for(options.delay);
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json");
      res.body() = options.policy;
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "-listen") {
      options.listen = value;
    } else if (flag == "-policy") {
      std::ifstream in(value, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      if (!in) {
        std::cerr << "cannot read " << value << "\n";
        return 2;
      }
      options.policy = text.str();
    } else if (flag == "-delay-ms") {
      options.delay = std::chrono::milliseconds(std::stoi(value));
    } else {
      std::cerr << "usage: vk7r-config-server [-listen host:port] [-policy file] [-delay-ms N]\n";
      return 2;
    }
  }
  try {
    asio::io_context io;
    const auto colon = options.listen.rfind(':');
    tcp::endpoint endpoint(
        asio::ip::make_address(options.listen.substr(0, colon)),
        static_cast<unsigned short>(std::stoi(options.listen.substr(colon + 1))));
    tcp::acceptor acceptor(io, endpoint);
    std::cout << "listening on " << acceptor.local_endpoint() << std::endl;
    for (;;) {
      std::thread(Serve, acceptor.accept(), std::cref(options)).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "vk7r-config-server: " << e.what() << "\n";
    return 1;
  }
}
