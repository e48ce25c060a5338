// The command dispatcher: every named command a page invokes reaches the core here. The
// dispatcher recognises the name (no allocation before a match), decodes the camelCase
// arguments by the command's signature, and runs the command's arm: a synchronous arm on the
// one command thread (never the UI thread, in arrival order), an asynchronous arm as a task on
// the task pool. Every call is answered exactly once. An unknown name is not answered: the
// shell answers "Command {} not found".
//
// The arms live in one file per feature (app_commands.cpp, model_commands.cpp, ...); a
// command whose feature is not built answers that the feature is not available in this build.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "commands/command_parts.hpp"
#include "types/describe.hpp"

namespace bf::commands {

using ojson = nlohmann::ordered_json;

inline constexpr std::string_view kLogTarget = "brook_fen_lib::commands";

enum class ArmKind : std::uint8_t { Sync, Async };

// One row of the command table. `args` lists the declared (snake_case) argument names with
// their shapes, "name: shape" separated by ", "; "name?: shape" may be absent or null.
// `result` is the answer's shape. `feature` names what the command belongs to, for the
// not-available answer.
struct CommandSpec {
  std::string_view name;
  ArmKind kind;
  std::string_view feature;
  std::string_view args;
  std::string_view result;
};

// Every command, in table order.
std::span<const CommandSpec> command_table();
// Exact, case-sensitive lookup; nullptr for an unknown name. Allocates nothing.
const CommandSpec* find_command(std::string_view name);
// "device_name" -> "deviceName".
std::string camel_case(std::string_view snake);

struct ArgSignature {
  std::string name;   // declared, snake_case
  std::string key;    // camelCase key of the arguments object
  types::Shape shape;
  bool optional = false;
};
struct CommandSignature {
  const CommandSpec* spec = nullptr;
  std::vector<ArgSignature> args;
  types::Shape result;
};

// The registry of described types and the signature of every command, built once.
const types::TypeRegistry& type_registry();
const std::vector<CommandSignature>& command_signatures();
const CommandSignature& signature_of(const CommandSpec& spec);

// The typed events: event name and payload type name, in registration order.
struct TypedEvent {
  std::string_view name;
  std::string_view payload;
};
std::span<const TypedEvent> typed_events();

// An answer: the JSON result, or the failure text.
using Answer = std::expected<ojson, std::string>;
using Responder = std::function<void(Answer)>;

// Raw bytes sent in place of a JSON arguments object.
struct BytesPayload {
  std::vector<std::uint8_t> bytes;
};

struct InvokeMessage {
  std::string name;
  std::variant<ojson, BytesPayload> args = ojson::object();
  std::string window = "main";  // the calling window's label
  Responder respond;
  // JSON pointers into `args` of keys the caller's text gave twice (the parsed `args` kept
  // the last); only a command that refuses repeated keys looks at them.
  std::vector<std::string> repeated_keys;
};

// The decoded arguments of one call, keyed by their camelCase keys.
class Args {
 public:
  explicit Args(ojson values) : values_(std::move(values)) {}
  // Present and not null.
  bool has(std::string_view key) const;
  // A decoded argument as T; its signature has already checked it.
  template <class T>
  T get(std::string_view key) const {
    auto it = values_.find(std::string(key));
    auto v = types::decode<T>(it == values_.end() ? ojson(nullptr) : *it);
    return v ? std::move(*v) : T{};
  }
  const ojson& json() const { return values_; }

 private:
  ojson values_;
};

// What an arm is given.
class Call {
 public:
  Call(const CommandSpec& spec, Args args, std::string window, std::shared_ptr<const CommandParts> parts)
      : spec_(spec), args_(std::move(args)), window_(std::move(window)), parts_(std::move(parts)) {}
  const std::string_view name() const { return spec_.name; }
  const Args& args() const { return args_; }
  const std::string& window() const { return window_; }
  const CommandParts& parts() const { return *parts_; }
  // A part the command requires; the failure names the argument and the command.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> need(const std::shared_ptr<T>& part, std::string_view arg_name) const {
    if (part) return part;
    return std::unexpected(missing_part_message(arg_name));
  }
  std::string missing_part_message(std::string_view arg_name) const;

