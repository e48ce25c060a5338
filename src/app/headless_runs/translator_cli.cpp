#include "app/headless_runs/translator_cli.hpp"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

namespace bf::headless {

namespace {
using translator::Duration;
double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

std::string target_language(const std::optional<std::string>& to) {
  if (!to || *to == "follow") return translator::language_name("he");
  return translator::language_name(*to);
}
}  // namespace

int run_translator_cli(TranslatorCliEnv& env, const std::string& command, const std::optional<std::string>& text,
                       const std::optional<std::string>& to) {
  auto& tr = *env.translator;
  auto& out = *env.out;
  auto& err = *env.err;
  auto& clock = tr.clock();

  if (command == "status") {
    out << translator::to_json(tr.status()).dump(2) << "\n";
    return 0;
  }
  if (command == "remove") {
    auto r = tr.remove_pack();
    if (!r) {
      err << "remove failed: " << r.error().message() << "\n";
      return 1;
    }
    out << "removed\n";
    return 0;
  }
  if (command == "test") {
    const auto language = translator::language_name(to.value_or("he"));
    const auto began = clock.now();
    auto r = tr.translate(std::chrono::seconds(240), text.value_or(std::string(kSampleSentence)), language);
    int status = 0;
    if (r) {
      out << *r << "\n";
      out.flush();
      err << fmt::format("({:.1f}s)\n", secs(clock.now() - began));
    } else {
      err << "translate failed: " << r.error().full() << "\n";
      status = 1;
    }
    tr.stop_server();
    return status;
  }
  if (command == "install") {
    std::mutex mu;
    std::string last;
    if (env.events)
      env.events->set_listener([&](std::string_view name, const nlohmann::ordered_json& payload) {
        if (name != "translator-progress") return;
        if (!payload.is_object() || !payload.contains("stage") || !payload["stage"].is_string() ||
            !payload.contains("percentage") || !payload["percentage"].is_number())
          return;
        auto line = fmt::format("{} {:.0f}%", payload["stage"].get<std::string>(), payload["percentage"].get<double>());
        std::lock_guard g(mu);
        if (line == last) return;
        last = line;
        out << line << "\n";
      });
    auto r = tr.install_pack();
    if (env.events) env.events->set_listener(nullptr);
    if (!r) {
      err << "install failed: " << r.error().full() << "\n";
      return 1;
    }
    out << "installed: " << translator::kEngineLabel << " + " << tr.selected_pack().label << "\n";
    const auto began = clock.now();
    const bool none_in_flight = tr.wait_for_warmups(std::chrono::seconds(240));
    if (auto first = tr.first_request_time()) {
      out << fmt::format("warm-up request: {:.2f} s\n", secs(*first));
    } else {
      out << fmt::format("warm-up request: {} after {:.2f} s\n", none_in_flight ? "none sent" : "not back",
                         secs(clock.now() - began));
    }
    if (text) {
      const auto language = target_language(to ? to : std::optional<std::string>("he"));
      for (const char* label : {"first translation after install", "warm translation"}) {
        const auto t0 = clock.now();
        auto t = tr.translate_with_timeout(*text, language);
        if (!t) {
          err << label << " failed: " << t.error().full() << "\n";
          tr.stop_server();
          return 1;
        }
        out << fmt::format("{}: {:.2f} s\n", label, secs(clock.now() - t0));
      }
    }
    tr.stop_server();
    return 0;
  }
  if (command == "launch-test") {
    const std::string sample = text.value_or(std::string(kSampleSentence));
    if (to) tr.config().settings->update_settings([&](settings::AppSettings& s) { s.output_language = *to; });
    const auto language = target_language(to);
    const auto launch = clock.now();
    tr.spawn_launch_prewarm();
    std::optional<double> started_at, warm_at;
    std::string start_pri, warm_pri;
    for (;;) {
      const auto elapsed = clock.now() - launch;
      if (elapsed >= env.observe) break;
      if (!started_at) {
        if (auto p = tr.server_priority_text()) {
          started_at = secs(elapsed);
          start_pri = *p;
        }
      }
      if (!warm_at && tr.is_warm()) {
        warm_at = secs(elapsed);
        warm_pri = tr.server_priority_text().value_or("");
      }
      clock.sleep_for(env.sample);
    }
    const double observed = secs(env.observe);
    if (!started_at) {
      out << fmt::format("launch prewarm: none by {:.0f} s (the log says why)\n", observed);
    } else if (!warm_at) {
      out << fmt::format("launch prewarm: server started {:.1f} s after launch at priority {}; not warm by {:.0f} s\n",
                         *started_at, start_pri, observed);
    } else {
      out << fmt::format("launch prewarm: server started {:.1f} s after launch at priority {}; warm {:.1f} s after "
                         "launch at priority {}\n",
                         *started_at, start_pri, *warm_at, warm_pri);
    }
    const auto t0 = clock.now();
    auto t = tr.translate_with_timeout(sample, language);
    int status = 0;
    if (!t) {
      err << "translate failed: " << t.error().full() << "\n";
      status = 1;
    } else {
      out << fmt::format("first translation {:.0f} s after launch: {:.2f} s\n", observed, secs(clock.now() - t0));
      out << "priority after use: " << tr.server_priority_text().value_or("") << "\n";
    }
    tr.stop_server();
    return status;
  }
  err << "unknown --translator command '" << command << "' (install|status|remove|test|launch-test)\n";
  return 2;
}

}  // namespace bf::headless
