// The HTTPS client on WinHTTP: the system's TLS, certificate store and proxy settings.
//
// Requests run in WinHTTP's asynchronous mode: each step is started from the status callback
// of the step before, on WinHTTP's threads, while the caller waits for the result, for its
// context to end, or for the total limit. Asynchronous mode is what lets the caller cancel at
// once: closing the request handle ends whatever step is under way, which WinHTTP allows only
// for asynchronous handles. A closed handle must not be used again from any thread, so every
// call on the request and its closing are ordered by the exchange's lock (see `Exchange`).
#include <windows.h>
#include <winhttp.h>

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
#include "platform/http_client_internal.h"
#include "platform/win32.h"

namespace platform {
namespace {

Error WinHttpError(DWORD code) {
  Error err = win32::SystemError(code, GetModuleHandleW(L"winhttp.dll"));
  if (code == ERROR_WINHTTP_TIMEOUT) {
    return Error(err.Text(), std::make_error_code(std::errc::timed_out));
  }
  return err;
}

// A proxy chosen for one request; by default the session's.
struct ProxyChoice {
  DWORD access = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  std::wstring proxy;
  std::wstring bypass;
};

// Takes over and frees the strings WinHTTP hands out with GlobalAlloc.
std::wstring TakeText(wchar_t*& text) {
  std::wstring out = text != nullptr ? text : L"";
  if (text != nullptr) GlobalFree(text);
  text = nullptr;
  return out;
}

// What the user's automatic proxy settings say for `url`: auto-detection (WPAD) and the
// auto-configuration script, as the system's own programs follow them. Only for systems whose
// WinHTTP does not follow them itself (before Windows 8.1). The lookup may take seconds and
// cannot be cancelled, so it runs on a thread that owns a session of its own, and the caller
// stops waiting as soon as `ctx` ends. Without automatic settings, or when they give nothing,
// the user's manual proxy is used, else WinHTTP's own setting.
ProxyChoice UserProxy(const Context& ctx, const std::wstring& url, int timeout_ms) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return {};
  const std::wstring script = TakeText(ie.lpszAutoConfigUrl);
  ProxyChoice manual;
  if (ie.lpszProxy != nullptr) manual.access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  manual.proxy = TakeText(ie.lpszProxy);
  manual.bypass = TakeText(ie.lpszProxyBypass);
  if (!ie.fAutoDetect && script.empty()) return manual;

  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<ProxyChoice> found;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, url, script, auto_detect = ie.fAutoDetect != FALSE, timeout_ms] {
    std::optional<ProxyChoice> found;
    if (HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)) {
      WinHttpSetTimeouts(session, timeout_ms, timeout_ms, timeout_ms, timeout_ms);
      WINHTTP_AUTOPROXY_OPTIONS options{};
      if (auto_detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      }
      if (!script.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script.c_str();
      }
      // Credentials are never sent on their own, to a script's server either.
      options.fAutoLogonIfChallenged = FALSE;
      // The script runs in WinHTTP's proxy service, never in here: run here, it would load
      // user32 and ole32 into the launcher, after which Windows no longer tells this console
      // program about logging off and shutting down. A system that does not know the flag
      // refuses it as a bad parameter, and is asked again without it.
      options.dwFlags |= WINHTTP_AUTOPROXY_RUN_OUTPROCESS_ONLY;
      WINHTTP_PROXY_INFO info{};
      bool found_proxy = WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
      if (!found_proxy && GetLastError() == ERROR_INVALID_PARAMETER) {
        options.dwFlags &= ~WINHTTP_AUTOPROXY_RUN_OUTPROCESS_ONLY;
        found_proxy = WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
      }
      if (found_proxy) {
        ProxyChoice choice;
        choice.access = info.dwAccessType;
        choice.proxy = TakeText(info.lpszProxy);
        choice.bypass = TakeText(info.lpszProxyBypass);
        found = std::move(choice);
      }
      WinHttpCloseHandle(session);
    }
    std::lock_guard lock(lookup->mu);
    lookup->found = std::move(found);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();

