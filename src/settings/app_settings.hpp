// The settings record: every user setting of the application in one plain value, with its
// enumerations, nested records and fresh-install defaults. Nothing here keeps a copy of the
// settings: readers load the current record through the store (settings/store.hpp) and
// writers hand the whole record back.
//
// Two JSON forms exist. The stored form (to_value) is an object whose members, at every
// level, come out in ascending byte order of their keys. The wire form sent to the pages
// (to_wire_json / serialize) keeps declaration order. Enumerations are written as their
// lower snake_case wire text.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/version.hpp"

namespace bf::settings {

// A fresh record has seen the notes of this version.
using bf::kAppVersion;
inline constexpr std::uint32_t kSettingsSchemaVersion = 5;

// ---- Enumerations (variant order is declaration order and the order of error messages) ----

enum class ShortcutActivation : std::uint8_t { toggle, push_to_talk, hold_or_toggle, hold_or_double_tap };
enum class SoundTheme : std::uint8_t {
  marimba, pop, click, tick, chime, bell, glass, blip, studio, knock, whoosh, pluck, custom
};
enum class LogLevel : std::uint8_t { trace, debug, info, warn, error };
enum class ModelUnloadTimeout : std::uint8_t { never, immediately, min2, min5, min10, min15, hour1, sec15 };
enum class RecordingRetentionPeriod : std::uint8_t { never, preserve_limit, days3, weeks2, months3 };
enum class PasteMethod : std::uint8_t {
  ctrl_v, direct, direct_and_clipboard, none, shift_insert, ctrl_shift_v, external_script
};
enum class ClipboardHandling : std::uint8_t { dont_modify, copy_to_clipboard };
enum class AutoSubmitKey : std::uint8_t { enter, ctrl_enter, cmd_enter };
enum class SpeakerGender : std::uint8_t { unset, female, male };
enum class Theme : std::uint8_t { system, light, dark };
enum class KeyboardImplementation : std::uint8_t { global_shortcuts, native_keys };
enum class TypingTool : std::uint8_t { auto_, wtype, kwtype, dotool, ydotool, xdotool };
enum class TranscribeAcceleratorSetting : std::uint8_t { auto_, cpu, gpu };
enum class OrtAcceleratorSetting : std::uint8_t { auto_, cpu, cuda, directml, rocm };
enum class VadBackend : std::uint8_t { silero, earshot };
enum class OverlayPosition : std::uint8_t { top, bottom, mouse, textbox };
enum class OverlayStyle : std::uint8_t { none, minimal, live };
enum class ReadBarMode : std::uint8_t { always, auto_ };
enum class ReadPlayerPosition : std::uint8_t { bottom_center, top_center, near_mouse, where_i_leave_it };
enum class ScribePillMode : std::uint8_t { top, bottom, where_i_leave_it };

// Per-enumeration facts: its type name and its wire texts in variant order.
template <class E>
struct EnumInfo;

#define BF_SETTINGS_ENUM_INFO(E, ...)                                   \
  template <>                                                           \
  struct EnumInfo<E> {                                                  \
    static constexpr std::string_view name = #E;                        \
    static constexpr auto wire = std::to_array<std::string_view>({__VA_ARGS__}); \
  };
BF_SETTINGS_ENUM_INFO(ShortcutActivation, "toggle", "push_to_talk", "hold_or_toggle", "hold_or_double_tap")
BF_SETTINGS_ENUM_INFO(SoundTheme, "marimba", "pop", "click", "tick", "chime", "bell", "glass", "blip",
                      "studio", "knock", "whoosh", "pluck", "custom")
BF_SETTINGS_ENUM_INFO(LogLevel, "trace", "debug", "info", "warn", "error")
BF_SETTINGS_ENUM_INFO(ModelUnloadTimeout, "never", "immediately", "min2", "min5", "min10", "min15",
                      "hour1", "sec15")
BF_SETTINGS_ENUM_INFO(RecordingRetentionPeriod, "never", "preserve_limit", "days3", "weeks2", "months3")
BF_SETTINGS_ENUM_INFO(PasteMethod, "ctrl_v", "direct", "direct_and_clipboard", "none", "shift_insert",
                      "ctrl_shift_v", "external_script")
BF_SETTINGS_ENUM_INFO(ClipboardHandling, "dont_modify", "copy_to_clipboard")
BF_SETTINGS_ENUM_INFO(AutoSubmitKey, "enter", "ctrl_enter", "cmd_enter")
BF_SETTINGS_ENUM_INFO(SpeakerGender, "unset", "female", "male")
BF_SETTINGS_ENUM_INFO(Theme, "system", "light", "dark")
BF_SETTINGS_ENUM_INFO(KeyboardImplementation, "global_shortcuts", "native_keys")
BF_SETTINGS_ENUM_INFO(TypingTool, "auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool")
BF_SETTINGS_ENUM_INFO(TranscribeAcceleratorSetting, "auto", "cpu", "gpu")
BF_SETTINGS_ENUM_INFO(OrtAcceleratorSetting, "auto", "cpu", "cuda", "directml", "rocm")
BF_SETTINGS_ENUM_INFO(VadBackend, "silero", "earshot")
BF_SETTINGS_ENUM_INFO(OverlayPosition, "top", "bottom", "mouse", "textbox")
BF_SETTINGS_ENUM_INFO(OverlayStyle, "none", "minimal", "live")
BF_SETTINGS_ENUM_INFO(ReadBarMode, "always", "auto")
BF_SETTINGS_ENUM_INFO(ReadPlayerPosition, "bottom_center", "top_center", "near_mouse", "where_i_leave_it")
BF_SETTINGS_ENUM_INFO(ScribePillMode, "top", "bottom", "where_i_leave_it")
#undef BF_SETTINGS_ENUM_INFO

// The wire text of a value ("hold_or_toggle").
template <class E>
constexpr std::string_view to_wire(E value) {
  return EnumInfo<E>::wire[static_cast<std::size_t>(value)];
}

// The "unknown variant" error text for `text` among `wire`.
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> wire);

