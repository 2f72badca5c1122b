// The editor's first output line and the rule its page address must meet.
#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstring>

#include "launcher.h"
#include "platform/loopback.h"

namespace app {
namespace {

constexpr std::size_t kOutputBuffer = 65536;
constexpr std::size_t kShortestFragment = 32;

}  // namespace

std::string FirstLine(platform::OutputPipe& output) {
  std::string line;
  line.reserve(kOutputBuffer);  // one allocation, touched only as far as the line goes
  char chunk[4096];
  while (line.size() < kOutputBuffer) {
    // Never more than the line and its end may take, so a read past the buffer never happens.
    const std::size_t room = std::min(sizeof chunk, kOutputBuffer - line.size());
    auto [n, err] = output.Read(std::span(chunk, room));
    if (err) return "";
    if (n == 0) return line;
    const void* feed = std::memchr(chunk, '\n', n);
    const char* end = feed != nullptr ? static_cast<const char*>(feed) : chunk + n;
    line.append(chunk, static_cast<std::size_t>(end - chunk));
    if (feed != nullptr) {
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
  }
  return "";  // the buffer is full and no line has ended
}

bool AcceptableAddress(std::string_view line) {
  auto parsed = boost::urls::parse_uri_reference(line);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  std::string scheme = url.scheme();
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return scheme == "http" && url.has_authority() && platform::IsLoopbackIp(url.encoded_host()) &&
         url.has_port() && !url.port().empty() && url.has_fragment() &&
         url.fragment().size() >= kShortestFragment && !url.has_userinfo();
}

}  // namespace app
