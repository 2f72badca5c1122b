#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http_client.h"
#include "platform/http_client_internal.h"

// The calls go through a table loaded at run time (below), so the header's type-checking
// macros, which expand a call by name, must stay out of the way.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace platform {
namespace {

// The libcurl functions the version check calls, a name a line: clang-format would pack them
// into a staircase.
// clang-format off
#define VK7R_CURL_FUNCTIONS(X) \
  X(curl_global_init)          \
  X(curl_easy_init)            \
  X(curl_easy_cleanup)         \
  X(curl_easy_setopt)          \
  X(curl_easy_getinfo)         \
  X(curl_easy_strerror)        \
  X(curl_free)                 \
  X(curl_multi_init)           \
  X(curl_multi_cleanup)        \
  X(curl_multi_add_handle)     \
  X(curl_multi_remove_handle)  \
  X(curl_multi_perform)        \
  X(curl_multi_info_read)      \
  X(curl_multi_poll)           \
  X(curl_multi_wakeup)         \
  X(curl_multi_strerror)       \
  X(curl_url)                  \
  X(curl_url_cleanup)          \
  X(curl_url_set)              \
  X(curl_url_get)              \
  X(curl_url_strerror)
// clang-format on

// libcurl and what it pulls in (TLS, Kerberos, LDAP, SSH, compression...) would double the
// launcher's start-up time and resident memory, yet only the version check uses it. So the
// library is loaded on the first request, not at start.
struct CurlApi {
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument is a name, declared here.
#define VK7R_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  VK7R_CURL_FUNCTIONS(VK7R_CURL_MEMBER)
#undef VK7R_CURL_MEMBER
  Error failure;  // why the library could not be used
};

CurlApi LoadCurl() {
  CurlApi api;
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    api.failure = Error(dlerror());
    return api;
  }
#define VK7R_CURL_LOAD(name)                                          \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, #name)); \
  if (api.name == nullptr) {                                          \
    api.failure = Error("libcurl.so.4 lacks " #name);                 \
    return api;                                                       \
  }
  VK7R_CURL_FUNCTIONS(VK7R_CURL_LOAD)
#undef VK7R_CURL_LOAD
  if (CURLcode code = api.curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    api.failure = Error(api.curl_easy_strerror(code));
  }
  return api;
}

// Loaded once, thread-safely, and kept for the life of the process.
const CurlApi& Curl() {
  static const CurlApi api = LoadCurl();
  return api;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { Curl().curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { Curl().curl_multi_cleanup(multi); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { Curl().curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Detaches the easy handle before either is cleaned up, as libcurl requires.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() { Curl().curl_multi_remove_handle(multi_, easy_); }

 private:
  CURLM* multi_;
  CURL* easy_;
};

Error CurlError(CURLcode code, const char* detail) {
  std::string text = detail[0] != '\0' ? detail : Curl().curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return Error(text, std::make_error_code(std::errc::timed_out));
  }
  return Error(text);
}

// Collects the body up to a limit. Once the limit is reached `full` is set and the poll loop
// ends the transfer with what it has, as a success: a chunk that overflows is cut (and the
// refused rest makes curl abort, so nothing more is read), and a chunk that fills the body
// exactly ends it too, so a server that sends exactly the limit and then stalls does not hold
// us until the deadline.
struct Sink {
  std::string body;
  std::size_t max_body = 0;
  const std::function<bool(std::string_view)>* enough = nullptr;
  bool full = false;

  static std::size_t Write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    if (n == 0 || sink->full) return 0;
    try {
      std::size_t room = sink->max_body - sink->body.size();
      std::size_t take = std::min(n, room);
      sink->body.append(data, take);
      if (sink->body.size() == sink->max_body || (*sink->enough && (*sink->enough)(sink->body))) {
        sink->full = true;
      }
      return take;
    } catch (...) {
      // An exception must not unwind through libcurl; refusing the data aborts the transfer.
      return 0;
    }
  }
};

// curl makes its sockets without close-on-exec; ours must stay out of the editor the launcher
// starts. (Process start also closes every descriptor above the standard three in the child,
// which covers curl's internal wake-up pair.)
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options) : options_(options) {}

