#include "llm/chat/chat_client.hpp"

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <stop_token>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace bf::llm_client {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::size_t kMaxCauses = 16;

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

bool parse_url(UrlHandle& u, std::string_view text) {
  std::string t(text);
  return u.h && curl_url_set(u.h, CURLUPART_URL, t.c_str(), 0) == CURLUE_OK;
}

std::optional<std::string> redact(std::string_view url) {
  UrlHandle u;
  if (!parse_url(u, url)) return std::nullopt;
  curl_url_set(u.h, CURLUPART_USER, nullptr, 0);
  curl_url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.h, CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
  return url_part(u.h, CURLUPART_URL);
}

bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

struct UrlFacts {
  bool loopback = false;
  bool https = false;
};
UrlFacts facts_of(std::string_view url) {
  UrlHandle u;
  UrlFacts f;
  if (!parse_url(u, url)) return f;
  if (auto host = url_part(u.h, CURLUPART_HOST)) f.loopback = is_loopback_host(*host);
  if (auto scheme = url_part(u.h, CURLUPART_SCHEME)) f.https = *scheme == "https";
  return f;
}

std::string_view reason_phrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string status_text(long code) {
  auto r = reason_phrase(code);
  return r.empty() ? std::to_string(code) : fmt::format("{} {}", code, r);
}

std::string version_text(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2.0";
    case CURL_HTTP_VERSION_3: return "HTTP/3.0";
    default: return "HTTP/1.1";
  }
}

struct Response {
  long status = 0;
  std::string body;
  std::string version;
  std::string final_url;
};

// The error of a transfer that did not complete, in the kinds of the error text.
HttpError transfer_error(CURLcode code, const char* detail, const std::string& url) {
  HttpError e;
  e.url = url;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
      e.kinds = HttpError::connect | HttpError::request;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      e.kinds = HttpError::request | HttpError::timeout;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      e.kinds = HttpError::redirect;
      break;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
      e.kinds = HttpError::body;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      e.kinds = HttpError::builder;
      break;
    default:
      e.kinds = HttpError::request;
  }
  e.text = curl_easy_strerror(code);
  e.causes.push_back(e.text);
  if (detail && *detail && e.text != detail) e.causes.push_back(detail);
  return e;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// A request on an owned thread ends when its owner stops it (libcurl asks about once a
// second while the server is silent).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

struct Request {
  std::string url;
  std::string method = "POST";
  std::string body;
  std::string api_key;
  std::optional<std::chrono::milliseconds> timeout;
};

std::expected<Response, HttpError> perform(const Request& rq) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) {
    HttpError e;
    e.kinds = HttpError::builder;
    e.text = "the HTTP client could not be created";
    return std::unexpected(e);
  }
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "User-Agent: BrookFen/1.0");
  headers = curl_slist_append(headers, "X-Title: Brook Fen");
  std::string auth;
  if (!rq.api_key.empty()) {
    // A key goes only where it cannot be read on the way: https, or this computer.
    auto f = facts_of(rq.url);
    if (f.https || f.loopback) {
      auth = "Authorization: Bearer " + rq.api_key;
      headers = curl_slist_append(headers, auth.c_str());
    }
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(headers, curl_slist_free_all);
  Response r;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Text for this computer's engine never goes through a proxy.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (rq.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, rq.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(rq.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (rq.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(rq.timeout->count()));
  const std::stop_token stop = current_stop_token();
  if (stop.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
  }
  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) return std::unexpected(transfer_error(code, errbuf, rq.url));
  long version = 0;
  char* eff = nullptr;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
  r.version = version_text(version);
  r.final_url = eff ? eff : rq.url;
  return r;
}

HttpError decode_error(const std::string& url, std::string what) {
  HttpError e;
  e.kinds = HttpError::decode;
  e.url = url;
  e.text = std::move(what);
  return e;
}

