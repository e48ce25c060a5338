// The local translation and clean-up engine: `llama-server` run as a child process on a
// loopback port with a translation pack, its warm-up, its requests, the install of packs
// and engine builds, and the status the interface shows.
//
// The server is reachable only by us: every launch gets a fresh random API key, which the
// server gets through its environment (not its command line, which other users can read)
// and which every request sends as "Authorization: Bearer <key>". A process on the port
// that is not our child, that does not accept that key, or that accepts any key, is not our
// engine and is never sent text; one that is not our child is not even sent the key.
//
// One `Translator` per process stands for the application handle and owns the managed
// `TranslatorState`. Calls block; asynchronous callers run them on their blocking pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/events.hpp"
#include "managers/models/model_manager.hpp"
#include "settings/app_settings.hpp"

namespace bf::translator {

namespace fs = std::filesystem;
using Duration = Clock::duration;
using std::chrono::seconds;

inline constexpr std::uint16_t kServerPort = 8794;
inline constexpr std::string_view kEngineLabel = "llama.cpp v0.4.0 (b10809)";
inline constexpr std::string_view kEngineTag = "b10809";
inline constexpr std::string_view kLogTarget = "brook_fen_lib::translator";
inline constexpr std::string_view kLaunchLogTarget = "brook_fen_lib::translator::launch";
inline constexpr std::string_view kWarmupLogTarget = "brook_fen_lib::translator::warmup";
inline constexpr std::string_view kLocalModelName = "brook-fen-translator";
inline constexpr std::string_view kServerExecutable = "llama-server";
// Set in the server's environment; a leftover process is ours only when it carries it.
inline constexpr std::string_view kMarkerVariable = "BROOK_FEN_TRANSLATOR_PACK";

// ---- catalog and manifest ------------------------------------------------------------------

struct TranslatorModel {
  std::string id, label, note, file;
  std::string url_path;  // hub path: "/<repo>/resolve/<revision>/<file>"
  std::string sha256;
  std::vector<std::string> languages;
  std::uint64_t size_bytes = 0;
};
// The two built-in packs, in catalog order.
const std::vector<TranslatorModel>& builtin_models();

struct TranslatorModelOption {
  std::string id, label, note;
  std::uint64_t size_bytes = 0;
};

struct PackManifest {
  std::string engine_tag;
  std::map<std::string, std::string> servers;  // variant -> executable (relative or absolute)
  std::string mode;
  std::string model_id;
  std::string model_file;
  std::string installed_at;
  bool operator==(const PackManifest&) const = default;
};
Result<std::string> manifest_json(const PackManifest& m);
Result<PackManifest> parse_manifest(std::string_view text);
// RFC 3339 in UTC with "+00:00" and the shortest exact fraction.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// One prebuilt engine archive (none where llama-server ships beside the app).
struct EngineBuild {
  std::string variant, file, url, sha256;
  std::uint64_t size_bytes = 0;
  bool zip = false;
};

// ---- status and progress -------------------------------------------------------------------

struct TranslatorStatus {
  bool supported = false, installed = false, installing = false, running = false;
  std::optional<std::string> stage;
  double percentage = 0;
  std::uint64_t downloaded = 0, total = 0;
  std::string engine, model, model_id, auto_model_id;
  std::vector<TranslatorModelOption> models;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> error, error_code;
};
nlohmann::ordered_json to_json(const TranslatorStatus& s);

struct TranslatorProgress {
  std::string stage;
  std::uint64_t downloaded = 0, total = 0;
  double percentage = 0;
};
nlohmann::ordered_json to_json(const TranslatorProgress& p);

// ---- what a caller gets to talk to the engine ----------------------------------------------

struct LocalEngine {
  settings::PostProcessProvider provider;  // "brookfen_local", base_url "http://127.0.0.1:<port>/v1"
  std::string api_key;                     // this launch's key: "Authorization: Bearer <key>"
};

enum class Power { yes, no, unknown };

// ---- configuration -------------------------------------------------------------------------

// The application's data folder and settings as the engine reads them.
class TranslatorSettings {
 public:
  virtual ~TranslatorSettings() = default;
  // The application data folder; an error when it is unknown.
  virtual Result<fs::path> data_dir() = 0;
  virtual settings::AppSettings read_settings() = 0;
  // Read-modify-write of the settings (launch-test's `--to`).
  virtual void update_settings(const std::function<void(settings::AppSettings&)>& change) = 0;
};

// What the launch warm-up reads of the machine.
class MachineProbe {
 public:
  virtual ~MachineProbe() = default;
  // Total physical memory, or nothing when it is unknown.
  virtual std::optional<std::uint64_t> memory_bytes() = 0;
  virtual Power on_battery() = 0;
};

// The Linux sources: /proc/meminfo and /sys/class/power_supply.
std::shared_ptr<MachineProbe> system_machine_probe();

struct TranslatorConfig {
  std::shared_ptr<TranslatorSettings> settings;           // required
  std::shared_ptr<EventSink> events;                      // null: dropped
  std::shared_ptr<Clock> clock;                           // null: the system clock
  // Folder searched for "llama-server"; empty: the folder of the running executable.
  std::optional<fs::path> engine_dir;
  std::uint16_t port = kServerPort;
  std::optional<int> threads;  // the server's thread count; empty: its own default
  std::string hub_base_url = "https://huggingface.co";
  std::optional<std::vector<TranslatorModel>> catalog;    // empty: the built-in packs
  std::vector<EngineBuild> engine_builds;                 // empty on this platform
  std::shared_ptr<MachineProbe> machine;                  // null: the Linux sources
  models::DownloadLimits download_limits;
  Duration launch_delay = seconds(60);
  Duration idle_period = seconds(30);
};

class Translator;

// Hands every event to a listener that can be set and cleared later (the command line's
// progress line), and to an inner sink when there is one.
class ListeningSink final : public EventSink {
 public:
  using Listener = std::function<void(std::string_view, const nlohmann::ordered_json&)>;
  explicit ListeningSink(std::shared_ptr<EventSink> inner = nullptr) : inner_(std::move(inner)) {}
  void set_listener(Listener fn) {
    std::lock_guard g(mu_);
    fn_ = std::move(fn);
  }
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    Listener fn;
    {
      std::lock_guard g(mu_);
      fn = fn_;
    }
    if (fn) fn(name, payload);
    if (inner_) inner_->emit(name, payload);
  }

