#include "tools/page_bridge/page_bridge.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/assets/web_assets.hpp"
#include "app/commands_wiring.hpp"
#include "app/core/windowed.hpp"
#include "app/headless_runs/headless_runs.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "engine/native/families/families.hpp"
#include "history/history_manager.hpp"
#include "managers/models/catalog.hpp"
#include "platform/audio/virtual_host.hpp"
#include "platform/shell/login_item.hpp"
#include "tools/page_bridge/bridge_shell.hpp"
#include "updates/updates.hpp"

namespace bf::page_bridge {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = "brook_fen_lib::page_bridge";

// The page's window.__BF__, with the same surface as the shell's own bridge script.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__BF__) return;
  const token = __TOKEN__;
  const listeners = new Map();
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  let after = -1;
  async function poll() {
    for (;;) {
      let j;
      try {
        const r = await fetch("/__bf__/events?after=" + after, { headers: { "X-BF-Token": token } });
        if (!r.ok) { await pause(250); continue; }
        j = await r.json();
      } catch (_) { await pause(250); continue; }
      after = j.next;
      for (const e of j.events) {
        for (const cb of listeners.get(e.name) ?? []) {
          try { cb(e.payload); } catch (err) { console.error(err); }
        }
      }
    }
  }
  Object.defineProperty(window, "__BF__", { value: Object.freeze({
    invoke(name, args) {
      return fetch("/__bf__/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-BF-Token": token },
        body: JSON.stringify({ name: String(name), args: args ?? {} }),
      }).then((r) => r.json()).then((j) => (j.ok ? j.value : Promise.reject(j.error)));
    },
    listen(name, cb) {
      const set = listeners.get(name) ?? new Set();
      set.add(cb);
      listeners.set(name, set);
      return () => set.delete(cb);
    },
  }) });
  poll();
})();
)JS";

std::string random_token() {
  std::ifstream in("/dev/urandom", std::ios::binary);
  unsigned char b[16] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

std::string cookie_value(const std::string& header, std::string_view name) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    auto end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    auto item = header.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 && item[name.size()] == '=')
      return item.substr(name.size() + 1);
    pos = end + 1;
  }
  return {};
}

// The events for pages, numbered, for the long polls.
// The bridge takes no process signals: a page's run has no SIGUSR1/SIGUSR2 to answer.
class NoSignals final : public app::Runner {
 public:
  Result<void> register_signals() override { return {}; }
};