ChatResult exchange(const Request& rq, bool log_lines) {
  auto resp = perform(rq);
  if (!resp) return std::unexpected(describe_error("HTTP request failed", resp.error()));
  if (log_lines)
    log::debug(kLogTarget, "Chat completion response received with status {} over {} from {}", status_text(resp->status),
               resp->version, display_url(resp->final_url));
  if (resp->status < 200 || resp->status > 299)
    return std::unexpected(fmt::format("API request failed with status {}: {}", status_text(resp->status), resp->body));
  json doc = json::parse(resp->body, nullptr, false);
  if (doc.is_discarded())
    return std::unexpected(describe_error("Failed to parse API response",
                                          decode_error(resp->final_url, "the body is not JSON")));
  if (!doc.is_object() || !doc.contains("choices") || !doc["choices"].is_array())
    return std::unexpected(describe_error("Failed to parse API response",
                                          decode_error(resp->final_url, "missing field `choices`")));
  const auto& choices = doc["choices"];
  for (const auto& ch : choices)
    if (!ch.is_object() || !ch.contains("message") || !ch["message"].is_object())
      return std::unexpected(describe_error("Failed to parse API response",
                                            decode_error(resp->final_url, "missing field `message`")));
  if (choices.empty()) return std::optional<std::string>{};
  const auto& msg = choices[0]["message"];
  auto it = msg.find("content");
  if (it == msg.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return std::unexpected(describe_error("Failed to parse API response",
                                          decode_error(resp->final_url, "invalid type of field `content`")));
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

std::string describe_error(std::string_view message, const HttpError& e) {
  static constexpr std::pair<unsigned, std::string_view> names[] = {
      {HttpError::builder, "builder"}, {HttpError::connect, "connect"}, {HttpError::request, "request"},
      {HttpError::redirect, "redirect"}, {HttpError::timeout, "timeout"}, {HttpError::status, "status"},
      {HttpError::body, "body"},       {HttpError::decode, "decode"},   {HttpError::upgrade, "upgrade"}};
  std::string kinds;
  for (auto [bit, name] : names)
    if (e.kinds & bit) kinds += (kinds.empty() ? "" : ", ") + std::string(name);
  if (kinds.empty()) kinds = "unknown";
  std::string url_part;
  if (e.url) url_part = ", url: " + display_url(*e.url);
  std::string cause_part;
  const bool decode = e.kinds & HttpError::decode;
  if (!decode && !e.causes.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < e.causes.size() && i < kMaxCauses; ++i) joined += (i ? " -> " : "") + e.causes[i];
    cause_part = ": caused by: " + joined;
  } else if (!e.url) {
    cause_part = ": " + e.text;
  }
  std::string out = fmt::format("{} (kind: {}{}){}", message, kinds, url_part, cause_part);
  log::error(kLogTarget, "{}", out);
  return out;
}

std::expected<void, std::string> validate_base_url(const settings::PostProcessProvider& provider) {
  UrlHandle u;
  bool loopback = false;
  if (parse_url(u, provider.base_url))
    if (auto host = url_part(u.h, CURLUPART_HOST)) loopback = is_loopback_host(*host);
  if (provider.id == "brookfen_local" && loopback) return {};
  return std::unexpected(fmt::format(
      "Post-processing with '{}' is not part of this build: it runs only on this computer.", provider.id));
}

std::string display_url(std::string_view url) {
  auto r = redact(url);
  return r ? *r : "<invalid URL>";
}

std::string endpoint_url(std::string_view base_url, std::string_view suffix) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}{}", base_url, suffix);
}

