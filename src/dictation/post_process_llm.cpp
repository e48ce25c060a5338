// Steps 4 and 5 of the pipeline: the clean-up by a language model and the translation into
// the output language. Both guard against answers that are not what was asked for and give
// nothing on any failure, so the text of the step before goes on.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "dictation/post_process_stages.hpp"
#include "llm/chat/chat_client.hpp"
#include "text/language.hpp"
#include "text/unicode.hpp"

namespace bf::dictation {

namespace {

using settings::PostProcessProvider;

bool blank(std::string_view t) { return text::uni::trim(t).empty(); }

const PostProcessProvider* find_provider(const settings::AppSettings& s) {
  for (const auto& p : s.post_process_providers)
    if (p.id == s.post_process_provider_id) return &p;
  return nullptr;
}

std::string model_of(const settings::AppSettings& s, const std::string& id) {
  auto it = s.post_process_models.find(id);
  return it == s.post_process_models.end() ? std::string() : it->second;
}

std::string key_of(const settings::AppSettings& s, const std::string& id) {
  auto it = s.post_process_api_keys.find(id);
  return it == s.post_process_api_keys.end() ? std::string() : it->second;
}

std::int32_t word_limit(const std::string& model) {
  std::string t(text::uni::trim(model));
  if (t.empty()) return 0;
  try {
    std::size_t used = 0;
    long long v = std::stoll(t, &used, 10);
    if (used != t.size() || v < INT32_MIN || v > INT32_MAX || t[0] == ' ') return 0;
    return static_cast<std::int32_t>(v);
  } catch (...) {
    return 0;
  }
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

bool is_quote(char32_t c) {
  return c == 0x22 || c == 0x201C || c == 0x201D || c == 0x201E || c == 0xAB || c == 0xBB || c == 0x5F4;
}

// The answer's end for the local engine: resolved for the clean-up when "brookfen_local".
struct Target {
  PostProcessProvider provider;
  std::string key;
};

}  // namespace

std::string structured_system_prompt(std::string_view prompt) {
  std::string p(prompt);
  replace_all(p, "${output}", "");
  return std::string(text::uni::trim(p));
}

std::string strip_think_tags(std::string_view answer) {
  std::size_t b = 0;
  while (b < answer.size()) {
    auto ch = text::uni::decode_at(answer, b);
    if (!text::uni::is_white_space(ch.cp)) break;
    b = ch.end;
  }
  std::string_view rest = answer.substr(b);
  if (!rest.starts_with("<think>")) return std::string(answer);
  auto close = rest.find("</think>");
  if (close == std::string_view::npos) return std::string(answer);
  std::string_view after = rest.substr(close + 8);
  std::size_t k = 0;
  while (k < after.size()) {
    auto ch = text::uni::decode_at(after, k);
    if (!text::uni::is_white_space(ch.cp)) break;
    k = ch.end;
  }
  return std::string(after.substr(k));
}

// The dictated text as it goes between the prompt's own markers: a closing marker of the
// prompt ("</transcript>") inside the text is written "&lt;/transcript>" so that it cannot end
// the quoted part early.
std::string escape_for_prompt(std::string_view prompt, std::string_view text) {
  std::string out(text);
  auto at = prompt.find("${output}");
  if (at == std::string_view::npos) return out;
  std::string_view tail = prompt.substr(at);
  for (std::size_t p = 0; (p = tail.find("</", p)) != std::string_view::npos; p += 2) {
    auto end = tail.find('>', p);
    if (end == std::string_view::npos) break;
    std::string tag(tail.substr(p + 2, end - p - 2));
    if (tag.empty() || tag.find_first_of(" \n<") != std::string::npos) continue;
    std::string lower_out = text::uni::to_lower(out);
    std::string needle = "</" + text::uni::to_lower(tag);
    std::string rebuilt;
    std::size_t copied = 0;
    for (std::size_t q = 0; (q = lower_out.find(needle, q)) != std::string::npos; q += needle.size()) {
      rebuilt.append(out, copied, q - copied);
      rebuilt += "&lt;/";
      copied = q + 2;
    }
    // Lower-casing can change lengths only outside ASCII; fall back to the plain text then.
    if (lower_out.size() == out.size()) out = rebuilt + out.substr(copied);
  }
  return out;
}

std::optional<std::pair<std::string, bool>> resolve_output_language(std::string_view setting,
                                                                     std::string_view effective) {
  if (setting.empty() || setting == "spoken") return std::nullopt;
  if (setting == "follow") {
    if (effective.empty() || effective == "auto" || effective == "he-x-mixed") return std::nullopt;
    return std::make_pair(std::string(effective), false);
  }
  return std::make_pair(std::string(setting), true);
}

std::string unwrap_translation_quotes(std::string_view source_in, std::string_view answer_in) {
  auto src = text::uni::to_u32(text::uni::trim(source_in));
  auto ans = text::uni::to_u32(text::uni::trim(answer_in));
  auto count = std::count_if(ans.begin(), ans.end(), is_quote);
  bool src_quoted = !src.empty() && (is_quote(src.front()) || is_quote(src.back()));
  if (!src_quoted && ans.size() >= 2 && is_quote(ans.front()) && is_quote(ans.back()) && count == 2)
    return std::string(text::uni::trim(text::uni::to_utf8(ans.substr(1, ans.size() - 2))));
  if (count % 2 == 1) {
    bool src_ends = !src.empty() && is_quote(src.back());
    bool src_starts = !src.empty() && is_quote(src.front());
    if (!ans.empty() && is_quote(ans.back()) && !src_ends) {
      auto s = text::uni::to_utf8(ans.substr(0, ans.size() - 1));
      while (!s.empty()) {
        auto ch = text::uni::decode_before(s, s.size());
        if (!text::uni::is_white_space(ch.cp)) break;
        s.erase(ch.begin);
      }
      return s;
    }
    if (!ans.empty() && is_quote(ans.front()) && !src_starts) {
      auto s = text::uni::to_utf8(ans.substr(1));
      std::size_t b = 0;
      while (b < s.size()) {
        auto ch = text::uni::decode_at(s, b);
        if (!text::uni::is_white_space(ch.cp)) break;
        b = ch.end;
      }
      return s.substr(b);
    }
  }
  return text::uni::to_utf8(ans);
}

bool check_translation_answer(std::string_view source, std::string_view answer, std::string_view target) {
  if (blank(answer)) return false;
  auto e = expected_script(target);
  auto g = detect_script(answer);
  if (e && g && *e != "latin" && *e != *g) {
    log::warn(kActionsTarget, "Discarding a translation: asked for {} ({}) but the answer is {}", target, *e, *g);
    return false;
  }
  std::size_t n = text::uni::to_u32(source).size(), m = text::uni::to_u32(answer).size();
  if (n >= 8 && m > 3 * n + 100) {
    log::warn(kActionsTarget,
              "Discarding a translation: {} characters for a {}-character input reads as commentary, not a translation",
              m, n);
    return false;
  }
  return true;
}

namespace stages {

namespace {

// The clean-up's answer from a chat-completions provider, structured first when it can.
std::optional<std::string> clean_with_provider(const Target& t, const std::string& model, const std::string& prompt,
                                               const std::string& text, bool structured) {
  const auto& p = t.provider;
  if (structured) {
    nlohmann::ordered_json os;
    os["type"] = "object";
    os["properties"]["transcription"]["type"] = "string";
    os["properties"]["transcription"]["description"] = "The cleaned and processed transcription text";
    os["required"] = {"transcription"};
    os["additionalProperties"] = false;
    auto r = llm_client::send_chat_completion(p, t.key, model, text, structured_system_prompt(prompt), os);
    if (!r) {
      log::warn(kActionsTarget, "Structured output failed for provider '{}': {}. Falling back to legacy mode.", p.id,
                r.error());
    } else if (!*r) {
      log::error(kActionsTarget, "LLM API response has no content");
      return std::nullopt;
    } else {
      std::string c = strip_think_tags(**r);
      auto doc = nlohmann::json::parse(c, nullptr, false);
      if (doc.is_discarded()) {
        log::error(kActionsTarget, "Failed to parse structured output JSON: {}. Returning raw content.",
                   "the answer is not JSON");
        return strip_zero_width(c);
      }
      if (doc.is_object() && doc.contains("transcription") && doc["transcription"].is_string()) {
        auto out = strip_zero_width(doc["transcription"].get<std::string>());
        log::debug(kActionsTarget, "Structured output post-processing succeeded for provider '{}'. Output length: {} chars",
                   p.id, out.size());
        return out;
      }
      log::error(kActionsTarget, "Structured output response missing 'transcription' field");
      return strip_zero_width(c);
    }
  }
  std::string user = prompt;
  replace_all(user, "${output}", escape_for_prompt(prompt, text));
  log::debug(kActionsTarget, "Processed prompt length: {} chars", user.size());
  auto r = llm_client::send_chat_completion(p, t.key, model, user);
  if (!r) {
    log::error(kActionsTarget, "LLM post-processing failed for provider '{}': {}. Falling back to original transcription.",
               p.id, r.error());
    return std::nullopt;
  }
  if (!*r) {
    log::error(kActionsTarget, "LLM API response has no content");
    return std::nullopt;
  }
  auto out = strip_zero_width(strip_think_tags(**r));
  log::debug(kActionsTarget, "LLM post-processing succeeded for provider '{}'. Output length: {} chars", p.id,
             out.size());
  return out;
}

// The provider record and key to send with: for the local engine its running address and
// launch key, once it is started and proven to be our own child.
std::optional<Target> resolve_target(const PostProcessContext& app, const PostProcessProvider& p,
                                     const settings::AppSettings& s, std::string_view unavailable_line) {
  Target t{p, key_of(s, p.id)};
  if (p.id != "brookfen_local") return t;
  if (!app.translator) {
    log::warn(kActionsTarget, "{}: {}", unavailable_line, "the local engine is not part of this build");
    return std::nullopt;
  }
  auto ep = app.translator->ensure_started(std::chrono::seconds(25), "use");
  if (!ep) {
    log::warn(kActionsTarget, "{}: {}", unavailable_line, ep.error().full());
    return std::nullopt;
  }
  t.provider.base_url = ep->base_url;
  t.key = ep->api_key;
  return t;
}

}  // namespace

std::optional<CleanUp> clean_up(const PostProcessContext& app, const settings::AppSettings& s, const std::string& text) {
  if (blank(text)) {
    log::debug(kActionsTarget, "Post-processing skipped because the transcription is empty");
    return std::nullopt;
  }
  const PostProcessProvider* p = find_provider(s);
  if (!p) {
    log::debug(kActionsTarget, "Post-processing enabled but no provider is selected");
    return std::nullopt;
  }
  std::string model = model_of(s, p->id);
  if (blank(model)) {
    log::debug(kActionsTarget, "Post-processing skipped because provider '{}' has no model configured", p->id);
    return std::nullopt;
  }
  if (!s.post_process_selected_prompt_id) {
    log::debug(kActionsTarget, "Post-processing skipped because no prompt is selected");
    return std::nullopt;
  }
  const settings::LLMPrompt* prompt = nullptr;
  for (const auto& pr : s.post_process_prompts)
    if (pr.id == *s.post_process_selected_prompt_id) prompt = &pr;
  if (!prompt) {
    log::debug(kActionsTarget, "Post-processing skipped because prompt '{}' was not found",
               *s.post_process_selected_prompt_id);
    return std::nullopt;
  }
  if (blank(prompt->prompt)) {
    log::debug(kActionsTarget, "Post-processing skipped because the selected prompt is empty");
    return std::nullopt;
  }
  log::debug(kActionsTarget, "Starting LLM post-processing with provider '{}' (model: {})", p->id, model);
  auto target = resolve_target(app, *p, s, "Local translator unavailable for post-processing");
  if (!target) return std::nullopt;

  std::optional<std::string> result;
  if (p->supports_structured_output && p->id == "apple_intelligence") {
    log::debug(kActionsTarget, "Using structured outputs for provider '{}'", p->label);
    if (!app.on_device || !app.on_device->available()) {
      log::debug(kActionsTarget, "Apple Intelligence selected but not currently available on this device");
      return std::nullopt;
    }
    auto r = app.on_device->process_text(structured_system_prompt(prompt->prompt), text, word_limit(model));
    if (!r) {
      log::error(kActionsTarget, "Apple Intelligence post-processing failed: {}", r.error().full());
      return std::nullopt;
    }
    if (blank(*r)) {
      log::debug(kActionsTarget, "Apple Intelligence returned an empty response");
      return std::nullopt;
    }
    result = strip_zero_width(*r);
    log::debug(kActionsTarget, "Apple Intelligence post-processing succeeded. Output length: {} chars", result->size());
  } else {
    if (p->supports_structured_output) log::debug(kActionsTarget, "Using structured outputs for provider '{}'", p->label);
    result = clean_with_provider(*target, model, prompt->prompt, text, p->supports_structured_output);
  }
  if (!result) return std::nullopt;

  const auto& id = *s.post_process_selected_prompt_id;
  if (id == "brookfen_hebrew_cleanup" || id == "default_improve_transcriptions") {
    auto a = detect_script(text), b = detect_script(*result);
    if (a && b && *a != *b) {
      log::warn(kActionsTarget, "Discarding a clean-up that changed the dictation's language; keeping the dictation");
      return std::nullopt;
    }
  }
  return CleanUp{std::move(*result), prompt->prompt};
}

std::optional<std::string> translate_output(const PostProcessContext& app, const settings::AppSettings& s,
                                            const std::string& text, const std::string& effective,
                                            const std::string& in_force, bool alt, bool interactive) {
  std::string setting = alt ? s.alt_output_language : s.output_language;
  if (setting == "follow" && (s.translate_to_english || in_force == "he-x-mixed")) setting = "spoken";
  auto resolved = resolve_output_language(setting, effective);
  if (!resolved) return std::nullopt;
  const auto& [target, explicit_choice] = *resolved;

  auto script = detect_script(text);
  if (!script) return std::nullopt;
  auto expected = expected_script(target);
  bool translate = false;
  if (expected && *expected != *script) {
    translate = true;
  } else if (expected && *expected == *script && *expected != "latin") {
    return std::nullopt;
  } else {
    std::vector<std::string> candidates;
    if (!(effective.empty() || effective == "auto" || effective == target)) candidates = {target, effective};
    auto guess = text::detect_text_language(text, candidates);
    if (guess) {
      auto primary = [](std::string_view t) { return std::string(t.substr(0, t.find_first_of("-_"))); };
      translate = primary(*guess) != primary(target);
    } else {
      translate = explicit_choice;
    }
  }
  if (!translate) return std::nullopt;
  log::debug(kActionsTarget, "Output language '{}' differs from the text; translating", target);

  auto* engine = app.translator.get();
  if (interactive) {
    if (engine && engine->is_installed() && !engine->is_warm()) {
      log::info(kActionsTarget, "translator: not warm when a dictation needed it; showing the getting-ready notice");
      emit_stream_phase(app, "warming");
      engine->wait_ready();
    }
    emit_stream_phase(app, "translating");
  }
  if (blank(text)) return std::nullopt;
  std::string language = engine ? engine->language_name(target) : target;

  if (engine && engine->is_installed()) {
    auto r = engine->translate_with_timeout(text, language);
    if (!r) {
      log::warn(kActionsTarget, "Local translator failed ({}); falling back to the post-processing provider",
                r.error().full());
    } else {
      std::string a = unwrap_translation_quotes(text, strip_zero_width(*r));
      if (check_translation_answer(text, a, target)) return a;
      return std::nullopt;
    }
  }

  if (!s.post_process_enabled) {
    log::debug(kActionsTarget, "Output language is set but post-processing (the hosted fallback) is disabled");
    return std::nullopt;
  }
  const PostProcessProvider* p = find_provider(s);
  if (!p) {
    log::debug(kActionsTarget, "Output language is set but no post-processing provider is selected");
    return std::nullopt;
  }
  std::string model = model_of(s, p->id);
  if (blank(model)) {
    log::debug(kActionsTarget, "Output language is set but provider '{}' has no model configured", p->id);
    return std::nullopt;
  }
  std::string instructions = engine ? engine->build_translation_prompt(language, "", s.translation_speaker)
                                    : fmt::format("Translate the text into {}.", language);
  if (p->id == "apple_intelligence") {
    if (!app.on_device || !app.on_device->available()) {
      log::warn(kActionsTarget, "Apple Intelligence selected for translation but not available");
      return std::nullopt;
    }
    auto r = app.on_device->process_text(instructions, text, word_limit(model));
    if (!r) {
      log::error(kActionsTarget, "Apple Intelligence translation failed: {}", r.error().full());
      return std::nullopt;
    }
    if (blank(*r)) return std::nullopt;
    return strip_zero_width(*r);
  }
  auto tgt = resolve_target(app, *p, s, fmt::format("Translation via '{}' failed", p->label));
  if (!tgt) return std::nullopt;
  auto r = llm_client::send_chat_completion(tgt->provider, tgt->key, model, instructions + "\n\nText:\n" + text);
  if (!r) {
    log::warn(kActionsTarget, "Translation via '{}' failed: {}", p->label, r.error());
    return std::nullopt;
  }
  if (!*r) return std::nullopt;
  std::string a(text::uni::trim(unwrap_translation_quotes(text, strip_zero_width(strip_think_tags(**r)))));
  if (a.empty() || !check_translation_answer(text, a, target)) return std::nullopt;
  log::debug(kActionsTarget, "Translated output to {} via '{}' ({} chars)", language, p->id, a.size());
  return a;
}

}  // namespace stages
}  // namespace bf::dictation