class EventLog {
 public:
  void push(std::string_view name, const ojson& payload) {
    {
      std::lock_guard g(mu_);
      events_.push_back({next_++, std::string(name), payload});
      if (events_.size() > 20000) events_.pop_front();
    }
    cv_.notify_all();
  }
  // Events numbered above `after`, waiting up to `wait` for one.
  ojson since(std::int64_t after, std::chrono::milliseconds wait) {
    std::unique_lock l(mu_);
    if (after < 0) return ojson{{"next", next_ - 1}, {"events", ojson::array()}};
    cv_.wait_for(l, wait, [&] { return stopping_ || next_ - 1 > after; });
    ojson list = ojson::array();
    std::int64_t last = after;
    for (const auto& e : events_) {
      if (e.seq <= after) continue;
      list.push_back(ojson{{"name", e.name}, {"payload", e.payload}});
      last = e.seq;
      if (list.size() >= 500) break;
    }
    if (list.empty()) last = std::max(after, next_ - 1);
    return ojson{{"next", last}, {"events", std::move(list)}};
  }
  void stop() {
    {
      std::lock_guard g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct Event {
    std::int64_t seq;
    std::string name;
    ojson payload;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  std::int64_t next_ = 1;
  bool stopping_ = false;
};

// Keeps the virtual speaker rendering, as a sound card would, so sounds that are waited for end.
class SpeakerPump {
 public:
  explicit SpeakerPump(std::shared_ptr<pa::VirtualOutputDevice> dev) : dev_(std::move(dev)) {
    thread_ = spawn_named("bf-bridge-spk", [this] {
      while (!stop_.load()) {
        dev_->pump(480);
        dev_->clear_recorded();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~SpeakerPump() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<pa::VirtualOutputDevice> dev_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string inject_bridge(std::string html) {
  const std::string tag = "<script src=\"/__bf__/bridge.js\"></script>";
  auto head = html.find("<head>");
  if (head == std::string::npos) return tag + html;
  html.insert(head + 6, tag);
  return html;
}

}  // namespace

struct Server::Impl {
  Options options;
  std::string token;
  int port = 0;
  EventLog events;
  std::shared_ptr<pa::VirtualAudioHost> host = std::make_shared<pa::VirtualAudioHost>();
  std::shared_ptr<pa::VirtualInputDevice> mic;
  std::unique_ptr<SpeakerPump> pump;
  std::shared_ptr<BridgeShell> shell;
  std::shared_ptr<app::CoreState> core;
  std::thread main_thread;
  httplib::Server http;
  std::thread http_thread;
  std::mutex dictate_mu;
  bool stopped = false;

  bool authorised(const httplib::Request& req) const {
    const std::string host_ok = "127.0.0.1:" + std::to_string(port);
    if (req.get_header_value("Host") != host_ok) return false;
    if (same_token(req.get_header_value("X-BF-Token"), token)) return true;
    if (req.has_param("token") && same_token(req.get_param_value("token"), token)) return true;
    return same_token(cookie_value(req.get_header_value("Cookie"), "bf_token"), token);
  }

  ojson invoke(const std::string& name, const nlohmann::json& args) {
    auto handler = shell->invoke_handler();
    if (!handler) return ojson{{"ok", false}, {"error", "no command handler"}};
    auto done = std::make_shared<std::promise<std::expected<ojson, std::string>>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto fut = done->get_future();
    handler({"main", name, args, {}}, [done, answered](std::expected<ojson, std::string> r) {
      if (answered->exchange(true)) return;
      done->set_value(std::move(r));
    });
    if (fut.wait_for(std::chrono::minutes(2)) != std::future_status::ready)
      return ojson{{"ok", false}, {"error", "the command " + name + " gave no answer"}};
    auto r = fut.get();
    if (r) return ojson{{"ok", true}, {"value", std::move(*r)}};
    return ojson{{"ok", false}, {"error", r.error()}};
  }

  // A dictation of a WAV on the virtual microphone through the dictation flow itself: a press
  // of the dictation shortcut starts it, the file is spoken, a second press ends it, and the
  // flow transcribes, delivers and saves it. Answers the history entry it made.
  ojson dictate(const fs::path& wav) {
    std::lock_guard g(dictate_mu);
    const auto press = app::coordinator_input(*core);
    if (!core->dictation || !core->recording || !core->history) return ojson{{"error", "the dictation flow is not set up"}};
    auto latest = [this]() -> std::int64_t {
      auto e = core->history->get_latest_entry();
      return e && *e ? (*e)->id : 0;
    };
    auto wait_for = [](const std::function<bool()>& done) {
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    const std::int64_t before = latest();
    press("transcribe", "");
    if (!wait_for([this] { return core->recording->is_recording(); }))
      return ojson{{"error", "the shortcut press did not start a recording"}};
    if (auto r = mic->feed_wav(wav); !r) {
      press("transcribe", "");
      return ojson{{"error", r.error().full()}};
    }
    mic->wait_drained();
    press("transcribe", "");
    if (!wait_for([&] { return latest() > before; })) return ojson{{"error", "the dictation saved no history entry"}};
    auto e = core->history->get_latest_entry();
    if (!e || !*e) return ojson{{"error", "the new history entry cannot be read"}};
    return ojson{{"id", (*e)->id}, {"text", (*e)->transcription_text}, {"file", (*e)->file_name}};
  }

  ojson add_history(const std::string& text) {
    auto e = core->history->save_transcription("", text, false, std::nullopt, std::nullopt);
    if (!e) return ojson{{"error", e.error().full()}};
    return ojson{{"id", e->id}};
  }

  void routes() {
    http.new_task_queue = [] { return new httplib::ThreadPool(16); };
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (authorised(req)) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    auto json_body = [](const httplib::Request& req) {
      auto j = nlohmann::json::parse(req.body, nullptr, false);
      return j.is_object() ? j : nlohmann::json::object();
    };
    auto reply = [](httplib::Response& res, const ojson& j) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(j.dump(-1, ' ', false, ojson::error_handler_t::replace), "application/json");
    };
    http.Get("/__bf__/bridge.js", [this](const httplib::Request&, httplib::Response& res) {
      std::string js = kBridgeScript;
      js.replace(js.find("__TOKEN__"), 9, nlohmann::json(token).dump());
      res.set_header("Cache-Control", "no-store");
      res.set_content(js, "text/javascript");
    });
    http.Post("/__bf__/invoke", [this, json_body, reply](const httplib::Request& req, httplib::Response& res) {
      auto j = json_body(req);
      if (!j.contains("name") || !j["name"].is_string()) {
        res.status = 400;
        return;
      }
      reply(res, invoke(j["name"].get<std::string>(), j.contains("args") ? j["args"] : nlohmann::json::object()));
    });
    http.Get("/__bf__/events", [this, reply](const httplib::Request& req, httplib::Response& res) {
      std::int64_t after = -1;
      if (req.has_param("after")) {
        try {
          after = std::stoll(req.get_param_value("after"));
        } catch (...) {
          res.status = 400;
          return;
        }
      }
      reply(res, events.since(after, std::chrono::seconds(20)));
    });
    http.Post("/__bf__/test/dictate", [this, json_body, reply](const httplib::Request& req, httplib::Response& res) {
      auto j = json_body(req);
      reply(res, dictate(j.value("wav", std::string())));
    });
    http.Post("/__bf__/test/history", [this, json_body, reply](const httplib::Request& req, httplib::Response& res) {
      auto j = json_body(req);
      reply(res, add_history(j.value("text", std::string())));
    });
    http.Post("/__bf__/test/emit", [this, json_body, reply](const httplib::Request& req, httplib::Response& res) {
      auto j = json_body(req);
      shell->emit(j.value("name", std::string()), ojson::parse(j.contains("payload") ? j["payload"].dump() : "null"));
      reply(res, ojson{{"ok", true}});
    });
    http.Post("/__bf__/test/dialog", [this, json_body, reply](const httplib::Request& req, httplib::Response& res) {
      auto j = json_body(req);
      std::vector<std::optional<std::string>> answers;
      if (j.contains("answers") && j["answers"].is_array())
        for (const auto& a : j["answers"]) answers.push_back(a.is_string() ? std::optional(a.get<std::string>()) : std::nullopt);
      shell->inner().answer_dialogs(std::move(answers));
      reply(res, ojson{{"ok", true}});
    });
    // What the shell was asked to open, and which windows it shows.
    http.Get("/__bf__/test/shell", [this, reply](const httplib::Request&, httplib::Response& res) {
      ojson windows = ojson::array();
      for (const auto& l : shell->window_labels()) {
        auto v = shell->is_visible(l);
        windows.push_back({{"label", l}, {"visible", v && *v}});
      }
      reply(res, ojson{{"opened", shell->inner().opened()}, {"windows", std::move(windows)}});
    });
    http.Post("/__bf__/test/hook", [this, reply](const httplib::Request& req, httplib::Response& res) {
      auto j = ojson::parse(req.body, nullptr, false);
      if (!options.test_hook || j.is_discarded()) {
        res.status = 404;
        return;
      }
      reply(res, options.test_hook(j));
    });
    // The recordings folder's own files only, as the app's web view has them.
    http.Get(R"(/recordings/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::optional<std::filesystem::path> file;
      if (authorised(req) && core && core->history) file = core->history->playable_recording(req.path);
      std::ifstream in;
      if (file) in.open(*file, std::ios::binary);
      if (!file || !in.is_open()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      res.set_header("Cache-Control", "no-store");
      res.set_content(std::move(body), std::string(bf::history::recording_mime_type(*file)));
    });
    http.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto asset = app::find_web_asset(req.path);
      if (!asset) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      if (req.has_param("token"))
        res.set_header("Set-Cookie", "bf_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      std::string body(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
      std::string mime(app::mime_type_for(asset->path));
      if (mime.starts_with("text/html")) body = inject_bridge(std::move(body));
      res.set_header("Cache-Control", "no-store");
      res.set_content(body, mime);
    });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::string Server::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }
const std::string& Server::token() const { return impl_->token; }

Result<std::unique_ptr<Server>> Server::start(const Options& o) {
  auto impl = std::make_unique<Impl>();
  Impl* me = impl.get();
  me->options = o;
  me->token = o.token.empty() ? random_token() : o.token;
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);

  std::error_code ec;
  fs::create_directories(o.data_dir, ec);
  me->mic = me->host->add_input("Virtual Microphone", {1, 16000, std::nullopt, pa::SampleFormat::F32});
  me->mic->idle = pa::IdleMode::nothing;
  me->host->set_default_input(me->host->id_of(*me->mic));
  auto speaker = me->host->add_output("Virtual Speakers", {2, 48000, std::nullopt, pa::SampleFormat::F32});
  me->host->set_default_output(me->host->id_of(*speaker));
  me->pump = std::make_unique<SpeakerPump>(speaker);

  me->shell = std::make_shared<BridgeShell>(std::make_shared<platform::shell::VirtualShell>(),
                                            [me](std::string_view, std::string_view name, const ojson& payload) {
                                              me->events.push(name, payload);
                                            });
  auto core = std::make_shared<app::CoreState>();
  me->core = core;
  core->shell = me->shell;
  core->events->set_shell(me->shell);
  core->clock = Clock::system();
  core->store = std::make_shared<settings::SettingsStore>(o.data_dir);
  auto& deps = core->deps;
  deps.data_dir = o.data_dir;
  deps.resource_dir = o.resource_dir.empty() ? headless::find_resource_dir() : o.resource_dir;
  deps.audio_host = me->host;
  deps.clock = core->clock;
  deps.start_threads = false;
  deps.login_item = std::make_shared<platform::shell::XdgAutostart>(o.data_dir / "autostart", "com.brookfen.app",
                                                                    "Brook Fen", "/bin/true");
  deps.register_families = true;
  deps.runner = std::make_shared<NoSignals>();
  deps.hub_base_url = o.hub_url;
  deps.translator_engine_dir = o.translator_engine_dir;
  deps.power_supply_dir = o.power_supply_dir;
  if (o.catalog) {
    std::ifstream in(*o.catalog, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto cat = models::Catalog::parse(ss.str());
    if (!cat) return fail(cat.error().context("catalog " + o.catalog->string()));
    deps.catalog = *cat;
  }
  log::set_page_sink([sh = me->shell](log::Level level, std::string_view target, std::string_view msg) {
    ojson j;
    j["level"] = static_cast<int>(level);
    j["target"] = std::string(target);
    j["message"] = std::string(msg);
    sh->emit("log", j);
  });
  core->shell->set_window_event_handler(
      [raw = core.get()](const platform::shell::WindowEvent& e) { app::on_main_window_event(*raw, e); });

  // The shell's loop is the core's main thread; the start-up runs when it turns.
  auto started = std::make_shared<std::promise<Result<void>>>();
  if (const auto& feed = o.update_feed_url) {
    auto cfg = std::make_shared<updates::UpdaterConfig>(updates::build_config(std::string(settings::kAppVersion)));
    cfg->feed_url = *feed;
    me->core->deps.updater = cfg;
  }
  me->main_thread = spawn_named("bf-bridge-main", [me, started] {
    me->shell->run([me, started](const platform::shell::RunEvent& e) {
      if (e.kind != platform::shell::RunEvent::Kind::ready) return;
      auto r = app::setup_app(*me->core);
      if (r) app::attach_commands(*me->core);
      started->set_value(r);
    });
  });
  auto r = started->get_future().get();
  if (!r) {
    me->shell->request_exit(1);
    me->main_thread.join();
    return fail(r.error().context("Failed to setup app"));
  }

  me->routes();
  if (o.port == 0) me->port = me->http.bind_to_any_port("127.0.0.1");
  else me->port = me->http.bind_to_port("127.0.0.1", o.port) ? o.port : -1;
  if (me->port <= 0) {
    me->shell->request_exit(1);
    me->main_thread.join();
    return fail("the bridge cannot listen on 127.0.0.1");
  }
  me->http_thread = spawn_named("bf-bridge-http", [me] { me->http.listen_after_bind(); });
  while (!me->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  log::info(kTarget, "pages served on 127.0.0.1:{}", me->port);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  log::set_page_sink(nullptr);
  impl_->events.stop();
  impl_->http.stop();
  if (impl_->http_thread.joinable()) impl_->http_thread.join();
  impl_->shell->request_exit(0);
  if (impl_->main_thread.joinable()) impl_->main_thread.join();
  if (impl_->core->transcription) {
    impl_->core->transcription->unload_model();
    impl_->core->transcription->shutdown();
  }
  if (impl_->core->recording) impl_->core->recording->stop_microphone_stream();
}

}  // namespace bf::page_bridge
