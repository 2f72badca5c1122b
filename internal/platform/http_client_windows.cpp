// The HTTPS client on WinHTTP: the system's TLS, certificate store and proxy settings.
//
// Requests run in WinHTTP's synchronous mode on a thread of their own; the caller waits for
// the result, for its context to end, or for the total limit, whichever comes first.
#include <winsock2.h>
// winsock2.h first: windows.h would otherwise bring in the old winsock.h.
#include <windows.h>
#include <winhttp.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/http_client.h"
#include "platform/win32.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a WinHTTP handle when it goes out of scope.
struct InternetDeleter {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

Error WinHttpError(DWORD code) {
  Error err = win32::SystemError(code, GetModuleHandleW(L"winhttp.dll"));
  if (code == ERROR_WINHTTP_TIMEOUT) {
    return Error(err.Text(), std::make_error_code(std::errc::timed_out));
  }
  return err;
}

Error LastWinHttpError() { return WinHttpError(GetLastError()); }

bool IsLoopbackHost(std::wstring_view wide_host) {
  std::string host = win32::Narrow(wide_host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (_stricmp(host.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return v4.S_un.S_un_b.s_b1 == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kLoopback, 16) == 0) return true;
  return std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127;
}

// A session that finds proxies the way the system's own programs do: the automatic proxy
// (Windows 8.1 and later) follows the user's settings, auto-configuration scripts included.
// Older systems refuse it; there the user's manually set proxy is used, else WinHTTP's own.
Internet OpenSession() {
  Internet session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  if (session) return session;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&ie) && ie.lpszProxy != nullptr) {
    session.reset(WinHttpOpen(
        nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, ie.lpszProxy,
        ie.lpszProxyBypass != nullptr ? ie.lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS, 0));
  }
  for (wchar_t* text : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass}) {
    if (text != nullptr) GlobalFree(text);
  }
  if (session) return session;
  session.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0));
  return session;
}

// One exchange, shared by the caller and the worker thread that runs it.
//
// WinHTTP's synchronous calls block; closing the request handle from another thread makes
// them return at once with "operation cancelled" on Windows, but not everywhere (Wine waits
// for its own time-outs). So the worker runs the calls, and the caller stops waiting as soon
// as its context ends: it never waits for the worker, which ends by itself, bounded by the
// WinHTTP time-outs set to the request's limit.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;            // the worker has put its result
  bool abandoned = false;       // the caller has stopped waiting; the worker must not call `enough`
  HINTERNET request = nullptr;  // open while the worker uses it; whoever closes it clears it
  Result<HttpAnswer> result;

  void CloseRequestLocked() {
    if (request != nullptr) WinHttpCloseHandle(request);
    request = nullptr;
  }
};

struct Target {
  std::wstring host;  // without the brackets of an IPv6 literal
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
  bool secure = false;
  bool loopback = false;
};

