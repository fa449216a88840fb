#include "pkg/kestrum/exchange.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "util/quote.h"
#include "util/trust.h"

namespace api {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRequests = 10;
constexpr long kMaxWaitMs = 1000;

const char* const kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
    "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, CentOS
    "/etc/ssl/ca-bundle.pem",                             // SLES
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later
    "/etc/ssl/cert.pem",
};
const char* const kCertDir = "/etc/ssl/certs";

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What a store was loaded from: the paths and, so that a bundle or directory
// changed on disk between two requests is read again, their identity and
// modification time.
struct TrustSource {
  std::string file, dir;
  dev_t file_dev = 0, dir_dev = 0;
  ino_t file_ino = 0, dir_ino = 0;
  off_t file_size = 0;
  timespec file_mtime{}, dir_mtime{};

  bool operator==(const TrustSource& o) const {
    const auto same = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return file == o.file && dir == o.dir && file_dev == o.file_dev && dir_dev == o.dir_dev &&
           file_ino == o.file_ino && dir_ino == o.dir_ino && file_size == o.file_size &&
           same(file_mtime, o.file_mtime) && same(dir_mtime, o.dir_mtime);
  }

  // The source as text, for the key of the TLS sessions verified against it.
  std::string Key() const {
    const auto num = [](auto v) { return std::to_string(v) + " "; };
    return file + '\n' + dir + '\n' + num(file_dev) + num(file_ino) + num(file_size) +
           num(file_mtime.tv_sec) + num(file_mtime.tv_nsec) + num(dir_dev) + num(dir_ino) +
           num(dir_mtime.tv_sec) + num(dir_mtime.tv_nsec);
  }
};

// False when a path of `trust` cannot be examined.
bool Examine(const TrustStore& trust, TrustSource* source) {
  source->file = trust.file;
  source->dir = trust.dir;
  struct stat st;
  if (!trust.file.empty()) {
    if (::stat(trust.file.c_str(), &st) != 0) return false;
    source->file_dev = st.st_dev;
    source->file_ino = st.st_ino;
    source->file_size = st.st_size;
    source->file_mtime = st.st_mtim;
  }
  if (!trust.dir.empty()) {
    if (::stat(trust.dir.c_str(), &st) != 0) return false;
    source->dir_dev = st.st_dev;
    source->dir_ino = st.st_ino;
    source->dir_mtime = st.st_mtim;
  }
  return true;
}

// The CA bundle and directory are read once per process: every request
// that verifies against the same ones shares this store (each still makes
// its own TLS context, connection and session), and the certificates the
// requests' chains need are decoded once, when verification first asks for
// them (util::LoadTrustStore). nullptr when they do not load; that request
// then hands libcurl the paths, so that it fails with its own text, as it
// always has. `*examined` is what the store was loaded from.
X509_STORE* SharedTrust(const TrustStore& trust, TrustSource* examined) {
  static std::mutex mu;
  static TrustSource source;
  static util::X509StorePtr store;
  static bool loaded = false;
  TrustSource& now = *examined;
  if (!Examine(trust, &now)) return nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (!loaded || !(now == source)) {
    store = util::LoadTrustStore(trust.file, trust.dir);
    source = now;
    loaded = true;
  }
  return store.get();
}

struct ShareCleanup {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};

