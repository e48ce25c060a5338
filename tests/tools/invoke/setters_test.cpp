// Every setter through tools/invoke, one live core for the whole table: each case sends one
// command line, waits for its answer line and then reads "settings_store.json" from the disk.
// A refused value must leave the file's bytes as they were; an accepted one must be in the
// file as the Part stores it (as given, clamped, or the choice's default).
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/core_fixture.hpp"
#include "tools/invoke/invoke.hpp"

namespace bf::invoke {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Input lines handed over one at a time; reading blocks until the next one or the end.
class LineSource final : public std::streambuf {
 public:
  void push(std::string line) {
    std::lock_guard g(mu_);
    lines_.push_back(std::move(line) + "\n");
    cv_.notify_all();
  }
  void close() {
    std::lock_guard g(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 protected:
  int_type underflow() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !lines_.empty(); });
    if (lines_.empty()) return traits_type::eof();
    current_ = std::move(lines_.front());
    lines_.pop_front();
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    return traits_type::to_int_type(current_[0]);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::string current_;
  bool closed_ = false;
};

// Output lines as they are printed.
class LineSink final : public std::streambuf {
 public:
  // The first line after `from` whose member "answer" is `cmd`.
  ojson wait_answer(const std::string& cmd, std::size_t& from) {
    std::unique_lock l(mu_);
    for (;;) {
      for (; from < lines_.size(); ++from) {
        auto j = ojson::parse(lines_[from], nullptr, false);
        if (j.is_object() && j.contains("answer") && j["answer"] == cmd) return ++from, j;
      }
      cv_.wait(l);
    }
  }
  std::vector<std::string> lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return c;
    std::lock_guard g(mu_);
    if (c == '\n') {
      lines_.push_back(std::move(partial_));
      partial_.clear();
      cv_.notify_all();
    } else {
      partial_ += traits_type::to_char_type(c);
    }
    return c;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
};

class LiveInvoke {
 public:
  explicit LiveInvoke(fs::path data) : data_(std::move(data)) {
    Options o;
    o.data_dir = data_;
    o.resource_dir = BF_SOURCE_DIR;
    runner_ = std::thread([this, o] { status_ = run(o, in_, out_, err_); });
  }
  ~LiveInvoke() {
    source_.close();
    runner_.join();
  }
  ojson call(const std::string& cmd, const ojson& args) {
    source_.push(ojson{{"cmd", cmd}, {"args", args}}.dump());
    return sink_.wait_answer(cmd, next_);
  }
  std::string file_bytes() const {
    std::ifstream in(data_ / "settings_store.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> lines() const { return sink_.lines(); }
  int status() const { return status_; }

 private:
  fs::path data_;
  LineSource source_;
  LineSink sink_;
  std::istream in_{&source_};
  std::ostream out_{&sink_};
  std::ostringstream err_;
  std::size_t next_ = 0;
  int status_ = -1;
  std::thread runner_;
};

struct Case {
  const char* cmd;
  const char* args;    // JSON
  const char* field;   // the settings member to look at
  const char* stored;  // its JSON in the file after the call; null: the call is refused
  const char* error;   // a part of the refusal text
};

// Each setter with a valid value, a value outside its range or value set, and a wrong type.
const Case kCases[] = {
    // Dictation and shortcut settings.
    {"change_shortcut_activation_setting", R"({"activation":"push_to_talk"})", "shortcut_activation", R"("push_to_talk")", nullptr},
    {"change_shortcut_activation_setting", R"({"activation":{"toggle":null}})", "shortcut_activation", R"("toggle")", nullptr},
    {"change_shortcut_activation_setting", R"({"activation":"hold"})", "shortcut_activation", nullptr, "invalid args `activation` for command `change_shortcut_activation_setting`"},
    {"change_shortcut_activation_setting", R"({"activation":1})", "shortcut_activation", nullptr, "invalid args `activation`"},
    {"change_hold_threshold_ms_setting", R"({"ms":0})", "hold_threshold_ms", "0", nullptr},
    {"change_hold_threshold_ms_setting", R"({"ms":-5})", "hold_threshold_ms", nullptr, "invalid args `ms` for command `change_hold_threshold_ms_setting`"},
    {"change_hold_threshold_ms_setting", R"({"ms":250.5})", "hold_threshold_ms", nullptr, "invalid args `ms`"},
    {"change_hold_threshold_ms_setting", R"({"ms":"250"})", "hold_threshold_ms", nullptr, "invalid args `ms`"},
    {"change_hold_threshold_ms_setting", R"({})", "hold_threshold_ms", nullptr, "command change_hold_threshold_ms_setting missing required key ms"},
    // Millisecond settings take up to ten seconds: farther waits overflow the clocks.
    {"change_hold_threshold_ms_setting", R"({"ms":10000})", "hold_threshold_ms", "10000", nullptr},
    {"change_hold_threshold_ms_setting", R"({"ms":10001})", "hold_threshold_ms", nullptr, "The hold threshold must be between 0 and 10000 ms, not 10001"},
    {"change_hold_threshold_ms_setting", R"({"ms":18446744073709551615})", "hold_threshold_ms", nullptr, "must be between 0 and 10000 ms"},
    {"change_auto_stop_silence_secs_setting", R"({"secs":4294967295})", "auto_stop_silence_secs", "4294967295", nullptr},
    {"change_auto_stop_silence_secs_setting", R"({"secs":4294967296})", "auto_stop_silence_secs", nullptr, "invalid args `secs`"},
    {"change_auto_stop_silence_secs_setting", R"({"secs":true})", "auto_stop_silence_secs", nullptr, "invalid args `secs`"},
    {"change_audio_feedback_setting", R"({"enabled":false})", "audio_feedback", "false", nullptr},
    {"change_audio_feedback_setting", R"({"enabled":1})", "audio_feedback", nullptr, "invalid args `enabled`"},
    {"change_audio_feedback_volume_setting", R"({"volume":1})", "audio_feedback_volume", "1.0", nullptr},
    {"change_audio_feedback_volume_setting", R"({"volume":0.25})", "audio_feedback_volume", "0.25", nullptr},
    // Sounds are never amplified: the volume is kept to 0..1.
    {"change_audio_feedback_volume_setting", R"({"volume":7.5})", "audio_feedback_volume", "1.0", nullptr},
    {"change_audio_feedback_volume_setting", R"({"volume":-2})", "audio_feedback_volume", "0.0", nullptr},
    {"change_audio_feedback_volume_setting", R"({"volume":"loud"})", "audio_feedback_volume", nullptr, "invalid args `volume`"},
    {"change_sound_theme_setting", R"({"theme":"chime"})", "sound_theme", R"("chime")", nullptr},
    {"change_sound_theme_setting", R"({"theme":"Chime"})", "sound_theme", nullptr, "Unknown sound theme 'Chime'"},
    {"change_sound_theme_setting", R"({"theme":5})", "sound_theme", nullptr, "invalid args `theme`"},
    {"change_noise_reduction_setting", R"({"enabled":true})", "noise_reduction", "true", nullptr},
    {"change_noise_reduction_setting", R"({"enabled":"yes"})", "noise_reduction", nullptr, "invalid args `enabled`"},
    {"change_extra_recording_buffer_setting", R"({"ms":250})", "extra_recording_buffer_ms", "250", nullptr},
    {"change_extra_recording_buffer_setting", R"({"ms":-1})", "extra_recording_buffer_ms", nullptr, "invalid args `ms`"},
    {"change_extra_recording_buffer_setting", R"({"ms":10000})", "extra_recording_buffer_ms", "10000", nullptr},
    {"change_extra_recording_buffer_setting", R"({"ms":10000000000000})", "extra_recording_buffer_ms", nullptr, "The extra recording time must be between 0 and 10000 ms, not 10000000000000"},
    {"change_mute_while_recording_setting", R"({"enabled":false})", "mute_while_recording", "false", nullptr},
    {"change_mute_while_recording_setting", R"({"enabled":0})", "mute_while_recording", nullptr, "invalid args `enabled`"},
    {"change_pause_media_while_recording_setting", R"({"enabled":false})", "pause_media_while_recording", "false", nullptr},
    {"change_pause_media_while_recording_setting", R"({"enabled":null})", "pause_media_while_recording", nullptr, "invalid args `enabled`"},
    {"request_media_listen", R"({})", "pause_media_while_recording", "true", nullptr},
    {"request_media_listen", R"({})", "pause_media_listen_requested", "true", nullptr},
    {"change_vad_enabled_setting", R"({"enabled":false})", "vad_enabled", "false", nullptr},
    {"change_vad_enabled_setting", R"({"enabled":"false"})", "vad_enabled", nullptr, "invalid args `enabled`"},
    {"change_lazy_stream_close_setting", R"({"enabled":true})", "lazy_stream_close", "true", nullptr},
    {"change_lazy_stream_close_setting", R"({"enabled":[]})", "lazy_stream_close", nullptr, "invalid args `enabled`"},
    {"change_post_process_enabled_setting", R"({"enabled":true})", "post_process_enabled", "true", nullptr},
    {"change_post_process_enabled_setting", R"({"enabled":1})", "post_process_enabled", nullptr, "invalid args `enabled`"},
    {"change_vad_backend_setting", R"({"backend":"earshot"})", "vad_backend", R"("earshot")", nullptr},
    {"change_vad_backend_setting", R"({"backend":"webrtc"})", "vad_backend", nullptr, "invalid args `backend`"},
    // Compute.
    {"change_transcribe_accelerator_setting", R"({"accelerator":"cpu"})", "transcribe_accelerator", R"("cpu")", nullptr},
    {"change_transcribe_accelerator_setting", R"({"accelerator":"tpu"})", "transcribe_accelerator", nullptr, "invalid args `accelerator`"},
    {"change_ort_accelerator_setting", R"({"accelerator":"cuda"})", "ort_accelerator", R"("cuda")", nullptr},
    {"change_ort_accelerator_setting", R"({"accelerator":"metal"})", "ort_accelerator", nullptr, "invalid args `accelerator`"},
    {"change_transcribe_gpu_device", R"({"device":"[\"Vulkan\",\"id\",\"0\"]"})", "transcribe_gpu_device", R"("[\"Vulkan\",\"id\",\"0\"]")", nullptr},
    {"change_transcribe_gpu_device", R"({"device":5})", "transcribe_gpu_device", nullptr, "invalid args `device`"},
    {"change_transcribe_gpu_device", R"({"device":null})", "transcribe_gpu_device", "null", nullptr},
    // Text delivery and appearance.
    {"change_paste_method_setting", R"({"method":"shift_insert"})", "paste_method", R"("shift_insert")", nullptr},
    {"change_paste_method_setting", R"({"method":"CTRL_V"})", "paste_method", R"("ctrl_v")", nullptr},
    {"change_paste_method_setting", R"({"method":3})", "paste_method", nullptr, "invalid args `method`"},
    {"change_paste_delay_ms_setting", R"({"ms":0})", "paste_delay_ms", "0", nullptr},
    {"change_paste_delay_ms_setting", R"({"ms":-3})", "paste_delay_ms", nullptr, "invalid args `ms`"},
    {"change_paste_delay_after_ms_setting", R"({"ms":120})", "paste_delay_after_ms", "120", nullptr},
    {"change_paste_delay_after_ms_setting", R"({"ms":1.5})", "paste_delay_after_ms", nullptr, "invalid args `ms`"},
    {"change_paste_delay_ms_setting", R"({"ms":10000})", "paste_delay_ms", "10000", nullptr},
    {"change_paste_delay_ms_setting", R"({"ms":10001})", "paste_delay_ms", nullptr, "The delay before the paste must be between 0 and 10000 ms, not 10001"},
    {"change_paste_delay_after_ms_setting", R"({"ms":99999999999})", "paste_delay_after_ms", nullptr, "The delay after the paste must be between 0 and 10000 ms, not 99999999999"},
    {"change_reliable_paste_setting", R"({"enabled":true})", "reliable_paste", "true", nullptr},
    {"change_reliable_paste_setting", R"({"enabled":"on"})", "reliable_paste", nullptr, "invalid args `enabled`"},
    {"change_clipboard_handling_setting", R"({"handling":"copy_to_clipboard"})", "clipboard_handling", R"("copy_to_clipboard")", nullptr},
    {"change_clipboard_handling_setting", R"({"handling":"keep"})", "clipboard_handling", R"("dont_modify")", nullptr},
    {"change_clipboard_handling_setting", R"({"handling":false})", "clipboard_handling", nullptr, "invalid args `handling`"},
    {"change_auto_submit_setting", R"({"enabled":true})", "auto_submit", "true", nullptr},
    {"change_auto_submit_setting", R"({"enabled":"true"})", "auto_submit", nullptr, "invalid args `enabled`"},
    {"change_auto_submit_key_setting", R"({"key":"ctrl_enter"})", "auto_submit_key", R"("ctrl_enter")", nullptr},
    {"change_auto_submit_key_setting", R"({"key":"alt_enter"})", "auto_submit_key", R"("enter")", nullptr},
    {"change_auto_submit_key_setting", R"({"key":null})", "auto_submit_key", nullptr, "invalid args `key`"},
    {"change_append_trailing_space_setting", R"({"enabled":false})", "append_trailing_space", "false", nullptr},
    {"change_append_trailing_space_setting", R"({"enabled":{}})", "append_trailing_space", nullptr, "invalid args `enabled`"},
    {"change_typing_tool_setting", R"({"tool":"xdotool"})", "typing_tool", R"("xdotool")", nullptr},
    {"change_typing_tool_setting", R"({"tool":"nope"})", "typing_tool", R"("auto")", nullptr},
    {"change_typing_tool_setting", R"({"tool":1})", "typing_tool", nullptr, "invalid args `tool`"},
    {"change_overlay_position_setting", R"({"position":"top"})", "overlay_position", R"("top")", nullptr},
    {"change_overlay_position_setting", R"({"position":"left"})", "overlay_position", R"("bottom")", nullptr},
    {"change_overlay_position_setting", R"({"position":[]})", "overlay_position", nullptr, "invalid args `position`"},
    {"change_overlay_style_setting", R"({"style":"none"})", "overlay_style", R"("none")", nullptr},
    {"change_overlay_style_setting", R"({"style":"big"})", "overlay_style", R"("minimal")", nullptr},
    {"change_overlay_style_setting", R"({"style":0})", "overlay_style", nullptr, "invalid args `style`"},
    {"change_theme_setting", R"({"theme":"dark"})", "theme", R"("dark")", nullptr},
    {"change_theme_setting", R"({"theme":"blue"})", "theme", R"("system")", nullptr},
    {"change_theme_setting", R"({"theme":true})", "theme", nullptr, "invalid args `theme`"},
    {"change_show_tray_icon_setting", R"({"enabled":false})", "show_tray_icon", "false", nullptr},
    {"change_show_tray_icon_setting", R"({"enabled":"no"})", "show_tray_icon", nullptr, "invalid args `enabled`"},
    {"change_app_language_setting", R"({"language":"de"})", "app_language", R"("de")", nullptr},
    {"change_app_language_setting", R"({"language":7})", "app_language", nullptr, "invalid args `language`"},
    {"change_start_hidden_setting", R"({"enabled":false})", "start_hidden", "false", nullptr},
    {"change_start_hidden_setting", R"({"enabled":"false"})", "start_hidden", nullptr, "invalid args `enabled`"},
    {"change_autostart_setting", R"({"enabled":true})", "autostart_enabled", "true", nullptr},
    {"change_autostart_setting", R"({"enabled":1})", "autostart_enabled", nullptr, "invalid args `enabled`"},
    {"change_debug_mode_setting", R"({"enabled":true})", "debug_mode", "true", nullptr},
    {"change_debug_mode_setting", R"({"enabled":null})", "debug_mode", nullptr, "invalid args `enabled`"},
    {"change_experimental_enabled_setting", R"({"enabled":true})", "experimental_enabled", "true", nullptr},
    {"change_experimental_enabled_setting", R"({"enabled":2})", "experimental_enabled", nullptr, "invalid args `enabled`"},
    {"change_update_checks_setting", R"({"enabled":false})", "update_checks_enabled", "false", nullptr},
    {"change_update_checks_setting", R"({"enabled":"off"})", "update_checks_enabled", nullptr, "invalid args `enabled`"},
    {"change_show_whats_new_on_update_setting", R"({"enabled":false})", "show_whats_new_on_update", "false", nullptr},
    {"change_show_whats_new_on_update_setting", R"({"enabled":[true]})", "show_whats_new_on_update", nullptr, "invalid args `enabled`"},
    {"change_whats_new_last_seen_version_setting", R"({"version":"  2.0.1\u00a0"})", "whats_new_last_seen_version", R"("2.0.1")", nullptr},
    {"change_whats_new_last_seen_version_setting", R"({"version":"   "})", "whats_new_last_seen_version", R"("")", nullptr},
    {"change_whats_new_last_seen_version_setting", R"({"version":2})", "whats_new_last_seen_version", nullptr, "invalid args `version`"},
    {"change_external_script_path_setting", R"({})", "external_script_path", "null", nullptr},
    {"change_external_script_path_setting", R"({"path":3})", "external_script_path", nullptr, "invalid args `path`"},
    {"change_typing_wpm_setting", R"({"wpm":500})", "typing_wpm", "120", nullptr},
    {"change_typing_wpm_setting", R"({"wpm":5})", "typing_wpm", "20", nullptr},
    {"change_typing_wpm_setting", R"({"wpm":-1})", "typing_wpm", nullptr, "invalid args `wpm`"},
    // Language, translation and clean-up.
    {"change_selected_language_setting", R"({"language":"de"})", "selected_language", R"("de")", nullptr},
    {"change_selected_language_setting", R"({"language":null})", "selected_language", nullptr, "invalid args `language`"},
    {"change_translate_to_english_setting", R"({"enabled":true})", "translate_to_english", "true", nullptr},
    {"change_translate_to_english_setting", R"({"enabled":"1"})", "translate_to_english", nullptr, "invalid args `enabled`"},
    {"change_output_language_setting", R"({"language":"fr"})", "output_language", R"("fr")", nullptr},
    {"change_output_language_setting", R"({"language":false})", "output_language", nullptr, "invalid args `language`"},
    {"change_alt_input_language_setting", R"({"language":"es"})", "alt_input_language", R"("es")", nullptr},
    {"change_alt_input_language_setting", R"({"language":1})", "alt_input_language", nullptr, "invalid args `language`"},
    {"change_alt_output_language_setting", R"({"language":"spoken"})", "alt_output_language", R"("spoken")", nullptr},
    {"change_alt_output_language_setting", R"({})", "alt_output_language", nullptr, "missing required key language"},
    {"change_translation_speaker_setting", R"({"speaker":"female"})", "translation_speaker", R"("female")", nullptr},
    {"change_translation_speaker_setting", R"({"speaker":"woman"})", "translation_speaker", nullptr, "invalid args `speaker`"},
    {"change_translator_model_setting", R"({"model":"any-model-id"})", "translator_model", R"("any-model-id")", nullptr},
    {"change_translator_model_setting", R"({"model":[]})", "translator_model", nullptr, "invalid args `model`"},
    {"change_auto_fix_transcripts_setting", R"({"enabled":false})", "auto_fix_transcripts", "false", nullptr},
    {"change_auto_fix_transcripts_setting", R"({"enabled":0})", "auto_fix_transcripts", nullptr, "invalid args `enabled`"},
    {"change_learn_from_auto_fixes_setting", R"({"enabled":false})", "learn_from_auto_fixes", "false", nullptr},
    {"change_learn_from_auto_fixes_setting", R"({"enabled":"x"})", "learn_from_auto_fixes", nullptr, "invalid args `enabled`"},
    {"change_filler_word_removal_enabled_setting", R"({"enabled":false})", "filler_word_removal_enabled", "false", nullptr},
    {"change_filler_word_removal_enabled_setting", R"({"enabled":1.0})", "filler_word_removal_enabled", nullptr, "invalid args `enabled`"},
    {"change_spoken_punctuation_setting", R"({"enabled":false})", "spoken_punctuation_enabled", "false", nullptr},
    {"change_spoken_punctuation_setting", R"({"enabled":"n"})", "spoken_punctuation_enabled", nullptr, "invalid args `enabled`"},
    {"change_word_correction_threshold_setting", R"({"threshold":0.25})", "word_correction_threshold", "0.25", nullptr},
    // Scores run from 0 to 1: a threshold beyond would replace nearly every word.
    {"change_word_correction_threshold_setting", R"({"threshold":1})", "word_correction_threshold", "1.0", nullptr},
    {"change_word_correction_threshold_setting", R"({"threshold":0})", "word_correction_threshold", "0.0", nullptr},
    {"change_word_correction_threshold_setting", R"({"threshold":7})", "word_correction_threshold", nullptr, "The word correction threshold must be between 0 and 1, not 7"},
    {"change_word_correction_threshold_setting", R"({"threshold":-0.5})", "word_correction_threshold", nullptr, "must be between 0 and 1, not -0.5"},
    {"change_word_correction_threshold_setting", R"({"threshold":"low"})", "word_correction_threshold", nullptr, "invalid args `threshold`"},
    // Post-processing providers and prompts.
    {"set_post_process_provider", R"({"providerId":"apple_intelligence"})", "post_process_provider_id", R"("apple_intelligence")", nullptr},
    {"set_post_process_provider", R"({"providerId":"Apple_Intelligence"})", "post_process_provider_id", nullptr, "Provider 'Apple_Intelligence' not found"},
    {"set_post_process_provider", R"({"providerId":1})", "post_process_provider_id", nullptr, "invalid args `providerId`"},
    {"change_post_process_base_url_setting", R"({"providerId":"brookfen_local","baseUrl":"http://127.0.0.1:9/v1"})", "post_process_providers", nullptr, "Provider 'Brook Fen on this computer' does not allow editing the base URL"},
    {"change_post_process_base_url_setting", R"({"providerId":"nope","baseUrl":"ftp://x"})", "post_process_providers", nullptr, "Provider 'nope' not found"},
    {"change_post_process_base_url_setting", R"({"providerId":"brookfen_local"})", "post_process_providers", nullptr, "missing required key baseUrl"},
    {"change_post_process_model_setting", R"({"providerId":"brookfen_local","model":"m2"})", "post_process_models", R"({"apple_intelligence":"Apple Intelligence","brookfen_local":"m2"})", nullptr},
    {"change_post_process_model_setting", R"({"providerId":"openai","model":"gpt"})", "post_process_models", nullptr, "Provider 'openai' not found"},
    {"change_post_process_model_setting", R"({"providerId":"brookfen_local","model":2})", "post_process_models", nullptr, "invalid args `model`"},
    {"change_post_process_api_key_setting", R"({"providerId":"brookfen_local","apiKey":"sk-never-in-the-file"})", "post_process_api_keys", R"({"apple_intelligence":"","brookfen_local":""})", nullptr},
    {"change_post_process_api_key_setting", R"({"providerId":"openai","apiKey":"k"})", "post_process_api_keys", nullptr, "Provider 'openai' not found"},
    {"change_post_process_api_key_setting", R"({"providerId":"brookfen_local","apiKey":null})", "post_process_api_keys", nullptr, "invalid args `apiKey`"},
    {"set_post_process_selected_prompt", R"({"id":"brookfen_hebrew_cleanup"})", "post_process_selected_prompt_id", R"("brookfen_hebrew_cleanup")", nullptr},
    {"set_post_process_selected_prompt", R"({"id":"prompt_1"})", "post_process_selected_prompt_id", nullptr, "Prompt with id 'prompt_1' not found"},
    {"set_post_process_selected_prompt", R"({"id":1})", "post_process_selected_prompt_id", nullptr, "invalid args `id`"},
    {"update_post_process_prompt", R"({"id":"prompt_1","name":"n","prompt":"p"})", "post_process_prompts", nullptr, "Prompt with id 'prompt_1' not found"},
    {"update_post_process_prompt", R"({"id":"brookfen_hebrew_cleanup","name":"n"})", "post_process_prompts", nullptr, "missing required key prompt"},
    {"delete_post_process_prompt", R"({"id":"prompt_1"})", "post_process_prompts", nullptr, "Prompt with id 'prompt_1' not found"},
    {"delete_post_process_prompt", R"({"id":false})", "post_process_prompts", nullptr, "invalid args `id`"},
    {"add_post_process_prompt", R"({"name":"n"})", "post_process_prompts", nullptr, "missing required key prompt"},
    {"add_post_process_prompt", R"({"name":1,"prompt":"p"})", "post_process_prompts", nullptr, "invalid args `name`"},
    // The history keeps at most 20 unsaved entries.
    {"update_history_limit", R"({"limit":7})", "history_limit", "7", nullptr},
    {"update_history_limit", R"({"limit":50})", "history_limit", "20", nullptr},
    {"update_history_limit", R"({"limit":-1})", "history_limit", nullptr, "invalid args `limit`"},
    // Meeting audio: -1 (gone once the transcript is written), 0 (for ever) or up to a hundred years.
    {"scribe_update_settings", R"({"patch":{"audio_keep_days":-1}})", "scribe_audio_keep_days", "-1", nullptr},
    {"scribe_update_settings", R"({"patch":{"audio_keep_days":36500}})", "scribe_audio_keep_days", "36500", nullptr},
    {"scribe_update_settings", R"({"patch":{"audio_keep_days":2147483647}})", "scribe_audio_keep_days", nullptr, "The days meeting audio is kept must be between -1 and 36500, not 2147483647"},
    {"scribe_update_settings", R"({"patch":{"audio_keep_days":-2}})", "scribe_audio_keep_days", nullptr, "must be between -1 and 36500, not -2"},
    {"scribe_update_settings", R"({"patch":{"check_in_minutes":4294967295}})", "scribe_check_in_minutes", "4294967295", nullptr},
    {"scribe_update_settings", R"({"patch":{"check_in_minutes":-1}})", "scribe_check_in_minutes", nullptr, "invalid args `patch`"},
    // Read aloud: the engine keeps the speed to 0.5..2 and the volume to 0..1.
    {"read_set_speed", R"({"speed":5})", "read_speed", "2.0", nullptr},
    {"read_set_speed", R"({"speed":0.1})", "read_speed", "0.5", nullptr},
    {"read_set_volume", R"({"volume":7})", "read_volume", "1.0", nullptr},
    {"read_set_volume", R"({"volume":-3})", "read_volume", "0.0", nullptr},
    // The input channel: any 16-bit index (the device decides at open); none is the average.
    {"set_selected_channel", R"({"channel":1})", "selected_channel", "1", nullptr},
    {"set_selected_channel", R"({"channel":65536})", "selected_channel", nullptr, "invalid args `channel`"},
    {"set_selected_channel", R"({})", "selected_channel", "null", nullptr},
    // Custom words: an empty entry would match between any two words.
    {"update_custom_words", R"({"words":["Brook Fen","  "]})", "custom_words", nullptr, "Custom words must not be empty"},
    {"update_custom_words", R"({"words":"Brook Fen"})", "custom_words", nullptr, "invalid args `words`"},
};

TEST(InvokeSetters, EachSetterStoresClampsOrRefusesAndTheFileChangesOnlyWhenItShould) {
  ::unsetenv("BF_DISABLE_UPDATER");  // update checks must not be locked off for this table
  commands::testing::TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  {
    LiveInvoke core(data);
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
      const std::string before = core.file_bytes();
      ojson answer = core.call(c.cmd, ojson::parse(c.args));
      const std::string after = core.file_bytes();
      if (!c.stored) {
        if (!answer.contains("error")) {
          ADD_FAILURE() << "stored, not refused: " << answer.dump() << " " << after;
          continue;
        }
        EXPECT_NE(answer["error"].get<std::string>().find(c.error), std::string::npos) << answer.dump();
        EXPECT_EQ(after, before) << "a refused value rewrote the settings file";
        continue;
      }
      if (!answer.contains("ok")) {
        ADD_FAILURE() << "refused: " << answer.dump();
        continue;
      }
      auto file = nlohmann::json::parse(after);
      EXPECT_EQ(file["settings"][c.field], nlohmann::json::parse(c.stored));
    }
    // The API key went to the credential store, never into the settings file.
    EXPECT_EQ(core.file_bytes().find("sk-never-in-the-file"), std::string::npos);
    // ...and no answer or event line repeats it.
    for (const auto& l : core.lines()) EXPECT_EQ(l.find("sk-never-in-the-file"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace bf::invoke