// The variant whose wire text equals `text` exactly (LogLevel: after lower-casing), or the
// "unknown variant" error quoting `text` unchanged. The command layer uses this for
// enumeration arguments.
template <class E>
Result<E> from_variant_name(std::string_view text) {
  const auto& wire = EnumInfo<E>::wire;
  for (std::size_t i = 0; i < wire.size(); ++i)
    if (wire[i] == text) return static_cast<E>(i);
  return fail(unknown_variant_message(text, wire));
}
template <>
Result<LogLevel> from_variant_name<LogLevel>(std::string_view text);

// ---- Nested records ----

struct ShortcutBinding {
  std::string id;
  std::string name;
  std::string description;
  std::string default_binding;
  std::string current_binding;
  bool operator==(const ShortcutBinding&) const = default;
};

struct PostProcessProvider {
  std::string id;
  std::string label;
  std::string base_url;
  bool allow_base_url_edit = false;
  std::optional<std::string> models_endpoint;
  bool supports_structured_output = false;
  bool operator==(const PostProcessProvider&) const = default;
};

struct LLMPrompt {
  std::string id;
  std::string name;
  std::string prompt;
  bool operator==(const LLMPrompt&) const = default;
};

struct ScribeSubstitution {
  std::string heard;
  std::string written;
  std::int64_t added = 0;  // Unix seconds, UTC
  bool approx = false;     // `added` is not the real time of adding
  bool operator==(const ScribeSubstitution&) const = default;
};

// A position or size in physical pixels: (x, y) or (width, height).
using PixelPair = std::pair<std::int32_t, std::int32_t>;
// Provider id -> API key. The values are secrets: the store keeps them in the credential
// store, never in the settings file.
using SecretMap = std::map<std::string, std::string>;
using TextMap = std::map<std::string, std::string>;
using BindingMap = std::map<std::string, ShortcutBinding>;

// ---- Single values, for the command layer ----