// The worker's part: everything up to the body. Fills `ex.result` (under the lock) and
// closes the request handle itself.
void RunExchange(Exchange& ex, const Target& target, int timeout_ms, std::size_t max_body,
                 const std::function<bool(std::string_view)>& enough) {
  const auto finish = [&](HttpAnswer answer, Error err) {
    std::lock_guard lock(ex.mu);
    ex.result.value = std::move(answer);
    ex.result.err = std::move(err);
    ex.done = true;
    ex.CloseRequestLocked();
    ex.cv.notify_all();
  };
  const auto fail = [&](Error err) { finish({}, std::move(err)); };

  Internet session = OpenSession();
  if (!session) return fail(LastWinHttpError());
  // Each step's own limit is the whole limit; the caller's wait bounds them together.
  WinHttpSetTimeouts(session.get(), timeout_ms, timeout_ms, timeout_ms, timeout_ms);
  // Windows 7 offers only TLS 1.0 unless asked; newer systems know better defaults, which
  // this leaves alone when they refuse the choice.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }

  Internet connection(WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
  if (!connection) return fail(LastWinHttpError());
  HINTERNET request =
      WinHttpOpenRequest(connection.get(), L"GET", target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
  if (request == nullptr) return fail(LastWinHttpError());
  {
    std::lock_guard lock(ex.mu);
    ex.request = request;
    if (ex.abandoned) return;  // nobody waits for a result any more
  }

  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  // Credentials are never sent on their own, not even to an intranet server.
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  DWORD receive_ms = static_cast<DWORD>(timeout_ms);
  if (!WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) ||
      !WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled) ||
      !WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon) ||
      !WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive_ms,
                        sizeof receive_ms)) {
    return fail(LastWinHttpError());
  }
  if (target.loopback) {
    // A proxy must not see, or be able to answer for, services on this machine.
    WINHTTP_PROXY_INFO direct{};
    direct.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &direct, sizeof direct)) {
      return fail(LastWinHttpError());
    }
  }

  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                          0) ||
      !WinHttpReceiveResponse(request, nullptr)) {
    return fail(LastWinHttpError());
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(LastWinHttpError());
  }

  HttpAnswer answer;
  answer.status = static_cast<int>(status);
  char chunk[16384];
  while (answer.body.size() < max_body) {
    // Reading waits only for what is there: a read of a fixed size would wait for all of it.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) return fail(LastWinHttpError());
    if (available == 0) break;  // the end of the body
    const DWORD want = static_cast<DWORD>(
        std::min<std::size_t>({sizeof chunk, max_body - answer.body.size(), available}));
    DWORD got = 0;
    if (!WinHttpReadData(request, chunk, want, &got)) return fail(LastWinHttpError());
    if (got == 0) break;
    answer.body.append(chunk, got);
    if (enough) {
      std::lock_guard lock(ex.mu);
      if (ex.abandoned) return;
      if (enough(answer.body)) break;
    }
  }
  finish(std::move(answer), {});
}

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(HttpClientOptions options) : options_(options) {}

  Result<HttpAnswer> Get(const Context& ctx, std::string_view url, std::size_t max_body,
                         const std::function<bool(std::string_view)>& enough) const override {
    if (Error err = ctx.Err()) return {{}, err};

    const std::wstring wide_url = win32::Widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (wide_url.empty() || !WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) {
      return {{}, Error("invalid URL \"" + std::string(url) + "\"")};
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return {{}, Error("unsupported protocol scheme in \"" + std::string(url) + "\"")};
    }
    Target target;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.loopback = IsLoopbackHost(target.host);
    if (target.host.size() >= 2 && target.host.front() == L'[') {
      target.host = target.host.substr(1, target.host.size() - 2);
    }
    target.port = parts.nPort;
    target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.path.empty() || target.path.front() != L'/') target.path.insert(0, 1, L'/');
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    Clock::duration limit = options_.total_limit;
    if (std::optional<Clock::time_point> deadline = ctx.Deadline()) {
      limit = std::min(limit, *deadline - Clock::now());
    }
    if (limit <= Clock::duration::zero()) {
      Error err = ctx.Err();
      return {{}, err ? err : Error(make_error_code(ContextErrc::kDeadlineExceeded))};
    }
    const auto limit_ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    const int timeout_ms = static_cast<int>(std::clamp<decltype(limit_ms)>(limit_ms, 1, INT_MAX));

    auto ex = std::make_shared<Exchange>();
    // Ends with the caller's context, or when the total limit passes.
    const Context limited = ctx.WithTimeout(limit);
    // Registered before the lock below is taken: the callback takes it, and runs at once on
    // this thread when the context has already ended.
    Context::Subscription wake = limited.OnDone([ex] {
      std::lock_guard lock(ex->mu);
      ex->CloseRequestLocked();  // makes the worker's blocked call return, where it can
      ex->cv.notify_all();
    });
    std::thread(RunExchange_, ex, std::move(target), timeout_ms, max_body, enough).detach();

    std::unique_lock lock(ex->mu);
    ex->cv.wait(lock, [&] { return ex->done || limited.Done(); });
    if (ex->done && !ex->result.err) return std::move(ex->result);
    ex->abandoned = true;
    // The context's reason is the truer one: a closed handle only says "cancelled".
    if (Error err = ctx.Err()) return {{}, err};
    if (limited.Done()) {
      return {{},
              Error("request timed out after " + std::to_string(limit_ms) + " ms",
                    std::make_error_code(std::errc::timed_out))};
    }
    return std::move(ex->result);
  }

 private:
  static void RunExchange_(std::shared_ptr<Exchange> ex, Target target, int timeout_ms,
                           std::size_t max_body, std::function<bool(std::string_view)> enough) {
    RunExchange(*ex, target, timeout_ms, max_body, enough);
  }

  HttpClientOptions options_;
};

}  // namespace

std::shared_ptr<const HttpClient> NewHttpClient(HttpClientOptions options) {
  return std::make_shared<WinHttpClient>(options);
}

}  // namespace platform
