// The post-processing configuration: the provider in use, a provider's base address, API key
// and model, and the prompts. Entries are found by exact id, and an id that does not exist is
// refused with nothing stored. API keys go to the credential store through the settings store,
// never to the settings file, and no answer or log line repeats them.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "commands/arm_support.hpp"

namespace bf::commands {

using settings::AppSettings;
using settings::LLMPrompt;
using settings::PostProcessProvider;

namespace {

PostProcessProvider* find_provider(AppSettings& s, const std::string& id) {
  for (auto& p : s.post_process_providers)
    if (p.id == id) return &p;
  return nullptr;
}

bool has_prompt(const AppSettings& s, const std::string& id) {
  for (const auto& p : s.post_process_prompts)
    if (p.id == id) return true;
  return false;
}

// Runs `change` under the settings lock and stores the record only when it gives no error.
Answer change_or_refuse(const settings::SettingsStore& store,
                        const std::function<std::optional<std::string>(AppSettings&)>& change) {
  std::optional<std::string> refusal;
  auto r = store.update_settings_if([&](AppSettings& s) {
    refusal = change(s);
    return !refusal;
  });
  if (refusal) return err(*refusal);
  if (!r) return err(r.error().full());
  return ok();
}

bool ieq_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

// A provider's base address: http:// or https://, a host, and nothing a request line cannot
// carry (white space, control characters).
Result<void> check_provider_base_url(std::string_view url) {
  std::string_view rest;
  if (ieq_prefix(url, "https://")) rest = url.substr(8);
  else if (ieq_prefix(url, "http://")) rest = url.substr(7);
  else return fail(fmt::format("Base URL '{}' must start with http:// or https://", url));
  for (unsigned char ch : url)
    if (ch <= 0x20 || ch == 0x7f) return fail(fmt::format("Base URL '{}' must not contain spaces or control characters", url));
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  const std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (hostport.empty() || hostport.front() == ':') return fail(fmt::format("Base URL '{}' names no host", url));
  return {};
}

void add_post_process_setting_arms(Arms& arms) {
  (void)arms.add("set_post_process_provider", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    auto id = c.args().get<std::string>("providerId");
    return change_or_refuse(**store, [&](AppSettings& s) -> std::optional<std::string> {
      if (!find_provider(s, id)) return fmt::format("Provider '{}' not found", id);
      s.post_process_provider_id = id;
      return std::nullopt;
    });
  });

  (void)arms.add("change_post_process_base_url_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    auto id = c.args().get<std::string>("providerId");
    auto url = c.args().get<std::string>("baseUrl");
    return change_or_refuse(**store, [&](AppSettings& s) -> std::optional<std::string> {
      auto* p = find_provider(s, id);
      if (!p) return fmt::format("Provider '{}' not found", id);
      if (p->id != "custom") return fmt::format("Provider '{}' does not allow editing the base URL", p->label);
      if (auto ok = check_provider_base_url(url); !ok) return ok.error().full();
      p->base_url = url;
      return std::nullopt;
    });
  });

  (void)arms.add("change_post_process_api_key_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    auto id = c.args().get<std::string>("providerId");
    auto key = c.args().get<std::string>("apiKey");
    return change_or_refuse(**store, [&](AppSettings& s) -> std::optional<std::string> {
      if (!find_provider(s, id)) return fmt::format("Provider '{}' not found", id);
      s.post_process_api_keys[id] = key;  // an empty key is stored as an empty entry
      return std::nullopt;
    });
  });

  (void)arms.add("change_post_process_model_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    auto id = c.args().get<std::string>("providerId");
    auto model = c.args().get<std::string>("model");
    return change_or_refuse(**store, [&](AppSettings& s) -> std::optional<std::string> {
      if (!find_provider(s, id)) return fmt::format("Provider '{}' not found", id);
      s.post_process_models[id] = model;
      return std::nullopt;
    });
  });

  (void)arms.add("add_post_process_prompt", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    LLMPrompt prompt{"", c.args().get<std::string>("name"), c.args().get<std::string>("prompt")};
    auto r = (*store)->update_settings([&](AppSettings& s) {
      // "prompt_" and the creation time in milliseconds; a later millisecond when that id is
      // taken, so two prompts made in the same millisecond never share an id.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      do prompt.id = fmt::format("prompt_{}", ms++);
      while (has_prompt(s, prompt.id));
      s.post_process_prompts.push_back(prompt);
    });
    if (!r) return err(r.error().full());
    return answer(prompt);
  });

  (void)arms.add("update_post_process_prompt", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    auto id = c.args().get<std::string>("id");
    auto name = c.args().get<std::string>("name");
    auto text = c.args().get<std::string>("prompt");
    return change_or_refuse(**store, [&](AppSettings& s) -> std::optional<std::string> {
      for (auto& p : s.post_process_prompts)
        if (p.id == id) {
          p.name = name;
          p.prompt = text;
          return std::nullopt;
        }
      return fmt::format("Prompt with id '{}' not found", id);
    });
  });

  (void)arms.add("delete_post_process_prompt", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    auto id = c.args().get<std::string>("id");
    return change_or_refuse(**store, [&](AppSettings& s) -> std::optional<std::string> {
      auto& list = s.post_process_prompts;
      if (list.size() < 2) return std::string("Cannot delete the last prompt");
      // Only the first prompt with the id goes: a record written before ids were kept apart
      // may hold two, and deleting one must not take the other.
      auto it = std::find_if(list.begin(), list.end(), [&](const LLMPrompt& p) { return p.id == id; });
      if (it == list.end()) return fmt::format("Prompt with id '{}' not found", id);
      list.erase(it);
      if (s.post_process_selected_prompt_id == id && !has_prompt(s, id))
        s.post_process_selected_prompt_id = list.empty() ? std::nullopt : std::optional(list.front().id);
      return std::nullopt;
    });
  });

  (void)arms.add("set_post_process_selected_prompt", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    auto id = c.args().get<std::string>("id");
    return change_or_refuse(**store, [&](AppSettings& s) -> std::optional<std::string> {
      if (!has_prompt(s, id)) return fmt::format("Prompt with id '{}' not found", id);
      s.post_process_selected_prompt_id = id;
      return std::nullopt;
    });
  });
}

}  // namespace bf::commands