  Result<HttpAnswer> Get(const Context& ctx, std::string_view url, std::size_t max_body,
                         const std::function<bool(std::string_view)>& enough) const override {
    if (Error err = ctx.Err()) return {{}, err};
    const CurlApi& curl = Curl();
    if (curl.failure) return {{}, curl.failure};

    UrlHandle parsed(curl.curl_url());
    if (!parsed) return {{}, Error(curl.curl_easy_strerror(CURLE_OUT_OF_MEMORY))};
    if (CURLUcode code =
            curl.curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0);
        code != CURLUE_OK) {
      return {{}, Error(curl.curl_url_strerror(code))};
    }
    char* host = nullptr;
    if (CURLUcode code = curl.curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
        code != CURLUE_OK) {
      return {{}, Error(curl.curl_url_strerror(code))};
    }
    const bool loopback = internal::IsLoopbackHost(host);
    curl.curl_free(host);

    auto [limit, limit_err] = internal::LimitRequest(ctx, options_.total_limit);
    if (limit_err) return {{}, limit_err};
    // At least 1: curl reads 0 as "no limit".
    const long timeout_ms =
        static_cast<long>(std::min<std::int64_t>(limit.ms, std::numeric_limits<long>::max()));

    // Outlive the handles that point at them.
    Sink sink;
    sink.max_body = max_body;
    sink.enough = &enough;
    char detail[CURL_ERROR_SIZE] = {};
    EasyHandle easy(curl.curl_easy_init());
    MultiHandle multi(curl.curl_multi_init());
    if (!easy || !multi) return {{}, Error(curl.curl_easy_strerror(CURLE_OUT_OF_MEMORY))};

    CURL* e = easy.get();
    curl.curl_easy_setopt(e, CURLOPT_CURLU, parsed.get());
    curl.curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl.curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Signals are the process's business; without this curl may use SIGALRM for name lookups.
    curl.curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Dropping the transfer must not wait for a name lookup still running on curl's resolver
    // thread: a cancelled or timed-out request returns at once and the lookup ends by itself.
    curl.curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl.curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl.curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Sink::Write);
    curl.curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    curl.curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
    curl.curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    // A proxy from the environment must not see, or be able to answer for, services on this
    // machine; an empty proxy makes curl ignore every proxy variable for this request.
    if (loopback) curl.curl_easy_setopt(e, CURLOPT_PROXY, "");

    if (curl.curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
      return {{}, Error(curl.curl_easy_strerror(CURLE_FAILED_INIT))};
    }
    Attached attached(multi.get(), e);
    // Declared after the handles so that it is dropped first: once the subscription is gone the
    // callback can no longer touch the multi handle.
    Context::Subscription wake =
        ctx.OnDone([&curl, m = multi.get()] { curl.curl_multi_wakeup(m); });

    CURLcode result = CURLE_OK;
    for (;;) {
      if (Error err = ctx.Err()) return {{}, err};
      int running = 0;
      if (CURLMcode code = curl.curl_multi_perform(multi.get(), &running); code != CURLM_OK) {
        return {{}, Error(curl.curl_multi_strerror(code))};
      }
      if (sink.full) break;
      int left = 0;
      bool finished = false;
      while (CURLMsg* msg = curl.curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      // The wait is long on purpose: curl shortens it to its own next timeout, and the
      // context's end wakes it through `wake`.
      if (CURLMcode code = curl.curl_multi_poll(multi.get(), nullptr, 0, 60'000, nullptr);
          code != CURLM_OK) {
        return {{}, Error(curl.curl_multi_strerror(code))};
      }
    }
    if (result != CURLE_OK) {
      // Our own deadline and curl's timer race; the context's reason is the truer one.
      if (Error err = ctx.Err()) return {{}, err};
      return {{}, CurlError(result, detail)};
    }

    long status = 0;
    curl.curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return {{.status = static_cast<int>(status), .body = std::move(sink.body)}, {}};
  }

 private:
  HttpClientOptions options_;
};

}  // namespace

std::shared_ptr<const HttpClient> NewHttpClient(HttpClientOptions options) {
  return std::make_shared<CurlHttpClient>(options);
}

}  // namespace platform
