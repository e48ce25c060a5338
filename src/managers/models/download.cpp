#include "managers/models/download.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include "base/log.hpp"
#include "managers/models/engine_names.hpp"
#include "managers/models/model_manager_state.hpp"

namespace bf::models {

namespace {

bool transport_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) log::error(kDownloadLogTarget, "libsodium failed to initialise");
  });
}

std::string errno_text(int e) { return std::strerror(e); }

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

std::optional<std::uint64_t> file_size_of(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The start of a "Content-Range: bytes <start>-<end>/<size>" value; nothing when unreadable.
std::optional<std::uint64_t> content_range_start(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  for (unsigned char c : *raw)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  std::string v = trim(*raw);
  if (!v.starts_with("bytes")) return std::nullopt;
  std::string_view rest(v);
  rest.remove_prefix(5);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::string first = trim(rest.substr(0, rest.find('-')));
  std::string_view digits(first);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string debug_option(std::optional<std::uint64_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

ModelDownloadProgress progress_of(const std::string& id, std::uint64_t downloaded, std::uint64_t total) {
  return {id, downloaded, total,
          total != 0 ? static_cast<double>(downloaded) / static_cast<double>(total) * 100.0 : 0.0};
}

void send(const DownloadEventSink& sink, DownloadEvent ev) {
  if (!sink) return;
  try {
    sink(ev);
  } catch (...) {
    // A failing sink never fails a download.
  }
}

struct Transfer {
  Transfer(const DownloadRequest& r, const Clock& c, const DownloadLimits& l) : req(r), clock(c), limits(l) {}
  const DownloadRequest& req;
  const Clock& clock;
  const DownloadLimits& limits;
  std::uint64_t offset = 0;

  CURL* easy = nullptr;
  bool head_done = false;
  bool verify_instead = false;  // a 416 that the digest can settle
  std::optional<std::string> error;
  std::optional<std::string> content_range;
  bool saw_location = false;
  int fd = -1;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  Clock::time_point last_progress{};
  Clock::time_point last_chunk{};
  std::optional<crypto_hash_sha256_state> hash;  // only when the caller asked for the streamed digest

  // Starts the streamed digest over the first `offset` bytes already in the partial file.
  std::optional<std::string> start_hash() {
    hash.emplace();
    crypto_hash_sha256_init(&*hash);
    if (offset == 0) return std::nullopt;
    int in = ::open(req.partial_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno_text(errno);
    std::vector<unsigned char> buf(kHashReadSize);
    std::uint64_t left = offset;
    while (left > 0) {
      ssize_t n = ::read(in, buf.data(), static_cast<size_t>(std::min<std::uint64_t>(left, buf.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::string why = n < 0 ? errno_text(errno) : std::string("the partial file ended early");
        ::close(in);
        return why;
      }
      crypto_hash_sha256_update(&*hash, buf.data(), static_cast<unsigned long long>(n));
      left -= static_cast<std::uint64_t>(n);
    }
    ::close(in);
    return std::nullopt;
  }
  std::string hash_hex() {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&*hash, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
  }

  void progress_now() {
    send(req.events, {DownloadEvent::Kind::Progress, progress_of(req.model_id, downloaded, total.value_or(0))});
    last_progress = clock.now();
  }
  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool abort_with(std::string message) {
    error = std::move(message);
    return false;
  }

  // The whole response head is in; decides whether the body goes into the partial file.
  bool on_head() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (offset > 0 && status == 416) {
      if (!req.expected_size && req.expected_sha256) {
        verify_instead = true;
        return false;
      }
      remove_quietly(req.partial_path);
      return abort_with("server object ends before the expected size (HTTP 416)");
    }
    if (offset > 0 && status == 200) {
      remove_quietly(req.partial_path);
      offset = 0;
    }
    if (status < 200 || status > 299)
      return abort_with(fmt::format("server returned HTTP {} {}", status, http_reason_phrase(status)));
    if (status == 206 && offset > 0) {
      auto start = content_range_start(content_range);
      if (!start || *start != offset) {
        remove_quietly(req.partial_path);
        return abort_with(fmt::format("server returned Content-Range starting at {}, expected {}",
                                      debug_option(start), offset));
      }
    }
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> body;
    if (length >= 0) body = static_cast<std::uint64_t>(length);
    if (req.expected_size && body && offset + *body != *req.expected_size)
      return abort_with(fmt::format("server advertises {} bytes, expected {}", offset + *body, *req.expected_size));
    total = req.expected_size ? req.expected_size : body ? std::optional(offset + *body) : std::nullopt;
    if (req.streamed_sha256)
      if (auto why = start_hash()) return abort_with(*why);
    int flags = offset > 0 ? (O_WRONLY | O_APPEND | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    fd = ::open(req.partial_path.c_str(), flags, 0666);
    if (fd < 0) return abort_with(errno_text(errno));
    downloaded = offset;
    progress_now();
    last_chunk = clock.now();
    head_done = true;
    return true;
  }

  size_t on_header(const char* data, size_t size) {
    std::string_view line(data, size);
    if (line.starts_with("HTTP/")) {
      content_range.reset();
      saw_location = false;
      return size;
    }
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200 || (status >= 300 && status < 400 && saw_location)) return size;  // not the final head
      return on_head() ? size : 0;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size;
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value(line.substr(colon + 1));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    if (name == "content-range") content_range = value;
    if (name == "location") saw_location = true;
    return size;
  }

  size_t on_body(const char* data, size_t size) {
    if (!head_done) return 0;
    if (total && downloaded + size > *total) {
      close_file();
      remove_quietly(req.partial_path);
      abort_with(fmt::format("server sent more than the expected {} bytes", *total));
      return 0;
    }
    size_t left = size;
    while (left > 0) {
      ssize_t n = ::write(fd, data + (size - left), left);
      if (n < 0) {
        if (errno == EINTR) continue;
        abort_with(errno_text(errno));
        return 0;
      }
      left -= static_cast<size_t>(n);
    }
    if (hash) crypto_hash_sha256_update(&*hash, reinterpret_cast<const unsigned char*>(data), size);
    downloaded += size;
    auto now = clock.now();
    last_chunk = now;
    auto since = now > last_progress ? now - last_progress : Clock::duration::zero();
    if (since >= limits.progress_interval) progress_now();
    return size;
  }
};

size_t header_cb(char* data, size_t size, size_t n, void* self) {
  return static_cast<Transfer*>(self)->on_header(data, size * n);
}
size_t body_cb(char* data, size_t size, size_t n, void* self) {
  return static_cast<Transfer*>(self)->on_body(data, size * n);
}

long whole_seconds(std::chrono::milliseconds d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue"; case 101: return "Switching Protocols";
    case 200: return "OK"; case 201: return "Created"; case 202: return "Accepted";
    case 203: return "Non Authoritative Information"; case 204: return "No Content";
    case 205: return "Reset Content"; case 206: return "Partial Content";
    case 300: return "Multiple Choices"; case 301: return "Moved Permanently"; case 302: return "Found";
    case 303: return "See Other"; case 304: return "Not Modified"; case 305: return "Use Proxy";
    case 307: return "Temporary Redirect"; case 308: return "Permanent Redirect";
    case 400: return "Bad Request"; case 401: return "Unauthorized"; case 402: return "Payment Required";
    case 403: return "Forbidden"; case 404: return "Not Found"; case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable"; case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout"; case 409: return "Conflict"; case 410: return "Gone";
    case 411: return "Length Required"; case 412: return "Precondition Failed";
    case 413: return "Payload Too Large"; case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type"; case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed"; case 418: return "I'm a teapot";
    case 421: return "Misdirected Request"; case 422: return "Unprocessable Entity";
    case 423: return "Locked"; case 424: return "Failed Dependency"; case 426: return "Upgrade Required";
    case 428: return "Precondition Required"; case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large"; case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error"; case 501: return "Not Implemented";
    case 502: return "Bad Gateway"; case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout"; case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates"; case 507: return "Insufficient Storage";
    case 508: return "Loop Detected"; case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

nlohmann::ordered_json to_json(const ModelDownloadProgress& p) {
  nlohmann::ordered_json j;
  j["model_id"] = p.model_id;
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  j["percentage"] = p.percentage;
  return j;
}

std::string hub_file_url(std::string_view base, std::string_view repo_id, std::string_view revision,
                         std::string_view file) {
  std::string b(base);
  while (b.ends_with('/')) b.pop_back();
  return fmt::format("{}/{}/resolve/{}/{}", b, repo_id, revision, file);
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  global_init();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<unsigned char> buf(kHashReadSize);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(errno_text(e));
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&st, buf.data(), static_cast<unsigned long long>(n));
  }
  ::close(fd);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

Result<void> verify_download_sha256(const std::filesystem::path& path, const std::string& model_id,
                                    const std::optional<std::string>& expected) {
  if (!expected) return {};
  auto got = sha256_file_hex(path);
  if (!got) {
    remove_quietly(path);
    return fail(fmt::format("Failed to verify download for model {}: {}. Please retry.", model_id,
                            got.error().message()));
  }
  if (*got != *expected) {
    log::warn(kDownloadLogTarget, "SHA256 mismatch for model {}: expected {}, got {}", model_id, *expected, *got);
    remove_quietly(path);
    return fail(fmt::format("Download verification failed for model {}: file is corrupt. Please retry.", model_id));
  }
  log::info(kDownloadLogTarget, "SHA256 verified for model {}", model_id);
  return {};
}

Result<void> verify_download(const std::filesystem::path& path, const std::string& model_id,
                             const std::optional<std::string>& expected, const DownloadEventSink& events) {
  send(events, {DownloadEvent::Kind::VerificationStarted, {}});
  Result<void> r;
  try {
    r = verify_download_sha256(path, model_id, expected);
  } catch (const std::exception& e) {
    return fail(fmt::format("SHA256 task panicked: {}", e.what()));
  }
  if (!r) return r;
  send(events, {DownloadEvent::Kind::VerificationCompleted, {}});
  return {};
}

DownloadEventSink model_download_event_sink(std::shared_ptr<EventSink> events, std::string model_id) {
  return [events = std::move(events), model_id = std::move(model_id)](const DownloadEvent& ev) {
    switch (ev.kind) {
      case DownloadEvent::Kind::Progress: events->emit("model-download-progress", to_json(ev.progress)); break;
      case DownloadEvent::Kind::VerificationStarted: events->emit("model-verification-started", model_id); break;
      case DownloadEvent::Kind::VerificationCompleted: events->emit("model-verification-completed", model_id); break;
    }
  };
}

Result<DownloadOutcome> download_model_file(const DownloadRequest& req, const Clock& clock,
                                            const DownloadLimits& limits) {
  global_init();
  Transfer t(req, clock, limits);
  t.offset = file_size_of(req.partial_path).value_or(0);
  if (req.streamed_sha256) req.streamed_sha256->clear();
  auto finish = [&]() -> Result<DownloadOutcome> {
    if (auto v = verify_download(req.partial_path, req.model_id, req.expected_sha256, req.events); !v)
      return fail(v.error());
    if (req.streamed_sha256) {
      // Nothing streamed when the partial file was already whole: hash it as it is.
      if (t.hash) {
        *req.streamed_sha256 = t.hash_hex();
      } else {
        auto d = sha256_file_hex(req.partial_path);
        if (!d) return fail(d.error());
        *req.streamed_sha256 = *d;
      }
    }
    return DownloadOutcome::Completed;
  };
  if (req.expected_size) {
    if (t.offset > *req.expected_size) {
      remove_quietly(req.partial_path);
      t.offset = 0;
    } else if (t.offset == *req.expected_size && t.offset != 0) {
      log::info(kDownloadLogTarget, "Partial download of {} is already full-size; verifying", req.model_id);
      return finish();
    }
  }
  if (t.offset > 0)
    log::info(kDownloadLogTarget, "Resuming download of {} from byte {}", req.model_id, t.offset);
  else
    log::info(kDownloadLogTarget, "Starting fresh download of {} from {}", req.model_id, req.url);

  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) return fail("cannot start the HTTP client");
  t.easy = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  if (t.offset > 0) headers = curl_slist_append(headers, fmt::format("range: bytes={}-", t.offset).c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (!req.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, req.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, body_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_multi_add_handle(multi.get(), e);
  struct Detach {
    CURLM* m;
    CURL* e;
    Transfer& t;
    ~Detach() {
      curl_multi_remove_handle(m, e);
      t.close_file();
    }
  } detach{multi.get(), e, t};

  const auto sent = clock.now();
  for (;;) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    CURLcode done_code = CURLE_OK;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        done_code = msg->data.result;
      }
    }
    if (done) {
      if (t.verify_instead) {
        t.close_file();
        return finish();
      }
      if (t.error) return fail(*t.error);
      if (done_code != CURLE_OK)
        return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(done_code)),
                    transport_failure(done_code) ? std::string(kTransportErrorCode) : std::string());
      if (!t.head_done)
        return fail("the server closed the connection without a response", std::string(kTransportErrorCode));
      t.close_file();
      t.progress_now();
      if (t.total) {
        auto on_disk = file_size_of(req.partial_path);
        if (!on_disk) return fail(errno_text(errno));
        if (*on_disk != *t.total) {
          remove_quietly(req.partial_path);
          return fail(fmt::format("download incomplete: expected {} bytes, got {}", *t.total, *on_disk));
        }
      }
      return finish();
    }
    if (req.cancel.cancelled()) return DownloadOutcome::Cancelled;
    auto now = clock.now();
    if (!t.head_done && now - sent >= limits.response_deadline)
      return fail(fmt::format("no response within {}s from {}", whole_seconds(limits.response_deadline), req.url),
                  std::string(kTransportErrorCode));
    if (t.head_done && now - t.last_chunk >= limits.stall_limit)
      return fail(fmt::format("transfer stalled: no data for {}s", whole_seconds(limits.stall_limit)),
                  std::string(kTransportErrorCode));
    curl_multi_poll(multi.get(), nullptr, 0, 10, nullptr);
  }
}

// ---------------------------------------------------------------------------------------
// The model download command

namespace {

// Clears a model's downloading state when its download ends without success.
class DownloadGuard {
 public:
  DownloadGuard(std::shared_ptr<ModelManager::State> s, std::string id, CancelToken token)
      : s_(std::move(s)), id_(std::move(id)), token_(std::move(token)) {}
  DownloadGuard(const DownloadGuard&) = delete;
  DownloadGuard& operator=(const DownloadGuard&) = delete;
  void defuse() { defused_ = true; }
  ~DownloadGuard() {
    if (defused_) return;
    {
      std::lock_guard g(s_->registry_mu);
      if (auto it = s_->models.find(id_); it != s_->models.end()) it->second.is_downloading = false;
    }
    std::lock_guard g(s_->active->mu);
    if (auto it = s_->active->tokens.find(id_); it != s_->active->tokens.end() && it->second.same_as(token_))
      s_->active->tokens.erase(it);
  }

 private:
  std::shared_ptr<ModelManager::State> s_;
  std::string id_;
  CancelToken token_;
  bool defused_ = false;
};

constexpr std::string_view kCommandTarget = "brook_fen_lib::commands::models";

}  // namespace

Result<void> ModelManager::download_model(const std::string& model_id) const {
  auto s = s_;
  auto failed = [&](std::string message) -> Result<void> {
    // Shown to the user, and hub paths name engines.
    message = mask_engine_names(std::move(message));
    log::error(kCommandTarget, "Model download failed for {}: {}", model_id, message);
    nlohmann::ordered_json payload;
    payload["model_id"] = model_id;
    payload["error"] = message;
    s->events->emit("model-download-failed", payload);
    return fail(std::move(message));
  };
  std::optional<ModelInfo> info;
  {
    std::lock_guard g(s->registry_mu);
    if (auto it = s->models.find(model_id); it != s->models.end()) info = it->second;
  }
  if (!info) return failed(fmt::format("Model not found: {}", model_id));
  if (!info->source.is_hugging_face()) return failed("No download source for model");
  auto final_path = s->path_in_models_dir(info->filename);
  const PackFile* source = s->catalog->verified_source(model_id);
  if (final_path) {
    std::error_code ec;
    if (fs::exists(fs::status(*final_path, ec))) {
      update_download_status();
      s->events->emit("model-download-complete", model_id);
      return {};
    }
  }
  if (!source || !final_path) return failed(fmt::format("No verified download source for {}", model_id));
  const std::string url = hub_file_url(s->hub_base_url, source->repo_id, source->revision, source->filename);

  // One download per model: a second one would write into the same partial file.
  CancelToken token;
  {
    std::lock_guard g(s->active->mu);
    if (s->active->tokens.contains(model_id))
      return fail(fmt::format("A download of {} is already running", model_id));
    s->active->tokens.emplace(model_id, token);
  }
  {
    std::lock_guard g(s->registry_mu);
    if (auto it = s->models.find(model_id); it != s->models.end()) it->second.is_downloading = true;
  }
  // Ended before a failure is reported, so the report finds the model no longer downloading.
  std::optional<DownloadGuard> guard;
  guard.emplace(s, model_id, token);

  fs::path partial = *final_path;
  partial += ".partial";
  const int attempts = 2;  // the hub first, then every source of the list (the hub again)
  std::string last_error;
  for (int i = 1; i <= attempts; ++i) {
    log::info(kLogTarget, "Downloading pack {} (source {}/{})", model_id, i, attempts);
    std::error_code ec;
    Result<void> attempt;
    fs::create_directories(s->models_dir, ec);
    if (ec) {
      attempt = fail(ec.message());
    } else if (fs::exists(fs::status(*final_path, ec))) {
      attempt = {};
    } else {
      DownloadRequest req{source->size_bytes, model_id, url, partial, token,
                          model_download_event_sink(s->events, model_id), source->sha256, {}};
      auto r = download_model_file(req, *s->clock, s->limits);
      if (r && *r == DownloadOutcome::Cancelled) {
        log::info(kLogTarget, "Download cancelled for: {}", model_id);
        return {};
      }
      if (!r) {
        attempt = fail(r.error());
      } else if (::rename(partial.c_str(), final_path->c_str()) != 0) {
        attempt = fail(errno_text(errno));
      } else {
        log::info(kLogTarget, "Mirror download of {} completed and verified ({})", model_id, final_path->string());
      }
    }
    if (attempt) {
      guard->defuse();
      update_download_status();
      {
        std::lock_guard g(s->active->mu);
        if (auto it = s->active->tokens.find(model_id); it != s->active->tokens.end() && it->second.same_as(token))
          s->active->tokens.erase(it);
      }
      s->events->emit("model-download-complete", model_id);
      log::info(kLogTarget, "Pack {} downloaded", model_id);
      return {};
    }
    last_error = attempt.error().full();
    log::warn(kLogTarget, "Download of {} from {} failed: {}", model_id, url, last_error);
    if (token.cancelled()) return {};
  }
  guard.reset();
  return failed(fmt::format("Download failed from {} source(s): {}", attempts, last_error));
}

void ModelManager::cancel_download(const std::string& model_id) const {
  log::debug(kLogTarget, "ModelManager: cancel_download called for: {}", model_id);
  {
    std::lock_guard g(s_->active->mu);
    if (auto it = s_->active->tokens.find(model_id); it != s_->active->tokens.end()) {
      it->second.cancel();
      log::info(kLogTarget, "Cancellation token triggered for: {}", model_id);
    } else {
      log::warn(kLogTarget, "No active download found for: {}", model_id);
    }
  }
  {
    std::lock_guard g(s_->registry_mu);
    if (auto it = s_->models.find(model_id); it != s_->models.end()) it->second.is_downloading = false;
  }
  update_download_status();
  s_->events->emit("model-download-cancelled", model_id);
  log::info(kLogTarget, "Download cancellation initiated for: {}", model_id);
}

}  // namespace bf::models