// The JSON value of an enumeration (its wire text) or of a nested record with every member;
// serialize gives the stored form (members by key), serialize_wire declaration order.
template <class T>
nlohmann::json serialize(const T& value);
template <class T>
nlohmann::ordered_json serialize_wire(const T& value);
// Decodes one enumeration or nested record with the rules of the settings decoder; the
// error is the decoder's message. A ScribeSubstitution stamped with the time of decoding
// reads the system clock.
template <class T>
Result<T> deserialize(const nlohmann::json& value);
// A list of meeting fix-ups, older [heard, written] pairs upgraded and stamped with `clock`.
Result<std::vector<ScribeSubstitution>> deserialize_substitutions(const nlohmann::json& value, const Clock& clock);

// ---- Defaults of the fixed collections ----

// The 16 default bindings in their insertion order, current_binding == default_binding.
std::vector<ShortcutBinding> default_bindings();
// A new list of the two default providers on every call.
std::vector<PostProcessProvider> default_post_process_providers();
// Exact, case-sensitive: "brookfen_local" and "apple_intelligence" have a model; else "".
std::string default_model_for_provider(std::string_view provider_id);
SecretMap default_post_process_api_keys();
TextMap default_post_process_models();
std::vector<LLMPrompt> default_post_process_prompts();

// ---- The record (fields in declaration order; defaults are the fresh-install values) ----