// The TLS sessions of one client identity verified against one trust
// source: a libcurl share of SSL sessions, which libcurl itself keys by
// host name, port and TLS settings. A later request of the process to the
// same server resumes the session (TLS 1.3 ticket or TLS 1.2 session)
// instead of a full handshake with its certificate signature; libcurl
// still checks the host name against the server certificate that the
// session holds. Only the server that issued a session can resume it.
class SessionShare {
 public:
  SessionShare() : share_(curl_share_init()) {
    ok_ = share_ && curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &SessionShare::Lock) == CURLSHE_OK &&
          curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &SessionShare::Unlock) == CURLSHE_OK &&
          curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
          curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  }
  SessionShare(const SessionShare&) = delete;
  SessionShare& operator=(const SessionShare&) = delete;

  // nullptr when the share could not be set up: requests then make full handshakes.
  CURLSH* get() const { return ok_ ? share_.get() : nullptr; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SessionShare*>(self)->Mutex(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SessionShare*>(self)->Mutex(data).unlock();
  }
  std::mutex& Mutex(curl_lock_data data) {
    const size_t i = static_cast<size_t>(data);
    return mutexes_[i < mutexes_.size() ? i : 0];
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;  // outlive the share's cleanup, which locks
  std::unique_ptr<CURLSH, ShareCleanup> share_;
  bool ok_ = false;
};

// The process's TLS sessions, one share per client identity, trust source
// and name resolution. The client objects hold none of it.
class SessionStore {
 public:
  std::shared_ptr<SessionShare> For(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = shares_.find(key);
    if (it != shares_.end()) return it->second;
    if (shares_.size() >= kMaxShares) shares_.clear();
    auto share = std::make_shared<SessionShare>();
    shares_.emplace(key, share);
    return share;
  }

  // Drops the sessions of `key` when they are still `share`: after a failed
  // exchange the next request makes a full handshake.
  void Forget(const std::string& key, const std::shared_ptr<SessionShare>& share) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = shares_.find(key);
    if (it != shares_.end() && it->second == share) shares_.erase(it);
  }

 private:
  static constexpr size_t kMaxShares = 16;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SessionShare>> shares_;
};

// Made after libcurl and OpenSSL are initialised, so that it goes away
// before OpenSSL's own clean-up at exit.
SessionStore& Sessions() {
  static SessionStore store;
  return store;
}

struct OpenSslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

