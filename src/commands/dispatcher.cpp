#include "commands/dispatcher.hpp"

#include "commands/events.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "types/descriptors.hpp"

namespace bf::commands {

std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = !out.empty();
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

std::string not_available_message(const CommandSpec& spec) {
  return fmt::format("Not available in this build: {} ({})", spec.feature, spec.name);
}

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

// ---- Types and signatures ----

const types::TypeRegistry& type_registry() {
  static const types::TypeRegistry reg = [] {
    types::TypeRegistry r;
    types::register_all_types(r);
    return r;
  }();
  return reg;
}

namespace {

std::vector<CommandSignature> build_signatures() {
  const auto& reg = type_registry();
  std::vector<CommandSignature> out;
  for (const auto& spec : command_table()) {
    CommandSignature sig;
    sig.spec = &spec;
    std::string_view rest = spec.args;
    while (!rest.empty()) {
      auto comma = rest.find(", ");
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
      auto colon = item.find(':');
      std::string_view name = item.substr(0, colon);
      ArgSignature a;
      a.optional = name.ends_with('?');
      if (a.optional) name.remove_suffix(1);
      a.name = std::string(name);
      a.key = camel_case(name);
      auto shape = types::parse_shape(item.substr(colon + 1), reg);
      if (!shape) {
        log::error(kLogTarget, "command {}: {}", spec.name, shape.error().full());
        std::abort();  // the table is fixed when the program is built
      }
      a.shape = a.optional && shape->kind != types::Shape::Kind::Nullable ? types::Shape::nullable(*shape) : *shape;
      sig.args.push_back(std::move(a));
    }
    auto result = types::parse_shape(spec.result, reg);
    if (!result) {
      log::error(kLogTarget, "command {}: {}", spec.name, result.error().full());
      std::abort();
    }
    sig.result = std::move(*result);
    out.push_back(std::move(sig));
  }
  return out;
}

}  // namespace

const std::vector<CommandSignature>& command_signatures() {
  static const std::vector<CommandSignature> sigs = build_signatures();
  return sigs;
}

const CommandSignature& signature_of(const CommandSpec& spec) {
  return command_signatures()[static_cast<std::size_t>(&spec - command_table().data())];
}

std::span<const TypedEvent> typed_events() {
  static const std::vector<TypedEvent> events = [] {
    std::vector<TypedEvent> out;
    for (const auto& e : event_table())
      if (e.typed) out.push_back({e.name, e.payload});
    return out;
  }();
  return events;
}

// ---- Arguments ----

bool Args::has(std::string_view key) const {
  auto it = values_.find(std::string(key));
  return it != values_.end() && !it->is_null();
}

std::string Call::missing_part_message(std::string_view arg_name) const {
  return fmt::format("command {} needs the managed state `{}`, which the core has not registered", spec_.name,
                     arg_name);
}

std::expected<Args, std::string> decode_args(const CommandSignature& sig,
                                             const std::variant<ojson, BytesPayload>& payload) {
  const std::string_view name = sig.spec->name;
  ojson out = ojson::object();
  const ojson* obj = std::get_if<ojson>(&payload);
  for (const auto& a : sig.args) {
    if (!obj) {
      return std::unexpected(invalid_args_message(
          a.key, name,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", name, a.key)));
    }
    const ojson* value = nullptr;
    if (obj->is_object()) {
      auto it = obj->find(a.key);
      if (it != obj->end()) value = &*it;
    }
    if (!value || (a.optional && value->is_null())) {
      if (a.optional) continue;
      return std::unexpected(
          invalid_args_message(a.key, name, fmt::format("command {} missing required key {}", name, a.key)));
    }
    if (auto c = types::check_value(*value, a.shape, type_registry()); !c)
      return std::unexpected(invalid_args_message(a.key, name, c.error().full()));
    out[a.key] = *value;
  }
  return Args(std::move(out));
}

// ---- Arms ----

Result<void> Arms::add(std::string_view name, Arm arm) {
  if (!find_command(name)) return fail(fmt::format("no command named {}", name));
  for (auto& [n, a] : arms_)
    if (n == name) {
      a = std::move(arm);
      return {};
    }
  arms_.emplace_back(std::string(name), std::move(arm));
  return {};
}

const Arm* Arms::find(std::string_view name) const {
  for (const auto& [n, a] : arms_)
    if (n == name) return &a;
  return nullptr;
}

Arms all_arms() {
  Arms arms;
  add_dispatcher_arms(arms);
  add_app_arms(arms);
  add_model_arms(arms);
  add_read_voice_file_arms(arms);
  add_audio_arms(arms);
  add_history_arms(arms);
  add_settings_arms(arms);
  add_accelerator_arms(arms);
  add_dictation_setting_arms(arms);
  add_language_setting_arms(arms);
  add_post_process_setting_arms(arms);
  add_secure_input_arms(arms);
  add_shortcut_arms(arms);
  add_vocab_arms(arms);
  add_meeting_arms(arms);
  add_meeting_setting_arms(arms);
  add_meeting_file_arms(arms);
  add_update_arms(arms);
  add_meeting_recovery_arms(arms);
  add_meeting_speaker_arms(arms);
  add_read_arms(arms);
  add_read_setting_arms(arms);
  return arms;
}

// ---- The runtime: one command thread, and a task pool that grows while every task is busy ----

struct Dispatcher::Runtime {
  std::mutex mu;
  std::condition_variable sync_cv, task_cv, idle_cv;
  std::deque<std::function<void()>> sync_queue, task_queue;
  bool stopping = false;
  std::size_t idle_workers = 0;
  std::size_t busy = 0;
  std::size_t keep_idle = 2;
  std::thread command_thread;
  std::thread::id command_thread_id;
  std::vector<std::thread> workers;

  void command_loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock l(mu);
        sync_cv.wait(l, [&] { return stopping || !sync_queue.empty(); });
        if (sync_queue.empty()) return;
        job = std::move(sync_queue.front());
        sync_queue.pop_front();
        ++busy;
      }
      job();
      std::lock_guard g(mu);
      --busy;
      idle_cv.notify_all();
    }
  }