struct AppSettings {
  std::uint32_t settings_schema_version = kSettingsSchemaVersion;
  BindingMap bindings;  // filled by get_default_settings()
  ShortcutActivation shortcut_activation = ShortcutActivation::hold_or_toggle;
  std::uint32_t auto_stop_silence_secs = 0;
  std::uint64_t hold_threshold_ms = 300;
  bool audio_feedback = true;
  float audio_feedback_volume = 1.0f;
  bool noise_reduction = false;
  SoundTheme sound_theme = SoundTheme::marimba;
  bool start_hidden = true;
  bool autostart_enabled = false;
  bool update_checks_enabled = true;
  bool show_whats_new_on_update = true;
  std::string whats_new_last_seen_version{kAppVersion};
  std::string selected_model;
  bool onboarding_completed = false;
  bool always_on_microphone = false;
  std::optional<std::string> selected_microphone;
  std::optional<std::uint16_t> selected_channel;
  std::optional<std::string> clamshell_microphone;
  std::optional<std::string> selected_output_device;
  bool translate_to_english = false;
  std::string selected_language = "en";
  OverlayPosition overlay_position = OverlayPosition::bottom;
  bool debug_mode = false;
  LogLevel log_level = LogLevel::debug;
  std::vector<std::string> custom_words;
  ModelUnloadTimeout model_unload_timeout = ModelUnloadTimeout::never;
  double word_correction_threshold = 0.18;
  std::uint64_t history_limit = 5;
  RecordingRetentionPeriod recording_retention_period = RecordingRetentionPeriod::preserve_limit;
  PasteMethod paste_method = PasteMethod::direct;
  ClipboardHandling clipboard_handling = ClipboardHandling::dont_modify;
  bool auto_submit = false;
  AutoSubmitKey auto_submit_key = AutoSubmitKey::enter;
  bool post_process_enabled = false;
  std::string post_process_provider_id = "brookfen_local";
  std::vector<PostProcessProvider> post_process_providers = default_post_process_providers();
  SecretMap post_process_api_keys = default_post_process_api_keys();
  TextMap post_process_models = default_post_process_models();
  std::vector<LLMPrompt> post_process_prompts = default_post_process_prompts();
  std::optional<std::string> post_process_selected_prompt_id;
  bool mute_while_recording = true;
  bool pause_media_while_recording = true;
  bool pause_media_listen_requested = false;
  bool pause_media_verified = false;
  std::string output_language = "follow";
  std::string alt_input_language = "en";
  std::string alt_output_language = "follow";
  SpeakerGender translation_speaker = SpeakerGender::unset;
  std::string translator_model = "auto";
  bool append_trailing_space = true;
  std::string app_language = "system";
  Theme theme = Theme::system;
  bool experimental_enabled = false;
  bool lazy_stream_close = false;
  KeyboardImplementation keyboard_implementation = KeyboardImplementation::native_keys;
  bool show_tray_icon = true;
  std::uint64_t paste_delay_ms = 60;
  std::uint64_t paste_delay_after_ms = 60;
  bool reliable_paste = false;
  TypingTool typing_tool = TypingTool::auto_;
  std::optional<std::string> external_script_path;
  bool filler_word_removal_enabled = true;
  bool spoken_punctuation_enabled = true;
  std::optional<std::vector<std::string>> custom_filler_words;
  TranscribeAcceleratorSetting transcribe_accelerator = TranscribeAcceleratorSetting::auto_;
  OrtAcceleratorSetting ort_accelerator = OrtAcceleratorSetting::auto_;
  std::optional<std::string> transcribe_gpu_device;
  std::uint64_t extra_recording_buffer_ms = 0;
  bool vad_enabled = true;
  VadBackend vad_backend = VadBackend::silero;
  OverlayStyle overlay_style = OverlayStyle::live;
  std::string read_voice;
  float read_speed = 1.0f;
  float read_volume = 1.0f;
  ReadBarMode read_bar_mode = ReadBarMode::auto_;
  bool read_show_bar = true;
  bool read_follow_caption = true;
  bool read_hide_from_capture = false;
  std::uint32_t typing_wpm = 40;
  std::optional<PixelPair> read_bar_position;
  std::optional<PixelPair> read_bar_size;
  ReadPlayerPosition read_player_position = ReadPlayerPosition::bottom_center;
  bool read_prefer_natural = true;
  bool read_enabled = true;
  bool scribe_enabled = true;
  std::string scribe_model = "dictation-multi-28";
  std::string scribe_language;
  std::string scribe_destination;
  std::string scribe_destination_bookmark;
  std::string scribe_vault_root;
  bool scribe_capture_loopback = true;
  std::optional<std::string> scribe_loopback_device;
  bool scribe_loopback_permission_requested = false;
  std::optional<std::string> scribe_microphone;
  std::string scribe_label_me = "Me";
  std::string scribe_label_them = "Them";
  std::vector<ScribeSubstitution> scribe_substitutions;
  bool scribe_hide_from_capture = true;
  bool scribe_announce_prompt = true;
  bool scribe_suggest_on_meeting = true;
  std::int32_t scribe_audio_keep_days = 14;
  std::uint32_t scribe_check_in_minutes = 35;
  std::optional<PixelPair> scribe_pill_position;
  ScribePillMode scribe_pill_mode = ScribePillMode::where_i_leave_it;
  std::optional<bool> scribe_separate_speakers;
  std::string scribe_person_label = "Person {n}";
  bool auto_fix_transcripts = true;
  bool learn_from_auto_fixes = true;
  std::optional<std::string> last_update_check;

  bool operator==(const AppSettings&) const = default;

  // The stored form: members of every object in ascending byte order of their keys.
  nlohmann::json to_value() const;
  // The wire form for the pages: members in declaration order, f32 values as the shortest
  // text that reads back as the same f32.
  nlohmann::ordered_json to_wire_json() const;
  // The wire form as JSON text.
  std::string serialize() const;
  // Strict decoder: a missing key takes that field's missing-key value, a present member
  // of the wrong shape fails the whole decode with the decoder's message. Accepts an object
  // or a positional array of field values.
  // `clock` gives the time stamped on meeting fix-ups upgraded from the dateless shape.
  static Result<AppSettings> from_value(const nlohmann::json& value);
  static Result<AppSettings> from_value(const nlohmann::json& value, const Clock& clock);
  static Result<AppSettings> from_value(const nlohmann::ordered_json& value);
};

// The number of fields of AppSettings, in both JSON forms.
inline constexpr std::size_t kAppSettingsFieldCount = 111;

// The fresh-install record: the 16 default bindings, the default providers with their empty
// keys and default models, the default prompts, and every other field at its default.
AppSettings get_default_settings();

}  // namespace bf::settings