  Context::Subscription wake = ctx.OnDone([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  lookup->cv.wait(lock, [&] { return lookup->done || ctx.Done(); });
  if (lookup->found) return *lookup->found;
  return manual;
}

// The automatic proxy (Windows 8.1 and later) follows the user's settings, auto-detection and
// auto-configuration scripts included. Older systems refuse it; `automatic` is then false and
// the caller looks the proxy up itself (UserProxy).
HINTERNET OpenSession(bool& automatic) {
  automatic = true;
  HINTERNET session =
      WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (session != nullptr) return session;
  automatic = false;
  return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                     WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
}

// One exchange, shared by the caller and the status callbacks that run its steps.
//
// The three handles are closed together, once, by whoever ends the exchange last: when the
// exchange is ending (it has its result, or the caller has stopped waiting) no new call on the
// request starts, and the handles close as soon as no call is under way. The exchange keeps
// itself alive until WinHTTP's last callback for the request.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::size_t max_body, std::function<bool(std::string_view)> enough)
      : max_body_(max_body), enough_(std::move(enough)) {}

  // Opens the handles for `target` and starts sending. Fails at once, with the handles closed,
  // when the request cannot even be formed.
  Error Start(const Context& ctx, const std::wstring& url, const URL_COMPONENTS& parts,
              int timeout_ms);

  // Waits for the result, or until `ctx` ends. Ends the exchange either way.
  Result<HttpAnswer> Wait(const Context& ctx) {
    Context::Subscription wake = ctx.OnDone([self = shared_from_this()] {
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ || ctx.Done(); });
    Result<HttpAnswer> result;
    if (done_) {
      result = std::move(result_);
    } else {
      result.err = ctx.Err();
    }
    // Once the caller has stopped waiting, nothing it handed over (`enough`) may be used.
    ending_ = true;
    const bool close = TakeCloseLocked();
    lock.unlock();
    if (close) CloseHandles();
    return result;
  }

 private:
  static void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info,
                                DWORD length) {
    if (context == 0) return;
    auto* ex = reinterpret_cast<Exchange*>(context);
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
      std::shared_ptr<Exchange> last;
      std::lock_guard lock(ex->mu_);
      last = std::move(ex->self_);
      return;  // `last` lets go of the exchange after the lock
    }
    // WinHTTP makes no callback for the request after HANDLE_CLOSING, so the exchange is
    // alive here; held, it stays so while this step closes the handles.
    std::shared_ptr<Exchange> keep = ex->shared_from_this();
    ex->Step(status, info, length);
  }

  void Step(DWORD status, void* info, DWORD length);

  // Runs `call` on the request unless the exchange is ending; a call that fails at once ends
  // the exchange with its error.
  template <class Call>
  void Issue(Call call) {
    {
      std::lock_guard lock(mu_);
      if (ending_) return;
      ++calls_;
    }
    if (!call()) {
      const DWORD code = GetLastError();
      if (code != ERROR_IO_PENDING) Finish({}, WinHttpError(code));
    }
    bool close;
    {
      std::lock_guard lock(mu_);
      --calls_;
      close = TakeCloseLocked();
    }
    if (close) CloseHandles();
  }

  // The first result counts; the exchange ends with it.
  void Finish(HttpAnswer answer, Error err) {
    bool close;
    {
      std::lock_guard lock(mu_);
      if (!done_) {
        done_ = true;
        result_ = {std::move(answer), std::move(err)};
      }
      ending_ = true;
      close = TakeCloseLocked();
      cv_.notify_all();
    }
    if (close) CloseHandles();
  }

  // True once, for whoever is to close the handles.
  bool TakeCloseLocked() {
    if (!ending_ || calls_ > 0 || closed_) return false;
    closed_ = true;
    return true;
  }

  void CloseHandles() {
    // Closing the request may make its last callback at once, which lets go of the exchange:
    // the other handles are copied out first.
    std::shared_ptr<Exchange> keep = shared_from_this();
    const HINTERNET request = request_, connection = connection_, session = session_;
    if (request != nullptr) WinHttpCloseHandle(request);
    if (connection != nullptr) WinHttpCloseHandle(connection);
    if (session != nullptr) WinHttpCloseHandle(session);
  }

  void Send() {
    Issue([this] {
      return WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                                0, 0, reinterpret_cast<DWORD_PTR>(this));
    });
  }

  // A proxy that asks who we are (407) is answered once per exchange, with the user's own
  // Windows logon, when it offers Negotiate or NTLM: what the user's browser does there, and
  // neither scheme sends a password. Basic, Digest or a second 407 ends the exchange with the
  // 407 as its answer. Credentials go to the proxy only: the logon policy lets WinHTTP use the
  // logon for the proxy and for intranet hosts, and the configuration server, reached through
  // that proxy, is not on its bypass list, so it is none; nothing answers a server's 401.
  bool AnswerProxy() {
    if (proxy_answered_) return false;
    DWORD supported = 0, first = 0, target = 0;
    bool answer = false;
    Issue([&] {
      if (!WinHttpQueryAuthSchemes(request_, &supported, &first, &target)) return true;
      if (target != WINHTTP_AUTH_TARGET_PROXY) return true;
      const DWORD scheme = (supported & WINHTTP_AUTH_SCHEME_NEGOTIATE)
                               ? WINHTTP_AUTH_SCHEME_NEGOTIATE
                           : (supported & WINHTTP_AUTH_SCHEME_NTLM) ? WINHTTP_AUTH_SCHEME_NTLM
                                                                    : 0;
      if (scheme == 0) return true;
      DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM;
      answer = WinHttpSetOption(request_, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon) &&
               WinHttpSetCredentials(request_, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr,
                                     nullptr);
      if (answer) proxy_scheme_ = scheme;
      return true;
    });
    proxy_answered_ = true;
    return answer;
  }

  // Asks for what of the body has arrived: a read of a fixed size would wait for all of it.
  void QueryData() {
    if (answer_.body.size() >= max_body_) return Finish(std::move(answer_), {});
    Issue([this] { return WinHttpQueryDataAvailable(request_, nullptr); });
  }

  const std::size_t max_body_;
  const std::function<bool(std::string_view)> enough_;
  // Set by Start, before any callback; closed by CloseHandles.
  HINTERNET session_ = nullptr;
  HINTERNET connection_ = nullptr;
  HINTERNET request_ = nullptr;
  // Used by one step at a time: each step starts the next.
  HttpAnswer answer_;
  bool resent_ = false;
  bool proxy_answered_ = false;  // a proxy's 407 has been answered
  bool proxy_resent_ = false;
  DWORD proxy_scheme_ = 0;  // the scheme the proxy was answered with
  char chunk_[16384];

  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;        // calls on the request under way
  bool ending_ = false;  // no new call may start
  bool closed_ = false;  // the handles are closed, or being closed
  bool done_ = false;
  Result<HttpAnswer> result_;
  std::shared_ptr<Exchange> self_;  // until the request's last callback
};