// The client identity as the SHA-256 digest of its certificate chain (the
// key was checked to belong to the first certificate when it was loaded).
// Empty when it cannot be computed: no sessions are kept then.
std::string IdentityDigest(const HostIdentity& identity) {
  std::string der;
  for (const util::X509Ptr& cert : identity.chain) {
    unsigned char* raw = nullptr;
    const int n = i2d_X509(cert.get(), &raw);
    const std::unique_ptr<unsigned char, OpenSslFree> bytes(raw);
    if (n <= 0) return {};
    der.append(std::to_string(n))
        .append(":")
        .append(reinterpret_cast<const char*>(bytes.get()), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

bool Append(SlistPtr* list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list->get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list->release();  // the old head is part of `grown` now
  list->reset(grown);
  return true;
}

bool IsFollowed(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string Trim(std::string s) {
  const char* blanks = " \t\r\n";
  s.erase(0, s.find_first_not_of(blanks));
  s.erase(s.find_last_not_of(blanks) + 1);
  return s;
}

// One request on its own connection, driven through a multi handle so that
// the caller can stop after the headers and read the body later.
class Transfer {
 public:
  Transfer(std::shared_ptr<const HostIdentity> identity, Clock::time_point deadline,
           std::chrono::milliseconds budget)
      : identity_(std::move(identity)), deadline_(deadline), budget_(budget) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (attached_) curl_multi_remove_handle(multi_.get(), easy_.get());
  }

  util::Status Start(const Request& request, const TrustStore& trust, const Transport& transport);
  // Runs until the final answer's status line and headers are in.
  util::Status WaitForHeaders();
  util::Result<size_t> Read(char* buf, size_t n);

  int status() const { return status_; }
  const std::optional<std::string>& location() const { return location_; }

  // Drops the TLS sessions that this transfer would have used or added.
  void ForgetSessions() {
    if (sessions_) Sessions().Forget(session_key_, sessions_);
  }

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnData(char* data, size_t size, size_t count, void* self);
  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void* self);
  static int OnCertificateRequest(SSL* ssl, void* identity);

  template <class Done>
  void Pump(Done done);
  // Ends the transfer at its deadline; the error is the timeout.
  void TimeOut();
  // Ends the transfer with `text` as its error.
  void Fail(const std::string& text);
  std::string ErrorText() const;

  std::shared_ptr<const HostIdentity> identity_;
  X509_STORE* trust_store_ = nullptr;  // the shared anchors; nullptr: libcurl loads the paths
  Clock::time_point deadline_;
  std::chrono::milliseconds budget_;
  std::string body_;
  SlistPtr headers_;
  SlistPtr resolve_;
  std::string session_key_;
  std::shared_ptr<SessionShare> sessions_;  // nullptr: no session kept; outlives the easy handle
  std::unique_ptr<CURLM, MultiCleanup> multi_;
  std::unique_ptr<CURL, EasyCleanup> easy_;
  bool attached_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {};

  int status_ = 0;
  bool headers_done_ = false;
  std::optional<std::string> location_;
  std::string received_;
  size_t consumed_ = 0;
  size_t body_bytes_ = 0;  // decoded bytes of the body so far
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::string failure_;
};

template <class T>
bool Set(CURL* h, CURLoption option, T value) {
  return curl_easy_setopt(h, option, value) == CURLE_OK;
}

util::Status Transfer::Start(const Request& request, const TrustStore& trust, const Transport& transport) {
  InitCurl();
  TrustSource source;
  trust_store_ = SharedTrust(trust, &source);
  // Sessions only where their key names the anchors that verified them.
  const std::string identity = trust_store_ && identity_ ? IdentityDigest(*identity_) : std::string();
  if (!identity.empty()) {
    session_key_ = identity + '\n' + source.Key();
    for (const std::string& entry : transport.resolve) session_key_ += '\n' + entry;
    sessions_ = Sessions().For(session_key_);
    if (sessions_->get() == nullptr) sessions_.reset();
  }
  multi_.reset(curl_multi_init());
  easy_.reset(curl_easy_init());
  if (!multi_ || !easy_) return util::Error{"out of memory"};
  CURL* h = easy_.get();

  const long remaining = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count());
  if (remaining <= 0) {
    TimeOut();
    return util::Error{ErrorText()};
  }

  if (!Append(&headers_, "Content-Type: application/json") || !Append(&headers_, "Accept:") ||
      !Append(&headers_, "Expect:")) {
    return util::Error{"out of memory"};
  }
  for (const std::string& entry : transport.resolve) {
    if (!Append(&resolve_, entry)) return util::Error{"out of memory"};
  }

  const std::string url = request.url.RequestString();
  bool ok =
      Set(h, CURLOPT_ERRORBUFFER, errbuf_) && Set(h, CURLOPT_URL, url.c_str()) &&
#if LIBCURL_VERSION_NUM >= 0x075500
      Set(h, CURLOPT_PROTOCOLS_STR, "https") &&
#else
      Set(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS)) &&
#endif
      Set(h, CURLOPT_FOLLOWLOCATION, 0L) && Set(h, CURLOPT_PROXY, "") && Set(h, CURLOPT_NOPROXY, "*") &&
      Set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
      // libcurl documents the minimum and the maximum as two constants or-ed together.
      // NOLINTNEXTLINE(bugprone-suspicious-enum-usage)
      Set(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_DEFAULT)) &&
      Set(h, CURLOPT_SSL_VERIFYPEER, 1L) && Set(h, CURLOPT_SSL_VERIFYHOST, 2L) &&
      Set(h, CURLOPT_CAINFO, trust_store_ || trust.file.empty() ? nullptr : trust.file.c_str()) &&
      Set(h, CURLOPT_CAPATH, trust_store_ || trust.dir.empty() ? nullptr : trust.dir.c_str()) &&
      Set(h, CURLOPT_SSL_SESSIONID_CACHE, sessions_ ? 1L : 0L) && Set(h, CURLOPT_FRESH_CONNECT, 1L) &&
      Set(h, CURLOPT_FORBID_REUSE, 1L) && Set(h, CURLOPT_ACCEPT_ENCODING, "gzip") &&
      Set(h, CURLOPT_HTTPHEADER, headers_.get()) && Set(h, CURLOPT_TIMEOUT_MS, remaining) &&
      Set(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader) && Set(h, CURLOPT_HEADERDATA, this) &&
      Set(h, CURLOPT_WRITEFUNCTION, &Transfer::OnData) && Set(h, CURLOPT_WRITEDATA, this) &&
      Set(h, CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSslContext) && Set(h, CURLOPT_SSL_CTX_DATA, this);
  if (ok && resolve_) ok = Set(h, CURLOPT_RESOLVE, resolve_.get());
  if (ok && sessions_) ok = Set(h, CURLOPT_SHARE, sessions_->get());
  if (ok) {
    if (request.method == "GET") {
      ok = Set(h, CURLOPT_HTTPGET, 1L);
    } else {
      ok = Set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  if (ok && request.body) {
    body_ = *request.body;
    ok = Set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size())) &&
         Set(h, CURLOPT_POSTFIELDS, body_.data());
    if (ok && request.method == "GET") ok = Set(h, CURLOPT_CUSTOMREQUEST, "GET");
  }
  if (!ok) return util::Error{"cannot set up the request"};
  if (curl_multi_add_handle(multi_.get(), h) != CURLM_OK) return util::Error{"cannot start the request"};
  attached_ = true;
  return util::Ok();
}

