#include "internal/base/http_client.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "internal/base/curl_calls.h"
#include "internal/base/tls_roots.h"

namespace brennix::base {

const Error ErrHttpTimeout = Error::New("request timed out");
const Error ErrHttpStalled = Error::New("transfer stalled");

namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The method as Go's transport errors print it: "Get", "Put", "Propfind".
std::string MethodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { Curl().global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

// State shared by a client and its copies: the connection pool and the parsed roots.
struct HttpClient::Shared {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::vector<X509Ptr> extra_roots;
#ifdef _WIN32
  // libcurl over OpenSSL reads no Windows store (and was built with no bundle): the system's
  // roots are read from the store at the client's first TLS connection, so that a root the
  // machine trusts by then counts, and kept for the client's life.
  std::once_flag system_roots_once;
  std::vector<X509Ptr> system_roots;

  const std::vector<X509Ptr>& SystemRoots() {
    std::call_once(system_roots_once,
                   [this] { system_roots = ParseDerRoots(SystemRootCertificates()).certs; });
    return system_roots;
  }
#endif

  // The connection pool, made by the first request (Share); or why libcurl could not be loaded.
  std::once_flag share_once;
  CURLSH* share = nullptr;
  Error load_err;

  Shared() = default;
  ~Shared() {
    if (share != nullptr) Curl().share_cleanup(share);
  }

  // A client that is only built (as every run builds some) neither loads libcurl nor starts it:
  // its first request does, here, and every request gets the pool or the load's error.
  Result<CURLSH*> Share() {
    std::call_once(share_once, [this] {
      if (auto loaded = curl::Load(); !loaded) {
        load_err = loaded.error();
        return;
      }
      GlobalInit();
      share = Curl().share_init();
      Curl().share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
      Curl().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
      Curl().share_setopt(share, CURLSHOPT_USERDATA, this);
      Curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      Curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      Curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    if (load_err) return Fail(load_err);
    return share;
  }

  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

Result<HttpClient> HttpClient::New(HttpClientOptions options) {
  auto shared = std::make_shared<Shared>();
  for (const auto& pem : options.extra_root_pems) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    size_t before = shared->extra_roots.size();
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      shared->extra_roots.emplace_back(cert);
    }
    ERR_clear_error();
    if (shared->extra_roots.size() == before) {
      return Fail("http client: extra root holds no PEM certificate");
    }
  }
  return HttpClient(std::move(shared), std::move(options));
}

HttpClient::HttpClient() : HttpClient(std::make_shared<Shared>(), HttpClientOptions{}) {}

HttpClient::HttpClient(std::shared_ptr<Shared> shared, HttpClientOptions options)
    : shared_(std::move(shared)), options_(std::move(options)) {}

HttpClient HttpClient::WithTimeout(std::chrono::milliseconds timeout) const {
  HttpClient copy = *this;
  copy.options_.timeout = timeout;
  return copy;
}

HttpClient HttpClient::WithStallLimit(std::chrono::milliseconds stall_limit) const {
  HttpClient copy = *this;
  copy.options_.stall_limit = stall_limit;
  return copy;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Everything one transfer's callbacks touch.
struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
  HttpResponse response;
  bool head_done = false;
  Writer* writer = nullptr;
  Error writer_err;
  Error reader_err;
  size_t body_offset = 0;  // in-memory body
  std::atomic<bool> cancelled{false};
  // Stall detection: the byte counts last seen and when they last moved.
  curl_off_t last_up = -1;
  curl_off_t last_down = -1;
  SteadyClock::time_point last_progress = SteadyClock::now();

  void Touch() { last_progress = SteadyClock::now(); }

  // Runs the caller's choice of writer once, when the first body byte arrives.
  void FinishHead() {
    if (head_done) return;
    head_done = true;
    long code = 0;
    Curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.status = static_cast<int>(code);
    if (request->body_writer) writer = request->body_writer(response);
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->Touch();
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue or a followed redirect) replaces the earlier headers.
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->response.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                   std::string(TrimSpace(line.substr(colon + 1))));
  return n;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->FinishHead();
  if (t->writer == nullptr) {
    t->response.body.append(data, n);
    return n;
  }
  auto [written, err] = t->writer->Write(std::span<const char>(data, n));
  if (err) {
    t->writer_err = err;
    return 0;  // makes libcurl abort with CURLE_WRITE_ERROR
  }
  return written;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t cap = size * count;
  if (t->request->body) {
    const std::string& body = *t->request->body;
    size_t n = std::min(cap, body.size() - t->body_offset);
    std::memcpy(buffer, body.data() + t->body_offset, n);
    t->body_offset += n;
    return n;
  }
  auto [n, err] = t->request->body_reader->Read(std::span<char>(buffer, cap));
  if (n > 0) return n;
  if (!err || Is(err, ErrEOF)) return 0;
  t->reader_err = err;
  return CURL_READFUNC_ABORT;
}

// Lets libcurl resend an in-memory body on a fresh connection when a reused one died.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->request->body || origin != SEEK_SET || offset < 0 ||
      static_cast<size_t>(offset) > t->request->body->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->body_offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->Touch();
  }
  return t->cancelled.load() ? 1 : 0;
}