 private:
  const CommandSpec& spec_;
  Args args_;
  std::string window_;
  std::shared_ptr<const CommandParts> parts_;
};

using Arm = std::function<Answer(Call&)>;

// The arms of the built features, by command name.
class Arms {
 public:
  // A name outside the command table is a programming error and is refused.
  Result<void> add(std::string_view name, Arm arm);
  const Arm* find(std::string_view name) const;
  std::size_t size() const { return arms_.size(); }

 private:
  std::vector<std::pair<std::string, Arm>> arms_;
};

// Each feature file adds its arms (one file per feature).
void add_dispatcher_arms(Arms& arms);   // is_laptop, open_log_dir, open_recordings_folder, cancel_download
void add_app_arms(Arms& arms);          // application and diagnostic commands
void add_model_arms(Arms& arms);
void add_read_voice_file_arms(Arms& arms);  // natural voice status, download and removal
void add_audio_arms(Arms& arms);
void add_history_arms(Arms& arms);      // history and usage
void add_settings_arms(Arms& arms);     // text delivery and appearance settings
void add_accelerator_arms(Arms& arms);  // compute accelerators, the GPU device, the detector
void add_dictation_setting_arms(Arms& arms);      // dictation, recording and shortcut settings
void add_language_setting_arms(Arms& arms);       // languages, translator, clean-up switches
void add_post_process_setting_arms(Arms& arms);   // providers, keys, models and prompts
void add_secure_input_arms(Arms& arms);           // get_secure_input_status
void add_shortcut_arms(Arms& arms);     // bindings, keyboard implementation, recording, diagnostic, keyboard start-up
void add_vocab_arms(Arms& arms);        // custom words, learned fixes, the fix box, the model list
void add_meeting_arms(Arms& arms);      // the meeting recorder, its reminder card, check-ins and pill
void add_meeting_setting_arms(Arms& arms);  // the meeting settings patch and language pack
void add_meeting_file_arms(Arms& arms);     // the meeting list, the transcript folder, deleting
void add_update_arms(Arms& arms);       // updates_check, updates_install
void add_meeting_recovery_arms(Arms& arms); // the interrupted meetings
void add_meeting_speaker_arms(Arms& arms);  // the Speakers window and its edits
void add_read_arms(Arms& arms);             // read aloud: status, speaking, controls, voices, player, region
void add_read_setting_arms(Arms& arms);     // the read-aloud settings
// Every arm of the built features.
Arms all_arms();

// "Meetings are not available in this build (scribe_start)".
std::string not_available_message(const CommandSpec& spec);
// "invalid args `{}` for command `{}`: {}".
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view inner);

// Decodes a call's arguments by its signature; the failure text of the first bad argument.
std::expected<Args, std::string> decode_args(const CommandSignature& sig, const std::variant<ojson, BytesPayload>& args);

struct DispatcherOptions {
  // Tasks kept waiting for work between calls; more are started while all are busy.
  std::size_t idle_workers = 2;
};

class Dispatcher {
 public:
  Dispatcher(CommandParts parts, Arms arms, DispatcherOptions options = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The shell's invoke handler. True: the name is a command and its call will be answered.
  // False: unknown; the message is dropped unanswered.
  bool invoke(InvokeMessage message);
  // Runs one call to its end on the calling thread and gives the answer (tools and tests).
  Answer call(std::string name, ojson args);
  // Waits for the calls under way and stops the command thread and the task pool.
  void shutdown();

  const CommandParts& parts() const { return *parts_; }
  bool is_command_thread() const;

 private:
  struct Runtime;
  void run(const CommandSpec& spec, InvokeMessage message);
  std::shared_ptr<const CommandParts> parts_;
  Arms arms_;
  std::unique_ptr<Runtime> rt_;
};

}  // namespace bf::commands