std::string chat_request_body(std::string_view model, std::string_view user, const std::optional<std::string>& system,
                              const std::optional<ojson>& schema, std::optional<std::uint32_t> max_tokens) {
  ojson body;
  body["model"] = model;
  body["messages"] = ojson::array();
  if (system) body["messages"].push_back({{"role", "system"}, {"content", *system}});
  body["messages"].push_back({{"role", "user"}, {"content", user}});
  body["stream"] = false;
  if (schema) {
    ojson fmtv;
    fmtv["type"] = "json_schema";
    ojson js;
    js["name"] = "transcription_output";
    js["strict"] = true;
    js["schema"] = *schema;
    fmtv["json_schema"] = std::move(js);
    body["response_format"] = std::move(fmtv);
  }
  if (max_tokens) body["max_tokens"] = *max_tokens;
  return body.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

ChatResult send_chat_completion(const settings::PostProcessProvider& provider, std::string_view api_key,
                                std::string_view model, std::string_view user, const std::optional<std::string>& system,
                                const std::optional<ojson>& schema) {
  if (auto ok = validate_base_url(provider); !ok) return std::unexpected(ok.error());
  Request rq;
  rq.url = endpoint_url(provider.base_url, "/chat/completions");
  log::debug(kLogTarget, "Sending chat completion request to: {}", display_url(rq.url));
  rq.body = chat_request_body(model, user, system, schema, std::nullopt);
  rq.api_key = std::string(api_key);
  return exchange(rq, true);
}

ChatResult post_chat_completion(const settings::PostProcessProvider& provider, std::string_view api_key,
                                std::string_view model, std::string_view user, std::chrono::milliseconds timeout,
                                std::uint32_t max_tokens) {
  Request rq;
  rq.url = endpoint_url(provider.base_url, "/chat/completions");
  rq.body = chat_request_body(model, user, std::nullopt, std::nullopt, max_tokens);
  rq.api_key = std::string(api_key);
  rq.timeout = timeout;
  return exchange(rq, false);
}

std::vector<std::string> model_names(const json& doc) {
  std::vector<std::string> out;
  if (doc.is_object() && doc.contains("data") && doc["data"].is_array()) {
    for (const auto& el : doc["data"]) {
      if (!el.is_object()) continue;
      if (auto id = el.find("id"); id != el.end() && id->is_string()) out.push_back(id->get<std::string>());
      else if (auto nm = el.find("name"); nm != el.end() && nm->is_string()) out.push_back(nm->get<std::string>());
    }
  } else if (doc.is_array()) {
    for (const auto& el : doc)
      if (el.is_string()) out.push_back(el.get<std::string>());
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> fetch_post_process_models(
    const settings::AppSettings& s, std::string_view provider_id,
    const std::function<std::expected<std::string, std::string>()>& local_key) {
  const settings::PostProcessProvider* p = nullptr;
  for (const auto& pr : s.post_process_providers)
    if (pr.id == provider_id) p = &pr;
  if (!p) return std::unexpected(fmt::format("Provider '{}' not found", provider_id));
  if (p->id == "apple_intelligence") return std::vector<std::string>{"Apple Intelligence"};
  std::string key;
  if (p->id == "brookfen_local" && local_key) {
    // The local engine takes no user key: the launch key of the running engine proves us.
    auto k = local_key();
    if (!k) return std::unexpected(k.error());
    key = *k;
  } else {
    if (auto it = s.post_process_api_keys.find(p->id); it != s.post_process_api_keys.end()) key = it->second;
    if (key.find_first_not_of(" \t\r\n\f\v") == std::string::npos && p->id != "custom")
      return std::unexpected(
          fmt::format("API key is required for {}. Please add an API key to list available models.", p->label));
  }
  if (auto ok = validate_base_url(*p); !ok) return std::unexpected(ok.error());
  Request rq;
  rq.method = "GET";
  rq.url = endpoint_url(p->base_url, "/models");
  rq.api_key = key;
  log::debug(kLogTarget, "Fetching models from: {}", display_url(rq.url));
  auto resp = perform(rq);
  if (!resp) return std::unexpected(describe_error("Failed to fetch models", resp.error()));
  log::debug(kLogTarget, "Model list response received with status {} over {} from {}", status_text(resp->status),
             resp->version, display_url(resp->final_url));
  if (resp->status < 200 || resp->status > 299)
    return std::unexpected(fmt::format("Model list request failed ({}): {}", status_text(resp->status), resp->body));
  json doc = json::parse(resp->body, nullptr, false);
  if (doc.is_discarded())
    return std::unexpected(describe_error("Failed to parse model list response",
                                          decode_error(resp->final_url, "the body is not JSON")));
  return model_names(doc);
}

}  // namespace bf::llm_client