 private:
  std::shared_ptr<EventSink> inner_;
  std::mutex mu_;
  Listener fn_;
};

// The stable install error codes.
std::string classify_install_error(const Error& e);

// ---- free helpers --------------------------------------------------------------------------

std::string build_translation_prompt(std::string_view language, std::string_view text,
                                     settings::SpeakerGender gender);
std::string language_name(std::string_view tag);
bool translation_needed(std::string_view spoken, std::string_view output_setting, bool translate_to_english);
std::optional<std::string> launch_skip_reason(std::optional<std::uint64_t> memory, bool on_battery);
settings::PostProcessProvider local_provider(std::uint16_t port = kServerPort);
// Total physical memory (from /proc/meminfo), or nothing.
std::optional<std::uint64_t> system_memory_bytes();
// From /sys/class/power_supply: yes when a battery discharges and no mains is online.
Power on_battery_power(const fs::path& power_supply = "/sys/class/power_supply");
// "1.5s", "240s", "250ms".
std::string format_duration(Duration d);

// The raw health exchange: "GET <path>" with an optional bearer key; true for an HTTP/1.x
// 200 in the first 256 bytes. `status_out` receives the status code when one was read.
bool http_probe(std::uint16_t port, std::string_view path, std::string_view api_key, int* status_out = nullptr);

class Translator : public std::enable_shared_from_this<Translator> {
 public:
  // Throws std::invalid_argument without the settings: the engine cannot run without them.
  static std::shared_ptr<Translator> create(TranslatorConfig config);
  ~Translator();
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // -- server process
  Result<fs::path> pack_dir() const;
  std::optional<PackManifest> installed_pack(const fs::path& pack_dir) const;
  bool is_installed() const;
  std::optional<fs::path> find_llama_server() const;
  // Our engine answers: the recorded child alone listens on the port, /health is 200 and the
  // server accepts this launch's key and refuses a wrong one. False without a child.
  bool health_check();
  // Something answers GET /health with 200 (ours or not).
  bool port_answers() const;
  Result<void> start_server(const fs::path& engine, const fs::path& model, bool cpu_only, Duration budget,
                            bool background);
  bool child_alive();
  void set_priority(int pid, bool background);
  TranslatorStatus status();
  void emit_status();
  void stop_leftover_server(const fs::path& pack_dir);
  Result<std::string> verify_engine(const fs::path& pack_dir, const PackManifest& manifest);
  std::optional<std::string> server_priority_text();
  void stop_server();
  // At the application's exit: stops the server and the idle watcher (waiting out a pass under
  // way) and refuses every later start, so that a warm-up still under way (it holds this
  // translator) cannot leave a server behind.
  void shut_down();
  // Pid of the recorded child, 0 when none.
  int child_pid();

  // -- requests and warm-up
  Result<LocalEngine> ensure_running(Duration budget, std::string_view reason);
  void prewarm(std::string_view reason);
  bool is_warm();
  bool wait_for_warmups(Duration timeout);
  std::optional<Duration> first_request_time();
  void wait_ready();
  Result<std::string> chat(std::string_view prompt, Duration budget, std::uint32_t max_tokens);
  Result<std::string> translate(Duration budget, std::string_view text, std::string_view language);
  Result<std::string> translate_with_timeout(std::string_view text, std::string_view language);
  void launch_prewarm();
  void spawn_launch_prewarm();

  // -- packs
  const std::vector<TranslatorModel>& catalog() const;
  const TranslatorModel& selected_pack() const;
  const TranslatorModel& auto_pack() const;
  Result<void> install_pack();
  Result<void> remove_pack();
  void remove_pack_files(const fs::path& pack_dir, const std::optional<std::string>& keep);
  void emit_progress(std::string_view stage, std::uint64_t downloaded, std::uint64_t total, double percentage);
  // Fires the running install's cancel handle; false when none runs.
  bool cancel_install();

  const TranslatorConfig& config() const { return cfg_; }
  Clock& clock() const { return *cfg_.clock; }

  struct Impl;

 private:
  explicit Translator(TranslatorConfig config);
  bool idle_pass();
  // Tells the idle watcher to end and waits for it, unless this is its own thread.
  void stop_watcher(std::thread watcher);
  Result<void> download_file(const models::CancelToken& cancel, std::string_view stage, const std::string& url,
                             const fs::path& dest, const std::string& sha256, std::uint64_t size);
  bool reuse_verified(const fs::path& path, const std::string& sha256, std::uint64_t size);
  Result<std::string> install_engine_build(const models::CancelToken& cancel, const fs::path& dir,
                                           const EngineBuild& build);
  void warmup_run(std::string reason, bool counted);
  TranslatorConfig cfg_;
  std::unique_ptr<Impl> impl_;
  friend struct Impl;
};

// Engine build archives.
Result<void> extract_archive(const fs::path& archive, const fs::path& dest, bool zip);
std::vector<fs::path> list_files(const fs::path& dir);
// The path as text, invalid UTF-8 replaced.
std::string lossy_path(const fs::path& p);

}  // namespace bf::translator
