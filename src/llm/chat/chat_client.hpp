// The chat-completions client: the OpenAI-compatible protocol over HTTP (libcurl). It
// admits exactly one provider, the local engine "brookfen_local" on a loopback address, and
// refuses every other before any traffic, so language-model work never leaves the computer.
// No state: each operation builds its own client, sends one request, returns one result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/app_settings.hpp"

namespace bf::llm_client {

inline constexpr std::string_view kLogTarget = "brook_fen_lib::llm_client";

// What went wrong with one HTTP exchange, in the terms of the error text.
struct HttpError {
  enum Kind : unsigned {
    builder = 1, connect = 2, request = 4, redirect = 8, timeout = 16, status = 32, body = 64, decode = 128,
    upgrade = 256,
  };
  unsigned kinds = 0;
  std::optional<std::string> url;   // redacted when shown
  std::string text;                 // the error's own text
  std::vector<std::string> causes;  // outermost first
};

// "{message} (kind: {kinds}{, url: …}){cause part}", logged at error level.
std::string describe_error(std::string_view message, const HttpError& error);

// The provider when it may be sent to, or "Post-processing with '{id}' is not part of this
// build: it runs only on this computer."
std::expected<void, std::string> validate_base_url(const settings::PostProcessProvider& provider);

// A URL without user name, password, query and fragment; "<invalid URL>" when it does not parse.
std::string display_url(std::string_view url);
// "{base_url without trailing slashes}{suffix}".
std::string endpoint_url(std::string_view base_url, std::string_view suffix);

// The request body as sent: model, messages, stream false, and response_format (schema
// "transcription_output", strict) or max_tokens when given.
std::string chat_request_body(std::string_view model, std::string_view user, const std::optional<std::string>& system,
                              const std::optional<nlohmann::ordered_json>& schema, std::optional<std::uint32_t> max_tokens);

// Content of the first choice (nothing when absent), or the error text.
using ChatResult = std::expected<std::optional<std::string>, std::string>;

// One chat completion for post-processing. `api_key`, when not empty, is sent as a bearer
// token (only to https or loopback addresses: for the local engine it is the launch key).
ChatResult send_chat_completion(const settings::PostProcessProvider& provider, std::string_view api_key,
                                std::string_view model, std::string_view user,
                                const std::optional<std::string>& system = std::nullopt,
                                const std::optional<nlohmann::ordered_json>& schema = std::nullopt);

// One plain chat completion with a token limit under a time limit, without admission: for
// the local engine's own requests.
ChatResult post_chat_completion(const settings::PostProcessProvider& provider, std::string_view api_key,
                                std::string_view model, std::string_view user, std::chrono::milliseconds timeout,
                                std::uint32_t max_tokens);

// The model names of a model-list document ("data"[].id or .name, or an array of strings).
std::vector<std::string> model_names(const nlohmann::json& document);

// The command body of `fetch_post_process_models`. `local_key` gives the running local
// engine's launch key, which stands in for the user's key of "brookfen_local".
std::expected<std::vector<std::string>, std::string> fetch_post_process_models(
    const settings::AppSettings& settings, std::string_view provider_id,
    const std::function<std::expected<std::string, std::string>()>& local_key = {});

}  // namespace bf::llm_client
