// One chat completion against our own loopback server, with this launch's key. The answer
// is the first choice's message content, or nothing when it has none.
#include <curl/curl.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "llm/translator/impl.hpp"

namespace bf::translator {

namespace {
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // The answer of a bounded request is small; anything far larger is not our server.
  if (out->size() + size * n > (16u << 20)) return 0;
  out->append(data, size * n);
  return size * n;
}
}  // namespace

Result<std::optional<std::string>> local_chat(const LocalEngine& engine, std::string_view prompt,
                                              std::uint32_t max_tokens, Duration timeout) {
  nlohmann::json body = {
      {"model", kLocalModelName},
      {"messages", nlohmann::json::array({{{"role", "user"}, {"content", std::string(prompt)}}})},
      {"max_tokens", max_tokens},
  };
  const std::string payload = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string url = engine.provider.base_url + "/chat/completions";
  CURL* h = curl_easy_init();
  if (!h) return fail("cannot start the HTTP client");
  std::string response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  const std::string auth = "Authorization: Bearer " + engine.api_key;
  headers = curl_slist_append(headers, auth.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK)
    return fail(fmt::format("error sending request for url ({}): {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  if (status != 200) {
    if (response.size() > 500) response.resize(500);
    return fail(fmt::format("API request failed with status {}: {}", status, response));
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(response);
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to parse API response: {}", e.what()));
  }
  const auto* choices = j.is_object() && j.contains("choices") ? &j["choices"] : nullptr;
  if (!choices || !choices->is_array() || choices->empty()) return std::optional<std::string>();
  const auto& c = (*choices)[0];
  if (!c.is_object() || !c.contains("message") || !c["message"].is_object()) return std::optional<std::string>();
  const auto& m = c["message"];
  if (!m.contains("content") || !m["content"].is_string()) return std::optional<std::string>();
  return std::optional<std::string>(m["content"].get<std::string>());
}

}  // namespace bf::translator
