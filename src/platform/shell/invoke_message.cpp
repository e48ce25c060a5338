// Reading a page's invoke message. The JSON reader keeps the last of a repeated key, so the
// keys the text repeats inside "args" are noted beside the parsed arguments for the commands
// that refuse them.
#include "base/json_duplicates.hpp"
#include "platform/shell/shell.hpp"

namespace bf::platform::shell {

std::optional<PageInvoke> read_invoke_message(std::string_view window, std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("id") || !parsed["id"].is_number_integer())
    return std::nullopt;
  PageInvoke out;
  out.id = parsed["id"].get<std::int64_t>();
  out.request.window = std::string(window);
  if (parsed.contains("name") && parsed["name"].is_string()) out.request.name = parsed["name"].get<std::string>();
  out.request.args = parsed.contains("args") ? parsed["args"] : nlohmann::json::object();
  for (auto& p : json_duplicate_keys(text))
    if (p.starts_with("/args/")) out.request.repeated_keys.push_back(p.substr(5));
  return out;
}

}  // namespace bf::platform::shell