  void worker_loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock l(mu);
        ++idle_workers;
        task_cv.wait(l, [&] { return stopping || !task_queue.empty(); });
        --idle_workers;
        if (task_queue.empty()) return;
        job = std::move(task_queue.front());
        task_queue.pop_front();
        ++busy;
      }
      job();
      std::lock_guard g(mu);
      --busy;
      idle_cv.notify_all();
    }
  }

  void post_sync(std::function<void()> job) {
    std::lock_guard g(mu);
    sync_queue.push_back(std::move(job));
    sync_cv.notify_one();
  }

  void post_task(std::function<void()> job) {
    std::lock_guard g(mu);
    task_queue.push_back(std::move(job));
    if (idle_workers < task_queue.size())
      workers.push_back(spawn_named("bf-cmd-task", [this] { worker_loop(); }));
    task_cv.notify_one();
  }
};

Dispatcher::Dispatcher(CommandParts parts, Arms arms, DispatcherOptions options)
    : parts_(std::make_shared<const CommandParts>(std::move(parts))), arms_(std::move(arms)), rt_(std::make_unique<Runtime>()) {
  (void)command_signatures();  // built before the first call, on this thread
  rt_->keep_idle = options.idle_workers;
  std::promise<std::thread::id> id;
  auto got = id.get_future();
  rt_->command_thread = spawn_named("bf-commands", [this, &id] {
    id.set_value(std::this_thread::get_id());
    rt_->command_loop();
  });
  rt_->command_thread_id = got.get();
  std::lock_guard g(rt_->mu);
  for (std::size_t i = 0; i < options.idle_workers; ++i)
    rt_->workers.push_back(spawn_named("bf-cmd-task", [this] { rt_->worker_loop(); }));
}

Dispatcher::~Dispatcher() { shutdown(); }

void Dispatcher::shutdown() {
  if (!rt_) return;
  {
    std::unique_lock l(rt_->mu);
    rt_->idle_cv.wait(l, [&] { return rt_->busy == 0 && rt_->sync_queue.empty() && rt_->task_queue.empty(); });
    rt_->stopping = true;
    rt_->sync_cv.notify_all();
    rt_->task_cv.notify_all();
  }
  if (rt_->command_thread.joinable()) rt_->command_thread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard g(rt_->mu);
    workers.swap(rt_->workers);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
  rt_.reset();
}

bool Dispatcher::is_command_thread() const { return rt_ && std::this_thread::get_id() == rt_->command_thread_id; }

namespace {

// Arguments whose keys may not repeat: (command, argument key). Every other command keeps
// the last of a repeated key, as the JSON reader does.
constexpr std::pair<std::string_view, std::string_view> kNoRepeatedKeys[] = {{"scribe_update_settings", "patch"}};

// "duplicate field `{}`" for the first key given twice directly inside such an argument.
std::optional<std::string> repeated_key_error(const CommandSpec& spec, const std::vector<std::string>& repeated) {
  for (const auto& [command, arg] : kNoRepeatedKeys) {
    if (spec.name != command) continue;
    const std::string prefix = "/" + std::string(arg) + "/";
    for (const auto& p : repeated) {
      if (!p.starts_with(prefix) || p.find('/', prefix.size()) != std::string::npos) continue;
      std::string key;
      for (std::size_t i = prefix.size(); i < p.size(); ++i) {
        if (p[i] == '~' && i + 1 < p.size()) key += p[++i] == '1' ? '/' : '~';
        else key += p[i];
      }
      return invalid_args_message(arg, spec.name, fmt::format("duplicate field `{}`", key));
    }
  }
  return std::nullopt;
}

}  // namespace

void Dispatcher::run(const CommandSpec& spec, InvokeMessage message) {
  const auto& sig = signature_of(spec);
  if (auto e = repeated_key_error(spec, message.repeated_keys)) {
    message.respond(std::unexpected(std::move(*e)));
    return;
  }
  auto args = decode_args(sig, message.args);
  if (!args) {
    message.respond(std::unexpected(std::move(args.error())));
    return;
  }
  const Arm* arm = arms_.find(spec.name);
  if (!arm) {
    message.respond(std::unexpected(not_available_message(spec)));
    return;
  }
  Call call(spec, std::move(*args), std::move(message.window), parts_);
  Answer answer;
  try {
    answer = (*arm)(call);
  } catch (const std::exception& e) {
    answer = std::unexpected(fmt::format("command {} failed: {}", spec.name, e.what()));
  }
  message.respond(std::move(answer));
}

bool Dispatcher::invoke(InvokeMessage message) {
  const CommandSpec* spec = find_command(message.name);
  if (!spec || !rt_) return false;
  if (!message.respond) message.respond = [](Answer) {};
  auto job = [this, spec, m = std::move(message)]() mutable { run(*spec, std::move(m)); };
  if (spec->kind == ArmKind::Sync) rt_->post_sync(std::move(job));
  else rt_->post_task(std::move(job));
  return true;
}

Answer Dispatcher::call(std::string name, ojson args) {
  auto done = std::make_shared<std::promise<Answer>>();
  auto answer = done->get_future();
  InvokeMessage m;
  m.name = name;
  m.args = std::move(args);
  m.respond = [done](Answer a) { done->set_value(std::move(a)); };
  if (!invoke(std::move(m))) return std::unexpected(fmt::format("Command {} not found", name));
  return answer.get();
}

}  // namespace bf::commands
