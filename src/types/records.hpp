// The records and unions that cross to the pages and that no built subsystem declares yet:
// their wire form is fixed here, in the order the pages read. A subsystem that is built
// later fills these records (or describes its own type in their place).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "settings/app_settings.hpp"

namespace bf::commands::types {

// ---- History and usage ----

struct HistoryEntry {
  std::int64_t id = 0;
  std::string file_name;
  std::int64_t timestamp = 0;
  bool saved = false;
  std::string title;
  std::string transcription_text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  bool post_process_requested = false;
  bool operator==(const HistoryEntry&) const = default;
};

struct PaginatedHistory {
  std::vector<HistoryEntry> entries;
  bool has_more = false;
};

// Internally tagged by "action": added/updated carry `entry`, deleted/toggled carry `id`.
struct HistoryUpdatePayload {
  enum class Action : std::uint8_t { added, updated, deleted, toggled, cleared };
  Action action = Action::cleared;
  HistoryEntry entry;   // added, updated
  std::int64_t id = 0;  // deleted, toggled
};

enum class UsageRange : std::uint8_t { today, week, month, all };
enum class UsageBucketKind : std::uint8_t { hour, day, week, month };

struct UsageBucket {
  std::int64_t start_ms = 0;
  std::int64_t words = 0;
  std::uint32_t sessions = 0;
};

struct UsageLanguage {
  std::string code;
  std::int64_t words = 0;
  float share = 0.0f;
};

struct UsageTotals {
  std::uint32_t sessions = 0;
  std::int64_t audio_ms = 0;
  std::int64_t transcribe_ms = 0;
  std::int64_t words = 0;
  std::int64_t chars = 0;
};

struct UsageOverview {
  UsageTotals totals;
  std::optional<UsageTotals> previous;
  UsageBucketKind bucket_kind = UsageBucketKind::day;
  std::vector<UsageBucket> buckets;
  std::uint32_t days_used = 0;
  std::uint32_t days_in_range = 0;
  float speaking_wpm = 0.0f;
  std::int64_t avg_session_ms = 0;
  std::int64_t longest_session_ms = 0;
  std::int64_t avg_wait_ms = 0;
  std::optional<std::uint8_t> busiest_hour;
  std::vector<UsageLanguage> languages;
  std::uint32_t misdirected = 0;
  std::uint32_t current_streak = 0;
  std::uint32_t longest_streak = 0;
  std::optional<std::int64_t> first_event;
};

// ---- Meetings ----

struct ScribeStateEvent {
  std::string phase = "idle";
  double recording_secs = 0.0;
  bool paused = false;
  std::uint32_t marks = 0;
  std::uint32_t mic_level = 0;
  std::uint32_t loopback_level = 0;
  std::optional<std::string> warning;
  std::optional<std::string> stage;
  std::optional<double> eta_secs;
  std::optional<double> elapsed_secs;
  std::optional<std::string> transcript;
  std::optional<std::string> notes;
  std::optional<std::uint32_t> lines;
  std::optional<std::string> error;
  std::optional<std::string> suggestion;
  std::optional<bool> announced;
  bool consent_card = false;
  bool consent_stopped = false;
  std::optional<std::string> title;
  bool pack_enabled = false;
  std::optional<std::uint32_t> speaker_count;
  std::optional<std::string> speakers;
  std::optional<std::uint32_t> people;
  std::optional<std::string> audio_dir;
  bool speakers_on = false;
  bool speaker_chips = false;
  bool speakers_offer = false;
};

struct ScribeCheckIn {
  std::string reason;
  std::int64_t auto_stop_at_ms = 0;
};

struct InterruptedMeeting {
  std::string id;
  std::optional<std::string> title;
  std::string started_at;
  std::string stopped_at;
  double saved_secs = 0.0;
  std::string reason;
  std::string status;
  std::optional<std::string> transcript;
};

struct ScribeInterruptedEvent {
  std::vector<InterruptedMeeting> meetings;
};

struct ScribeDevice {
  std::string name;
  bool is_default = false;
};

struct ScribeDevices {
  std::vector<ScribeDevice> microphones;
  std::vector<ScribeDevice> outputs;
};

struct MeetingListEntry {
  std::string id;
  std::string title;
  std::int64_t timestamp = 0;
  double duration_min = 0.0;
  std::optional<std::string> audio_dir;
};

struct ScribeSettingsPatch {
  std::optional<bool> enabled;
  std::optional<std::string> language;
  std::optional<settings::ScribePillMode> pill_mode;
  std::optional<std::string> destination;
  std::optional<bool> capture_loopback;
  std::optional<std::string> loopback_device;
  std::optional<bool> clear_loopback_device;
  std::optional<std::string> microphone;
  std::optional<bool> clear_microphone;
  std::optional<std::string> label_me;
  std::optional<std::string> label_them;
  std::optional<std::vector<settings::ScribeSubstitution>> substitutions;
  std::optional<bool> hide_from_capture;
  std::optional<bool> announce_prompt;
  std::optional<bool> suggest_on_meeting;
  std::optional<std::int32_t> audio_keep_days;
  std::optional<std::uint32_t> check_in_minutes;
  std::optional<bool> separate_speakers;
  std::optional<std::string> person_label;
};

struct DestinationPlan {
  std::string old;
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
};

struct MoveReport {
  std::uint32_t moved = 0;
  std::uint32_t left = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> errors;
};

struct MeetingPackView {
  std::string language;
  std::optional<std::string> pack_id;
  bool installed = false;
  bool most_accurate = false;
  std::uint64_t size_mb = 0;
  float accuracy = 0.0f;
  float speed = 0.0f;
  bool same_as_dictation = false;
  std::string dictation_language;
};

struct SpeakerPerson {
  std::uint32_t n = 0;
  std::string default_label;
  std::optional<std::string> name;
  std::string label;
  std::string source;
  double seconds = 0.0;
  std::optional<std::uint32_t> merged_into;
  std::optional<double> sample_t0;
  std::optional<double> sample_t1;
};

struct SpeakerLine {
  double t = 0.0;
  std::string label;
  std::optional<std::uint32_t> person;
  std::string text;
};

struct SpeakersView {
  std::string title;
  std::string started;
  double duration_min = 0.0;
  std::string status;
  std::optional<std::string> error;
  bool resorting = false;
  std::string me_label;
  std::string them_label;
  double me_seconds = 0.0;
  std::optional<double> me_sample_t0;
  std::optional<double> me_sample_t1;
  bool audio_kept = false;
  bool can_resort = false;
  std::optional<std::uint32_t> count_hint;
  std::vector<SpeakerPerson> people;
  std::vector<SpeakerLine> lines;
};

// ---- Read aloud ----

struct ReadStateEvent {
  bool playing = false;
  bool paused = false;
  bool synthesizing = false;
  std::int32_t index = -1;
  std::uint32_t total = 0;
  std::optional<std::string> sentence;
  float speed = 1.0f;
  std::optional<std::string> voice;
  double audio_stop_ms = 0.0;
  std::uint32_t resume_pos_ms = 0;
  std::optional<std::string> error_code;
  std::optional<std::string> error_detail;
  std::uint32_t sentence_ms = 0;
  std::uint32_t position_ms = 0;
};

struct ReadVoiceDownloadProgress {
  std::string name;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  bool finished = false;
  std::optional<std::string> error;
};

enum class ReadVoiceKind : std::uint8_t { natural, standard, system };

struct ReadVoice {
  std::string name;
  double size_mb = 0.0;
  std::string label;
  std::string language;
  ReadVoiceKind kind = ReadVoiceKind::system;
  std::optional<bool> female;
  std::uint32_t number = 0;
};

struct ReadCatalogVoice {
  std::string name;
  std::string language;
  std::optional<bool> female;
  std::uint32_t number = 0;
  double size_mb = 0.0;
  bool installed = false;
};

struct NaturalVoicesStatus {
  bool available = false;
  bool installed = false;
  double download_mb = 0.0;
  std::uint32_t voices = 0;
  bool store_languages = false;
};

// ---- Transcription and models ----

struct StreamTextEvent {
  std::string committed;
  std::string tentative;
};

enum class StreamPhase : std::uint8_t { listening, working };
enum class StreamWorkKind : std::uint8_t { transcribing, polishing, translating, warming };

struct StreamPhaseEvent {
  StreamPhase phase = StreamPhase::working;
  std::optional<StreamWorkKind> kind;
};

struct ModelLoadStatus {
  bool is_loaded = false;
  std::optional<std::string> current_model;
};

struct GpuDeviceOption {
  std::string id;
  std::string name;
  std::uint64_t total_vram_mb = 0;
};

struct AvailableAccelerators {
  std::vector<std::string> transcribe;
  std::vector<std::string> ort;
  std::vector<GpuDeviceOption> gpu_devices;
};

struct LanguagePackChoice {
  std::string pack_id;
  bool installed = false;
  std::uint64_t size_mb = 0;
};

// ---- Devices, storage and keyboard ----

struct AudioDevice {
  std::string index;
  std::string name;
  bool is_default = false;
};

enum class PermissionAccess : std::uint8_t { allowed, denied, unknown };

struct WindowsMicrophonePermissionStatus {
  bool supported = false;
  PermissionAccess overall_access = PermissionAccess::unknown;
  PermissionAccess device_access = PermissionAccess::unknown;
  PermissionAccess app_access = PermissionAccess::unknown;
  PermissionAccess desktop_app_access = PermissionAccess::unknown;
};

struct CustomSounds {
  bool start = false;
  bool stop = false;
};

enum class StorageCategory : std::uint8_t { packs, voices, recordings, meetings, history, words, logs, cache };

struct CategorySize {
  StorageCategory category = StorageCategory::packs;
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
};

struct StorageReport {
  std::uint64_t total_bytes = 0;
  std::vector<CategorySize> categories;
  std::uint64_t history_entries = 0;
  std::uint64_t custom_words = 0;
  std::uint64_t learned_fixes = 0;
  std::optional<std::string> keep_path;
  std::optional<std::string> keep_write_failure;
  std::int64_t measured_at = 0;
  std::uint64_t measure_ms = 0;
};

enum class ResourcesFolder : std::uint8_t { keep, meetings };

struct LiveUsage {
  std::uint32_t processes = 0;
  std::uint32_t logical_cores = 0;
  std::optional<double> cpu_percent;
  std::optional<double> cpu_cores;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<double> gpu_percent;
  std::optional<std::uint64_t> gpu_memory_bytes;
};

struct SecureInputStatus {
  bool enabled = false;
  bool sustained = false;
  std::optional<std::int32_t> culprit_pid;
  std::optional<std::string> culprit_name;
  bool fallback_active = false;
  std::vector<std::string> covered_bindings;
  std::vector<std::string> degraded_bindings;
  std::vector<std::string> uncovered_bindings;
  bool recorder_blocked = false;
};

struct KeyboardDiagnosticReport {
  bool secure_input_enabled = false;
  std::optional<std::int32_t> culprit_pid;
  std::optional<std::string> culprit_name;
  std::uint32_t key_down = 0;
  std::uint32_t key_up = 0;
  std::uint32_t flags_changed = 0;
  std::uint32_t mouse = 0;
  std::uint32_t duration_ms = 0;
};

struct BindingResponse {
  bool success = false;
  std::optional<settings::ShortcutBinding> binding;
  std::optional<std::string> error;
};

struct ImplementationChangeResult {
  bool success = false;
  std::vector<std::string> reset_bindings;
};

// ---- Translator, updates, fix box, learned fixes ----

struct TranslatorProgress {
  std::string stage;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double percentage = 0.0;
};

struct TranslatorModelOption {
  std::string id;
  std::string label;
  std::string note;
  std::uint64_t size_bytes = 0;
};

struct TranslatorStatus {
  bool supported = false;
  bool installed = false;
  bool installing = false;
  bool running = false;
  std::optional<std::string> stage;
  double percentage = 0.0;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::string engine;
  std::string model;
  std::string model_id;
  std::string auto_model_id;
  std::vector<TranslatorModelOption> models;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
};

struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  bool finished = false;
};

struct UpdateInfo {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
};

enum class FixMode : std::uint8_t { selection, last, nothing };

struct FixBoxShow {
  FixMode mode = FixMode::nothing;
  std::string text;
};

enum class FixSource : std::uint8_t { fix_key, edit, manual };

struct LearnedFix {
  std::string heard;
  std::string meant;
  FixSource source = FixSource::manual;
  std::int64_t learned_at = 0;
  bool auto_ = false;
};

}  // namespace bf::commands::types