// Completes a new TLS context's store: on Linux libcurl has filled it from the system's bundle;
// on Windows the system's roots are added here. Then the extra roots. A system root the store
// refuses is passed over (one odd entry must not cost every root); an extra one fails.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* shared = static_cast<HttpClient::Shared*>(user);
  X509_STORE* store = Curl().ssl_ctx_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
#ifdef _WIN32
  AddRoots(store, shared->SystemRoots(), /*lenient=*/true);
#endif
  return AddRoots(store, shared->extra_roots, /*lenient=*/false) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

struct EasyDeleter {
  void operator()(CURL* c) const { Curl().easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { Curl().multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
};

std::string FormatMillis(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) const {
  const std::string prefix = fmt::format("{} \"{}\"", MethodWord(request.method), request.url);
  auto fail_text = [&](std::string_view what) {
    return Error::New(prefix + ": " + std::string(what));
  };
  if (Error err = ctx.Err()) return Fail(WrapText(prefix + ": " + err.message(), err));
  auto share = shared_->Share();
  if (!share) return Fail(WrapText(prefix + ": " + share.error().message(), share.error()));

  std::unique_ptr<CURL, EasyDeleter> easy(Curl().easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(Curl().multi_init());
  if (!easy || !multi) return Fail(fail_text("cannot create transfer"));

  Transfer t;
  t.request = &request;
  t.easy = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* e = easy.get();
  Curl().easy_setopt(e, CURLOPT_URL, request.url.c_str());
  Curl().easy_setopt(e, CURLOPT_SHARE, *share);
  Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  const bool add_roots = true;
#else
  const bool add_roots = !shared_->extra_roots.empty();
#endif
  if (add_roots) {
    Curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    Curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, shared_.get());
  }
  if (options_.follow_redirects) {
    Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    Curl().easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    Curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (options_.timeout.count() > 0) {
    Curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  }
  Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  Curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
  Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
  Curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  Curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  Curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  Curl().easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  // Method and body. Any body goes through the read callback so that a streamed body and an
  // in-memory one take the same road; CURLOPT_UPLOAD with a custom method sends it for any verb.
  const bool has_body = request.body.has_value() || request.body_reader != nullptr;
  const bool wants_length = request.method == "POST" || request.method == "PUT";
  if (request.method == "HEAD") {
    Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body || wants_length) {
    Curl().easy_setopt(e, CURLOPT_UPLOAD, 1L);
    Curl().easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
    Curl().easy_setopt(e, CURLOPT_READDATA, &t);
    Curl().easy_setopt(e, CURLOPT_SEEKFUNCTION, &OnSeek);
    Curl().easy_setopt(e, CURLOPT_SEEKDATA, &t);
    curl_off_t length = 0;
    if (request.body) {
      length = static_cast<curl_off_t>(request.body->size());
    } else if (request.body_reader) {
      length = request.body_length;  // -1 sends chunked
    }
    Curl().easy_setopt(e, CURLOPT_INFILESIZE_LARGE, length);
    Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Headers: ours first; then blank out what libcurl would add on its own and nobody signed.
  curl_slist* raw_list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = Curl().slist_append(raw_list, line.c_str());
    if (next) raw_list = next;
  };
  for (const auto& [name, value] : request.headers) {
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!FindHeader(request.headers, "Expect")) add("Expect:");
  if (!FindHeader(request.headers, "Content-Type")) add("Content-Type:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_list);
  Curl().easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

  Curl().multi_add_handle(multi.get(), e);
  // Ending the context wakes the poll below at once instead of waiting for the next tick.
  CURLM* m = multi.get();
  CallbackRegistration on_done = ctx.OnDone([&t, m] {
    t.cancelled.store(true);
    Curl().multi_wakeup(m);
  });

  enum class Stop { kNone, kCancelled, kStalled, kMultiError } stop = Stop::kNone;
  const auto stall = options_.stall_limit;
  const int poll_ms =
      stall.count() > 0 ? static_cast<int>(std::clamp<int64_t>(stall.count() / 4, 10, 1000)) : 1000;
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (Curl().multi_perform(m, &running) != CURLM_OK) {
      stop = Stop::kMultiError;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = Curl().multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (t.cancelled.load()) {
      stop = Stop::kCancelled;
      break;
    }
    if (stall.count() > 0 && SteadyClock::now() - t.last_progress >= stall) {
      stop = Stop::kStalled;
      break;
    }
    if (Curl().multi_poll(m, nullptr, 0, poll_ms, nullptr) != CURLM_OK) {
      stop = Stop::kMultiError;
      break;
    }
  }
  on_done.Release();
  Curl().multi_remove_handle(m, e);

  if (stop == Stop::kCancelled || (result == CURLE_ABORTED_BY_CALLBACK && ctx.Err())) {
    Error err = ctx.Err();
    return Fail(WrapText(prefix + ": " + err.message(), err));
  }
  if (stop == Stop::kStalled) {
    return Fail(WrapText(
        fmt::format("{}: transfer stalled: no data moved for {}", prefix, FormatMillis(stall)),
        ErrHttpStalled));
  }
  if (stop == Stop::kMultiError) return Fail(fail_text("transfer loop failed"));
  if (t.writer_err) return Fail(t.writer_err);
  if (t.reader_err) return Fail(WrapText(prefix + ": " + t.reader_err.message(), t.reader_err));
  if (result == CURLE_OPERATION_TIMEDOUT) {
    std::string what = options_.timeout.count() > 0
                           ? "request timed out after " + FormatMillis(options_.timeout)
                           : std::string(errbuf[0] != '\0' ? errbuf : "request timed out");
    return Fail(WrapText(prefix + ": " + what, ErrHttpTimeout));
  }
  if (result != CURLE_OK) {
    Error err = fail_text(errbuf[0] != '\0' ? errbuf : Curl().easy_strerror(result));
    // Older libcurl words every failed connect "Couldn't connect to server"; the socket's own
    // error (refused, unreachable) is kept as the cause so that callers can tell them apart.
    long os_error = 0;
    if (Curl().easy_getinfo(e, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0) {
#ifdef _WIN32
      const std::error_code code(static_cast<int>(os_error), Win32Category());
#else
      const std::error_code code(static_cast<int>(os_error), std::generic_category());
#endif
      err = WrapText(err.message(), SysError("connect", code));
    }
    return Fail(err);
  }
  t.FinishHead();  // an answer without a body still has its status
  return std::move(t.response);
}

}  // namespace brennix::base
