// The descriptor of every described type: records by their fields in wire order, unions by
// their values. Including this header makes encode/decode/type_description work for them.
#pragma once

#include "types/describe.hpp"
#include "types/records.hpp"
#include "managers/models/model_info.hpp"
#include "settings/app_settings.hpp"

namespace bf::commands::types {

inline constexpr std::string_view kRecordsDecl = "src/types/records.hpp";
inline constexpr std::string_view kSettingsDecl = "src/settings/app_settings.hpp";
inline constexpr std::string_view kModelsDecl = "src/managers/models/model_info.hpp";

// What the pages are sent in place of a stored API key: they learn that a key is there, never
// the key itself.
inline constexpr std::string_view kMaskedApiKey = "********";

// "settings::LLMPrompt" -> "LLMPrompt".
constexpr std::string_view bare_name(std::string_view qualified) {
  auto at = qualified.rfind("::");
  return at == std::string_view::npos ? qualified : qualified.substr(at + 2);
}

// ---- Settings enumerations: their values are the settings' own wire texts ----

template <class E>
  requires requires { settings::EnumInfo<E>::wire; }
struct Describe<E> {
  static constexpr Info info{settings::EnumInfo<E>::name, kSettingsDecl};
  static constexpr auto values = settings::EnumInfo<E>::wire;
  // LogLevel is read in any letter case, as the settings store reads it.
  static Result<E> parse(std::string_view text) { return settings::from_variant_name<E>(text); }
};

#define BF_UNION(T, DECL, ...)                                                      \
  template <>                                                                       \
  struct Describe<T> {                                                              \
    static constexpr Info info{bare_name(#T), DECL};                                 \
    static constexpr auto values = std::to_array<std::string_view>({__VA_ARGS__}); \
  };

BF_UNION(UsageRange, kRecordsDecl, "today", "week", "month", "all")
BF_UNION(UsageBucketKind, kRecordsDecl, "hour", "day", "week", "month")
BF_UNION(ReadVoiceKind, kRecordsDecl, "natural", "standard", "system")
BF_UNION(StreamPhase, kRecordsDecl, "listening", "working")
BF_UNION(StreamWorkKind, kRecordsDecl, "transcribing", "polishing", "translating", "warming")
BF_UNION(PermissionAccess, kRecordsDecl, "allowed", "denied", "unknown")
BF_UNION(StorageCategory, kRecordsDecl, "packs", "voices", "recordings", "meetings", "history", "words", "logs",
         "cache")
BF_UNION(ResourcesFolder, kRecordsDecl, "keep", "meetings")
BF_UNION(FixMode, kRecordsDecl, "selection", "last", "nothing")
BF_UNION(FixSource, kRecordsDecl, "fix_key", "edit", "manual")
BF_UNION(models::EngineType, kModelsDecl, "TranscribeNative", "Parakeet", "Moonshine", "MoonshineStreaming",
         "SenseVoice", "GigaAM", "Canary", "Cohere")
#undef BF_UNION

// ---- Records ----

#define BF_RECORD(T, DECL, ...)                                   \
  template <>                                                     \
  struct Describe<T> {                                            \
    using S = T;                                                  \
    static constexpr Info info{bare_name(#T), DECL};              \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);  \
  };

BF_RECORD(HistoryEntry, kRecordsDecl, field("id", &S::id), field("file_name", &S::file_name),
          field("timestamp", &S::timestamp), field("saved", &S::saved), field("title", &S::title),
          field("transcription_text", &S::transcription_text), field("post_processed_text", &S::post_processed_text),
          field("post_process_prompt", &S::post_process_prompt),
          field("post_process_requested", &S::post_process_requested))
BF_RECORD(PaginatedHistory, kRecordsDecl, field("entries", &S::entries), field("has_more", &S::has_more))
BF_RECORD(UsageBucket, kRecordsDecl, field("start_ms", &S::start_ms), field("words", &S::words),
          field("sessions", &S::sessions))
BF_RECORD(UsageLanguage, kRecordsDecl, field("code", &S::code), field("words", &S::words), field("share", &S::share))
BF_RECORD(UsageTotals, kRecordsDecl, field("sessions", &S::sessions), field("audio_ms", &S::audio_ms),
          field("transcribe_ms", &S::transcribe_ms), field("words", &S::words), field("chars", &S::chars))
BF_RECORD(UsageOverview, kRecordsDecl, field("totals", &S::totals), field("previous", &S::previous),
          field("bucket_kind", &S::bucket_kind), field("buckets", &S::buckets), field("days_used", &S::days_used),
          field("days_in_range", &S::days_in_range), field("speaking_wpm", &S::speaking_wpm),
          field("avg_session_ms", &S::avg_session_ms), field("longest_session_ms", &S::longest_session_ms),
          field("avg_wait_ms", &S::avg_wait_ms), field("busiest_hour", &S::busiest_hour),
          field("languages", &S::languages), field("misdirected", &S::misdirected),
          field("current_streak", &S::current_streak), field("longest_streak", &S::longest_streak),
          field("first_event", &S::first_event))

BF_RECORD(ScribeStateEvent, kRecordsDecl, field("phase", &S::phase), field("recording_secs", &S::recording_secs),
          field("paused", &S::paused), field("marks", &S::marks), field("mic_level", &S::mic_level),
          field("loopback_level", &S::loopback_level), field("warning", &S::warning), field("stage", &S::stage),
          field("eta_secs", &S::eta_secs), field("elapsed_secs", &S::elapsed_secs),
          field("transcript", &S::transcript), field("notes", &S::notes), field("lines", &S::lines),
          field("error", &S::error), field("suggestion", &S::suggestion), field("announced", &S::announced),
          field("consent_card", &S::consent_card), field("consent_stopped", &S::consent_stopped),
          field("title", &S::title), field("pack_enabled", &S::pack_enabled),
          field("speaker_count", &S::speaker_count), field("speakers", &S::speakers), field("people", &S::people),
          field("audio_dir", &S::audio_dir), field("speakers_on", &S::speakers_on),
          field("speaker_chips", &S::speaker_chips), field("speakers_offer", &S::speakers_offer))
BF_RECORD(ScribeCheckIn, kRecordsDecl, field("reason", &S::reason), field("auto_stop_at_ms", &S::auto_stop_at_ms))
BF_RECORD(InterruptedMeeting, kRecordsDecl, field("id", &S::id), field("title", &S::title),
          field("started_at", &S::started_at), field("stopped_at", &S::stopped_at),
          field("saved_secs", &S::saved_secs), field("reason", &S::reason), field("status", &S::status),
          field("transcript", &S::transcript))
BF_RECORD(ScribeInterruptedEvent, kRecordsDecl, field("meetings", &S::meetings))
BF_RECORD(ScribeDevice, kRecordsDecl, field("name", &S::name), field("is_default", &S::is_default))
BF_RECORD(ScribeDevices, kRecordsDecl, field("microphones", &S::microphones), field("outputs", &S::outputs))
BF_RECORD(MeetingListEntry, kRecordsDecl, field("id", &S::id), field("title", &S::title),
          field("timestamp", &S::timestamp), field("duration_min", &S::duration_min),
          field("audio_dir", &S::audio_dir))
BF_RECORD(ScribeSettingsPatch, kRecordsDecl, optional_field("enabled", &S::enabled),
          optional_field("language", &S::language), optional_field("pill_mode", &S::pill_mode),
          optional_field("destination", &S::destination), optional_field("capture_loopback", &S::capture_loopback),
          optional_field("loopback_device", &S::loopback_device),
          optional_field("clear_loopback_device", &S::clear_loopback_device),
          optional_field("microphone", &S::microphone), optional_field("clear_microphone", &S::clear_microphone),
          optional_field("label_me", &S::label_me), optional_field("label_them", &S::label_them),
          optional_field("substitutions", &S::substitutions),
          optional_field("hide_from_capture", &S::hide_from_capture),
          optional_field("announce_prompt", &S::announce_prompt),
          optional_field("suggest_on_meeting", &S::suggest_on_meeting),
          optional_field("audio_keep_days", &S::audio_keep_days),
          optional_field("check_in_minutes", &S::check_in_minutes),
          optional_field("separate_speakers", &S::separate_speakers),
          optional_field("person_label", &S::person_label))
template <>
inline constexpr bool kArrayForm<ScribeSettingsPatch> = true;
BF_RECORD(DestinationPlan, kRecordsDecl, field("old", &S::old), field("count", &S::count), field("bytes", &S::bytes))
BF_RECORD(MoveReport, kRecordsDecl, field("moved", &S::moved), field("left", &S::left), field("bytes", &S::bytes),
          field("errors", &S::errors))
BF_RECORD(MeetingPackView, kRecordsDecl, field("language", &S::language), field("pack_id", &S::pack_id),
          field("installed", &S::installed), field("most_accurate", &S::most_accurate),
          field("size_mb", &S::size_mb), field("accuracy", &S::accuracy), field("speed", &S::speed),
          field("same_as_dictation", &S::same_as_dictation), field("dictation_language", &S::dictation_language))
BF_RECORD(SpeakerPerson, kRecordsDecl, field("n", &S::n), field("default_label", &S::default_label),
          field("name", &S::name), field("label", &S::label), field("source", &S::source),
          field("seconds", &S::seconds), field("merged_into", &S::merged_into), field("sample_t0", &S::sample_t0),
          field("sample_t1", &S::sample_t1))
BF_RECORD(SpeakerLine, kRecordsDecl, field("t", &S::t), field("label", &S::label), field("person", &S::person),
          field("text", &S::text))
BF_RECORD(SpeakersView, kRecordsDecl, field("title", &S::title), field("started", &S::started),
          field("duration_min", &S::duration_min), field("status", &S::status), field("error", &S::error),
          field("resorting", &S::resorting), field("me_label", &S::me_label), field("them_label", &S::them_label),
          field("me_seconds", &S::me_seconds), field("me_sample_t0", &S::me_sample_t0),
          field("me_sample_t1", &S::me_sample_t1), field("audio_kept", &S::audio_kept),
          field("can_resort", &S::can_resort), field("count_hint", &S::count_hint), field("people", &S::people),
          field("lines", &S::lines))

BF_RECORD(ReadStateEvent, kRecordsDecl, field("playing", &S::playing), field("paused", &S::paused),
          field("synthesizing", &S::synthesizing), field("index", &S::index), field("total", &S::total),
          field("sentence", &S::sentence), field("speed", &S::speed), field("voice", &S::voice),
          field("audio_stop_ms", &S::audio_stop_ms), field("resume_pos_ms", &S::resume_pos_ms),
          field("error_code", &S::error_code), field("error_detail", &S::error_detail),
          field("sentence_ms", &S::sentence_ms), field("position_ms", &S::position_ms))
BF_RECORD(ReadVoiceDownloadProgress, kRecordsDecl, field("name", &S::name), field("downloaded", &S::downloaded),
          field("total", &S::total), field("finished", &S::finished), field("error", &S::error))
BF_RECORD(ReadVoice, kRecordsDecl, field("name", &S::name), field("size_mb", &S::size_mb), field("label", &S::label),
          field("language", &S::language), field("kind", &S::kind), field("female", &S::female),
          field("number", &S::number))
BF_RECORD(ReadCatalogVoice, kRecordsDecl, field("name", &S::name), field("language", &S::language),
          field("female", &S::female), field("number", &S::number), field("size_mb", &S::size_mb),
          field("installed", &S::installed))
BF_RECORD(NaturalVoicesStatus, kRecordsDecl, field("available", &S::available), field("installed", &S::installed),
          field("download_mb", &S::download_mb), field("voices", &S::voices),
          field("store_languages", &S::store_languages))

BF_RECORD(StreamTextEvent, kRecordsDecl, field("committed", &S::committed), field("tentative", &S::tentative))
BF_RECORD(StreamPhaseEvent, kRecordsDecl, field("phase", &S::phase), optional_field("kind", &S::kind))
BF_RECORD(ModelLoadStatus, kRecordsDecl, field("is_loaded", &S::is_loaded), field("current_model", &S::current_model))
BF_RECORD(GpuDeviceOption, kRecordsDecl, field("id", &S::id), field("name", &S::name),
          field("total_vram_mb", &S::total_vram_mb))
BF_RECORD(AvailableAccelerators, kRecordsDecl, field("transcribe", &S::transcribe), field("ort", &S::ort),
          field("gpu_devices", &S::gpu_devices))
BF_RECORD(LanguagePackChoice, kRecordsDecl, field("pack_id", &S::pack_id), field("installed", &S::installed),
          field("size_mb", &S::size_mb))

BF_RECORD(AudioDevice, kRecordsDecl, field("index", &S::index), field("name", &S::name),
          field("is_default", &S::is_default))
BF_RECORD(WindowsMicrophonePermissionStatus, kRecordsDecl, field("supported", &S::supported),
          field("overall_access", &S::overall_access), field("device_access", &S::device_access),
          field("app_access", &S::app_access), field("desktop_app_access", &S::desktop_app_access))
BF_RECORD(CustomSounds, kRecordsDecl, field("start", &S::start), field("stop", &S::stop))
BF_RECORD(CategorySize, kRecordsDecl, field("category", &S::category), field("bytes", &S::bytes),
          field("count", &S::count))
BF_RECORD(StorageReport, kRecordsDecl, field("total_bytes", &S::total_bytes), field("categories", &S::categories),
          field("history_entries", &S::history_entries), field("custom_words", &S::custom_words),
          field("learned_fixes", &S::learned_fixes), field("keep_path", &S::keep_path),
          field("keep_write_failure", &S::keep_write_failure), field("measured_at", &S::measured_at),
          field("measure_ms", &S::measure_ms))
BF_RECORD(LiveUsage, kRecordsDecl, field("processes", &S::processes), field("logical_cores", &S::logical_cores),
          field("cpu_percent", &S::cpu_percent), field("cpu_cores", &S::cpu_cores),
          field("memory_bytes", &S::memory_bytes), field("gpu_percent", &S::gpu_percent),
          field("gpu_memory_bytes", &S::gpu_memory_bytes))
BF_RECORD(SecureInputStatus, kRecordsDecl, field("enabled", &S::enabled), field("sustained", &S::sustained),
          field("culprit_pid", &S::culprit_pid), field("culprit_name", &S::culprit_name),
          field("fallback_active", &S::fallback_active), field("covered_bindings", &S::covered_bindings),
          field("degraded_bindings", &S::degraded_bindings), field("uncovered_bindings", &S::uncovered_bindings),
          field("recorder_blocked", &S::recorder_blocked))
BF_RECORD(KeyboardDiagnosticReport, kRecordsDecl, field("secure_input_enabled", &S::secure_input_enabled),
          field("culprit_pid", &S::culprit_pid), field("culprit_name", &S::culprit_name),
          field("key_down", &S::key_down), field("key_up", &S::key_up), field("flags_changed", &S::flags_changed),
          field("mouse", &S::mouse), field("duration_ms", &S::duration_ms))
BF_RECORD(BindingResponse, kRecordsDecl, field("success", &S::success), field("binding", &S::binding),
          field("error", &S::error))
BF_RECORD(ImplementationChangeResult, kRecordsDecl, field("success", &S::success),
          field("reset_bindings", &S::reset_bindings))

BF_RECORD(TranslatorProgress, kRecordsDecl, field("stage", &S::stage), field("downloaded", &S::downloaded),
          field("total", &S::total), field("percentage", &S::percentage))
BF_RECORD(TranslatorModelOption, kRecordsDecl, field("id", &S::id), field("label", &S::label), field("note", &S::note),
          field("size_bytes", &S::size_bytes))
BF_RECORD(TranslatorStatus, kRecordsDecl, field("supported", &S::supported), field("installed", &S::installed),
          field("installing", &S::installing), field("running", &S::running), field("stage", &S::stage),
          field("percentage", &S::percentage), field("downloaded", &S::downloaded), field("total", &S::total),
          field("engine", &S::engine), field("model", &S::model), field("model_id", &S::model_id),
          field("auto_model_id", &S::auto_model_id), field("models", &S::models),
          field("size_bytes", &S::size_bytes), field("error", &S::error), field("error_code", &S::error_code))
BF_RECORD(UpdateProgress, kRecordsDecl, field("downloaded", &S::downloaded), field("total", &S::total),
          field("finished", &S::finished))
BF_RECORD(UpdateInfo, kRecordsDecl, field("available", &S::available), field("version", &S::version),
          field("notes", &S::notes), field("date", &S::date))
BF_RECORD(FixBoxShow, kRecordsDecl, field("mode", &S::mode), field("text", &S::text))
BF_RECORD(LearnedFix, kRecordsDecl, field("heard", &S::heard), field("meant", &S::meant), field("source", &S::source),
          field("learned_at", &S::learned_at), optional_field("auto", &S::auto_))

BF_RECORD(settings::ShortcutBinding, kSettingsDecl, field("id", &S::id), field("name", &S::name),
          field("description", &S::description), field("default_binding", &S::default_binding),
          field("current_binding", &S::current_binding))
BF_RECORD(settings::PostProcessProvider, kSettingsDecl, field("id", &S::id), field("label", &S::label),
          field("base_url", &S::base_url), optional_field("allow_base_url_edit", &S::allow_base_url_edit),
          optional_field("models_endpoint", &S::models_endpoint),
          optional_field("supports_structured_output", &S::supports_structured_output))
BF_RECORD(settings::LLMPrompt, kSettingsDecl, field("id", &S::id), field("name", &S::name), field("prompt", &S::prompt))
BF_RECORD(settings::ScribeSubstitution, kSettingsDecl, field("heard", &S::heard), field("written", &S::written),
          field("added", &S::added), optional_field("approx", &S::approx))

BF_RECORD(models::ModelInfo, kModelsDecl, field("id", &S::id), field("name", &S::name),
          field("description", &S::description), field("filename", &S::filename), field("source", &S::source),
          field("size_mb", &S::size_mb), field("is_downloaded", &S::is_downloaded),
          field("is_downloading", &S::is_downloading), field("partial_size", &S::partial_size),
          field("is_directory", &S::is_directory), field("engine_type", &S::engine_type),
          field("accuracy_score", &S::accuracy_score), field("speed_score", &S::speed_score),
          field("supports_translation", &S::supports_translation), field("is_recommended", &S::is_recommended),
          field("supported_languages", &S::supported_languages),
          field("supports_language_selection", &S::supports_language_selection), field("is_custom", &S::is_custom),
          field("supports_streaming", &S::supports_streaming),
          field("supports_language_detection", &S::supports_language_detection),
          field("speed_measured", &S::speed_measured), field("accuracy_language", &S::accuracy_language),
          field("primary_languages", &S::primary_languages), field("meeting_capable", &S::meeting_capable),
          field("runs_here", &S::runs_here))
#undef BF_RECORD

// ---- Hand-written shapes ----

// A provider id -> API key map, described under its own name.
struct SecretMapWire {
  std::map<std::string, std::string> map;
};
template <>
struct Describe<SecretMapWire> {
  static constexpr Info info{"SecretMap", kSettingsDecl};
  static ojson encode(const SecretMapWire& v) { return types::encode(v.map); }
  static Result<SecretMapWire> decode(const ojson& j) {
    auto m = types::decode<std::map<std::string, std::string>>(j);
    if (!m) return fail(m.error());
    return SecretMapWire{std::move(*m)};
  }
  static void describe(TypeRegistry&, TypeDescription& d) {
    d.kind = TypeDescription::Kind::NamedMap;
    d.map_shape = Shape::map(Shape::prim("string"), Shape::prim("string"));
  }
};

// {"HuggingFace": {"repo_id", "revision", "file"}} or "Local".
template <>
struct Describe<models::ModelSource> {
  static constexpr Info info{"ModelSource", kModelsDecl};
  static ojson encode(const models::ModelSource& s);
  static Result<models::ModelSource> decode(const ojson& j);
  static void describe(TypeRegistry& r, TypeDescription& d);
};

// Internally tagged with "action".
template <>
struct Describe<HistoryUpdatePayload> {
  static constexpr Info info{"HistoryUpdatePayload", kRecordsDecl};
  static ojson encode(const HistoryUpdatePayload& p);
  static Result<HistoryUpdatePayload> decode(const ojson& j);
  static void describe(TypeRegistry& r, TypeDescription& d);
};

// The settings record: every field optional, a missing one takes the fresh-install value.
template <>
struct Describe<settings::AppSettings> {
  using S = settings::AppSettings;
  static constexpr Info info{"AppSettings", kSettingsDecl};
  static constexpr std::string_view patch_name = "AppSettingsPatch";
  static S defaults() { return settings::get_default_settings(); }
  static constexpr auto fields = std::make_tuple(
      field("settings_schema_version", &S::settings_schema_version),
      field("bindings", &S::bindings),
      field("shortcut_activation", &S::shortcut_activation),
      field("auto_stop_silence_secs", &S::auto_stop_silence_secs),
      field("hold_threshold_ms", &S::hold_threshold_ms),
      field("audio_feedback", &S::audio_feedback),
      field("audio_feedback_volume", &S::audio_feedback_volume),
      field("noise_reduction", &S::noise_reduction),
      field("sound_theme", &S::sound_theme),
      field("start_hidden", &S::start_hidden),
      field("autostart_enabled", &S::autostart_enabled),
      field("update_checks_enabled", &S::update_checks_enabled),
      field("show_whats_new_on_update", &S::show_whats_new_on_update),
      field("whats_new_last_seen_version", &S::whats_new_last_seen_version),
      field("selected_model", &S::selected_model),
      field("onboarding_completed", &S::onboarding_completed),
      field("always_on_microphone", &S::always_on_microphone),
      field("selected_microphone", &S::selected_microphone),
      field("selected_channel", &S::selected_channel),
      field("clamshell_microphone", &S::clamshell_microphone),
      field("selected_output_device", &S::selected_output_device),
      field("translate_to_english", &S::translate_to_english),
      field("selected_language", &S::selected_language),
      field("overlay_position", &S::overlay_position),
      field("debug_mode", &S::debug_mode),
      field("log_level", &S::log_level),
      field("custom_words", &S::custom_words),
      field("model_unload_timeout", &S::model_unload_timeout),
      field("word_correction_threshold", &S::word_correction_threshold),
      field("history_limit", &S::history_limit),
      field("recording_retention_period", &S::recording_retention_period),
      field("paste_method", &S::paste_method),
      field("clipboard_handling", &S::clipboard_handling),
      field("auto_submit", &S::auto_submit),
      field("auto_submit_key", &S::auto_submit_key),
      field("post_process_enabled", &S::post_process_enabled),
      field("post_process_provider_id", &S::post_process_provider_id),
      field("post_process_providers", &S::post_process_providers),
      named_field<SecretMapWire>("post_process_api_keys", &S::post_process_api_keys),
      field("post_process_models", &S::post_process_models),
      field("post_process_prompts", &S::post_process_prompts),
      field("post_process_selected_prompt_id", &S::post_process_selected_prompt_id),
      field("mute_while_recording", &S::mute_while_recording),
      field("pause_media_while_recording", &S::pause_media_while_recording),
      field("pause_media_listen_requested", &S::pause_media_listen_requested),
      field("pause_media_verified", &S::pause_media_verified),
      field("output_language", &S::output_language),
      field("alt_input_language", &S::alt_input_language),
      field("alt_output_language", &S::alt_output_language),
      field("translation_speaker", &S::translation_speaker),
      field("translator_model", &S::translator_model),
      field("append_trailing_space", &S::append_trailing_space),
      field("app_language", &S::app_language),
      field("theme", &S::theme),
      field("experimental_enabled", &S::experimental_enabled),
      field("lazy_stream_close", &S::lazy_stream_close),
      field("keyboard_implementation", &S::keyboard_implementation),
      field("show_tray_icon", &S::show_tray_icon),
      field("paste_delay_ms", &S::paste_delay_ms),
      field("paste_delay_after_ms", &S::paste_delay_after_ms),
      field("reliable_paste", &S::reliable_paste),
      field("typing_tool", &S::typing_tool),
      field("external_script_path", &S::external_script_path),
      field("filler_word_removal_enabled", &S::filler_word_removal_enabled),
      field("spoken_punctuation_enabled", &S::spoken_punctuation_enabled),
      field("custom_filler_words", &S::custom_filler_words),
      field("transcribe_accelerator", &S::transcribe_accelerator),
      field("ort_accelerator", &S::ort_accelerator),
      field("transcribe_gpu_device", &S::transcribe_gpu_device),
      field("extra_recording_buffer_ms", &S::extra_recording_buffer_ms),
      field("vad_enabled", &S::vad_enabled),
      field("vad_backend", &S::vad_backend),
      field("overlay_style", &S::overlay_style),
      field("read_voice", &S::read_voice),
      field("read_speed", &S::read_speed),
      field("read_volume", &S::read_volume),
      field("read_bar_mode", &S::read_bar_mode),
      field("read_show_bar", &S::read_show_bar),
      field("read_follow_caption", &S::read_follow_caption),
      field("read_hide_from_capture", &S::read_hide_from_capture),
      field("typing_wpm", &S::typing_wpm),
      field("read_bar_position", &S::read_bar_position),
      field("read_bar_size", &S::read_bar_size),
      field("read_player_position", &S::read_player_position),
      field("read_prefer_natural", &S::read_prefer_natural),
      field("read_enabled", &S::read_enabled),
      field("scribe_enabled", &S::scribe_enabled),
      field("scribe_model", &S::scribe_model),
      field("scribe_language", &S::scribe_language),
      field("scribe_destination", &S::scribe_destination),
      field("scribe_destination_bookmark", &S::scribe_destination_bookmark),
      field("scribe_vault_root", &S::scribe_vault_root),
      field("scribe_capture_loopback", &S::scribe_capture_loopback),
      field("scribe_loopback_device", &S::scribe_loopback_device),
      field("scribe_loopback_permission_requested", &S::scribe_loopback_permission_requested),
      field("scribe_microphone", &S::scribe_microphone),
      field("scribe_label_me", &S::scribe_label_me),
      field("scribe_label_them", &S::scribe_label_them),
      field("scribe_substitutions", &S::scribe_substitutions),
      field("scribe_hide_from_capture", &S::scribe_hide_from_capture),
      field("scribe_announce_prompt", &S::scribe_announce_prompt),
      field("scribe_suggest_on_meeting", &S::scribe_suggest_on_meeting),
      field("scribe_audio_keep_days", &S::scribe_audio_keep_days),
      field("scribe_check_in_minutes", &S::scribe_check_in_minutes),
      field("scribe_pill_position", &S::scribe_pill_position),
      field("scribe_pill_mode", &S::scribe_pill_mode),
      field("scribe_separate_speakers", &S::scribe_separate_speakers),
      field("scribe_person_label", &S::scribe_person_label),
      field("auto_fix_transcripts", &S::auto_fix_transcripts),
      field("learn_from_auto_fixes", &S::learn_from_auto_fixes),
      field("last_update_check", &S::last_update_check)
  );
};

// ---- The whole set ----

// Registers every described type (the signature and event lists refer to them by name).
void register_all_types(TypeRegistry& r);

// The settings record as a page may see it: every stored API key replaced by kMaskedApiKey,
// a missing one by the empty text.
ojson settings_for_page(const settings::AppSettings& s);

}  // namespace bf::commands::types