Error Exchange::Start(const Context& ctx, const std::wstring& url, const URL_COMPONENTS& parts,
                      int timeout_ms) {
  // Until the callback is installed, this thread alone uses the handles.
  const auto fail = [this](DWORD code) {
    closed_ = true;
    CloseHandles();
    return WinHttpError(code);
  };
  bool automatic = false;
  session_ = OpenSession(automatic);
  if (session_ == nullptr) return fail(GetLastError());
  // Each step's own limit is the whole limit; the caller's wait bounds them together.
  WinHttpSetTimeouts(session_, timeout_ms, timeout_ms, timeout_ms, timeout_ms);
  // Windows 7 offers only TLS 1.0 unless asked; newer systems know better defaults, which
  // this leaves alone when they refuse the choice.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }

  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  const bool loopback = internal::IsLoopbackHost(win32::Narrow(host));
  if (host.size() >= 2 && host.front() == L'[') host = host.substr(1, host.size() - 2);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty() || path.front() != L'/') path.insert(0, 1, L'/');

  connection_ = WinHttpConnect(session_, host.c_str(), parts.nPort, 0);
  if (connection_ == nullptr) return fail(GetLastError());
  request_ = WinHttpOpenRequest(connection_, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES,
                                parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (request_ == nullptr) return fail(GetLastError());

  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  // Credentials are never sent on their own, not even to an intranet server; only a proxy that
  // asks is answered (AnswerProxy).
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  DWORD receive_ms = static_cast<DWORD>(timeout_ms);
  if (!WinHttpSetOption(request_, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) ||
      !WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled) ||
      !WinHttpSetOption(request_, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon) ||
      !WinHttpSetOption(request_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive_ms,
                        sizeof receive_ms)) {
    return fail(GetLastError());
  }
  // A proxy must not see, or be able to answer for, services on this machine.
  ProxyChoice proxy{.access = WINHTTP_ACCESS_TYPE_NO_PROXY, .proxy = {}, .bypass = {}};
  if (!loopback) proxy = automatic ? ProxyChoice{} : UserProxy(ctx, url, timeout_ms);
  if (ctx.Done()) return fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (proxy.access != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) {
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = proxy.access;
    info.lpszProxy = proxy.proxy.empty() ? nullptr : proxy.proxy.data();
    info.lpszProxyBypass = proxy.bypass.empty() ? nullptr : proxy.bypass.data();
    if (!WinHttpSetOption(request_, WINHTTP_OPTION_PROXY, &info, sizeof info)) {
      return fail(GetLastError());
    }
  }

  const auto flags = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES;
  if (WinHttpSetStatusCallback(request_, OnStatus, flags, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return fail(GetLastError());
  }
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(this);
  if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    const DWORD code = GetLastError();
    WinHttpSetStatusCallback(request_, nullptr, 0, 0);
    return fail(code);
  }
  self_ = shared_from_this();
  Send();
  return {};
}