size_t Transfer::OnHeader(char* data, size_t size, size_t count, void* self) {
  Transfer* t = static_cast<Transfer*>(self);
  const size_t n = size * count;
  if (t->headers_done_) return n;  // trailers
  const std::string line(data, n);
  if (line.compare(0, 5, "HTTP/") == 0) {
    const size_t sp = line.find(' ');
    t->status_ = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
    t->location_.reset();
  } else if (line == "\r\n" || line == "\n") {
    if (t->status_ >= 200 || t->status_ < 100) t->headers_done_ = true;
  } else if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
    // An empty Location is as good as none: the answer is not followed.
    std::string value = Trim(line.substr(9));
    if (!t->location_ && !value.empty()) t->location_ = std::move(value);
  }
  return n;
}

size_t Transfer::OnData(char* data, size_t size, size_t count, void* self) {
  Transfer* t = static_cast<Transfer*>(self);
  const size_t n = size * count;
  if (n > kBodyLimit - t->body_bytes_) {
    // A count other than n ends the transfer (CURLE_WRITE_ERROR) with nothing more decoded.
    t->failure_ = "answer body larger than " + std::to_string(kBodyLimit) + " bytes, not read";
    return 0;
  }
  t->body_bytes_ += n;
  t->received_.append(data, n);
  return n;
}

CURLcode Transfer::OnSslContext(CURL*, void* ssl_ctx, void* self) {
  const Transfer* t = static_cast<const Transfer*>(self);
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_cert_cb(ctx, &Transfer::OnCertificateRequest, const_cast<HostIdentity*>(t->identity_.get()));
  if (t->trust_store_ != nullptr) SSL_CTX_set1_cert_store(ctx, t->trust_store_);
  return CURLE_OK;
}

// Called when the server asks for a certificate. Returning without one
// installed makes the client answer with no certificate.
int Transfer::OnCertificateRequest(SSL* ssl, void* identity) {
  const HostIdentity* id = static_cast<const HostIdentity*>(identity);
  if (id->AdmittedBy(SSL_get0_peer_CA_list(ssl))) id->Install(ssl);
  return 1;
}

template <class Done>
void Transfer::Pump(Done done) {
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi_.get(), &running);
    if (mc != CURLM_OK) {
      Fail(curl_multi_strerror(mc));
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    if (finished_ || done()) return;
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (remaining <= 0) {
      TimeOut();
      return;
    }
    const int wait = static_cast<int>(std::min<long long>(remaining, kMaxWaitMs));
#if LIBCURL_VERSION_NUM >= 0x074200
    curl_multi_poll(multi_.get(), nullptr, 0, wait, nullptr);
#else
    curl_multi_wait(multi_.get(), nullptr, 0, wait, nullptr);
#endif
  }
}