void Exchange::Step(DWORD status, void* info, DWORD length) {
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      return Issue([this] { return WinHttpReceiveResponse(request_, nullptr); });

    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
      DWORD code = 0;
      Issue([&] {
        DWORD size = sizeof code;
        return WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &code, &size,
                                   WINHTTP_NO_HEADER_INDEX);
      });
      answer_.status = static_cast<int>(code);
      if (code == HTTP_STATUS_PROXY_AUTH_REQ && AnswerProxy()) return Send();
      return QueryData();
    }

    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
      const DWORD available = *static_cast<DWORD*>(info);
      if (available == 0) return Finish(std::move(answer_), {});  // the end of the body
      const DWORD want = static_cast<DWORD>(
          std::min<std::size_t>({sizeof chunk_, max_body_ - answer_.body.size(), available}));
      return Issue([this, want] { return WinHttpReadData(request_, chunk_, want, nullptr); });
    }

    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
      if (length == 0) return Finish(std::move(answer_), {});
      answer_.body.append(chunk_, length);
      bool enough = false;
      if (enough_) {
        std::lock_guard lock(mu_);
        if (ending_) return;
        enough = enough_(answer_.body);
      }
      if (enough) return Finish(std::move(answer_), {});
      return QueryData();
    }

    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      // A proxy's logon can take more than one round on a connection; when the proxy closes
      // it between rounds, WinHTTP asks for the request to be sent again.
      if (result->dwError == ERROR_WINHTTP_RESEND_REQUEST && proxy_scheme_ != 0 && !proxy_resent_) {
        proxy_resent_ = true;
        // Credentials hold for one sending of the request: the resend needs them again.
        Issue([this] {
          return WinHttpSetCredentials(request_, WINHTTP_AUTH_TARGET_PROXY, proxy_scheme_, nullptr,
                                       nullptr, nullptr);
        });
        return Send();
      }
      // A server that asks for a client certificate may still accept none: say so, and send
      // the request once more.
      if (result->dwError == ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED && !resent_) {
        resent_ = true;
        Issue([this] {
          return WinHttpSetOption(request_, WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                                  WINHTTP_NO_CLIENT_CERT_CONTEXT, 0);
        });
        return Send();
      }
      return Finish({}, WinHttpError(result->dwError));
    }
  }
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

    auto [limit, limit_err] = internal::LimitRequest(ctx, options_.total_limit);
    if (limit_err) return {{}, limit_err};
    const std::int64_t limit_ms = limit.ms;
    const int timeout_ms = static_cast<int>(std::min<std::int64_t>(limit_ms, INT_MAX));
    // Ends with the caller's context, or when the total limit passes.
    const Context limited = ctx.WithTimeout(limit.limit);

    auto ex = std::make_shared<Exchange>(max_body, enough);
    Error start_err = ex->Start(limited, wide_url, parts, timeout_ms);
    Result<HttpAnswer> result;
    if (!start_err) result = ex->Wait(limited);
    if (!start_err && !result.err) return result;
    // The context's reason is the truer one: a closed handle only says "cancelled".
    if (Error err = ctx.Err()) return {{}, err};
    if (limited.Done()) {
      return {{},
              Error("request timed out after " + std::to_string(limit_ms) + " ms",
                    std::make_error_code(std::errc::timed_out))};
    }
    return {{}, start_err ? start_err : result.err};
  }

 private:
  HttpClientOptions options_;
};

}  // namespace

std::shared_ptr<const HttpClient> NewHttpClient(HttpClientOptions options) {
  return std::make_shared<WinHttpClient>(options);
}

}  // namespace platform