void Transfer::TimeOut() {
  finished_ = true;
  result_ = CURLE_OPERATION_TIMEDOUT;
}

void Transfer::Fail(const std::string& text) {
  TimeOut();
  failure_ = text;
}

std::string Transfer::ErrorText() const {
  if (!failure_.empty()) return failure_;
  if (result_ == CURLE_OPERATION_TIMEDOUT && errbuf_[0] == '\0') {
    return "timeout: no complete answer within " + std::to_string(budget_.count()) + " ms";
  }
  if (errbuf_[0] != '\0') return errbuf_;
  return curl_easy_strerror(result_);
}

util::Status Transfer::WaitForHeaders() {
  Pump([this] { return headers_done_; });
  if (headers_done_) return util::Ok();
  if (finished_ && result_ == CURLE_OK) {  // an answer with no header block
    long code = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
    headers_done_ = true;
    return util::Ok();
  }
  if (result_ == CURLE_OK) result_ = CURLE_OPERATION_TIMEDOUT;
  return util::Error{ErrorText()};
}

util::Result<size_t> Transfer::Read(char* buf, size_t n) {
  if (consumed_ == received_.size() && !finished_) {
    received_.clear();
    consumed_ = 0;
    Pump([this] { return !received_.empty(); });
  }
  if (consumed_ < received_.size()) {
    const size_t k = std::min(n, received_.size() - consumed_);
    std::memcpy(buf, received_.data() + consumed_, k);
    consumed_ += k;
    return k;
  }
  if (result_ != CURLE_OK) return util::Error{ErrorText()};
  return size_t{0};
}

std::string Describe(const Request& r) { return r.method + " " + util::Quote(r.url.RequestString()); }

}  // namespace

TrustStore SystemTrustStore() {
  TrustStore store;
  struct stat st;
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file != nullptr && *file != '\0') {
    store.file = file;
  } else {
    for (const char* bundle : kBundles) {
      if (::stat(bundle, &st) == 0 && S_ISREG(st.st_mode)) {
        store.file = bundle;
        break;
      }
    }
  }
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (dir != nullptr && *dir != '\0') {
    store.dir = dir;
  } else if (::stat(kCertDir, &st) == 0 && S_ISDIR(st.st_mode)) {
    store.dir = kCertDir;
  }
  return store;
}

util::Result<util::Response> Exchange(Request request, const std::shared_ptr<const HostIdentity>& identity,
                                      const TrustStore& trust, const Transport& transport) {
  const Clock::time_point deadline = Clock::now() + transport.timeout;
  for (int sent = 1;; ++sent) {
    auto transfer = std::make_shared<Transfer>(identity, deadline, transport.timeout);
    if (util::Status s = transfer->Start(request, trust, transport); !s) {
      transfer->ForgetSessions();
      return util::Error{Describe(request) + ": " + s.error()};
    }
    if (util::Status s = transfer->WaitForHeaders(); !s) {
      transfer->ForgetSessions();
      return util::Error{Describe(request) + ": " + s.error()};
    }
    const int status = transfer->status();
    if (!IsFollowed(status) || !transfer->location()) {
      util::Body body([transfer](char* buf, size_t n) { return transfer->Read(buf, n); },
                      [transfer]() mutable { transfer.reset(); });
      return util::Response{status, std::move(body)};
    }
    if (sent == kMaxRequests) {
      return util::Error{Describe(request) + ": stopped after " + std::to_string(kMaxRequests) +
                         " redirects"};
    }
    util::Result<URL> next = ResolveReference(request.url, *transfer->location());
    if (!next) {
      return util::Error{Describe(request) + ": failed to parse Location header " +
                         util::Quote(*transfer->location()) + ": " + next.error()};
    }
    request.url = next.value();
    if (status == 301 || status == 302 || status == 303) {
      if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
      request.body.reset();
    }
  }
}

}  // namespace api
