// Read aloud: the state query, speaking a text or the selection, the transport controls,
// speed and volume, the voices, the player window and the region commands. Each looks up the
// read-aloud state at every call; the ones that may load a voice or wait for a selection run
// as tasks, never on the command thread.
#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "commands/arm_support.hpp"
#include "read/engine/system_voices.hpp"
#include "read/flow/read_flow.hpp"
#include "read/flow/voice_catalog.hpp"

namespace bf::commands {

namespace {

using read::ReadAloudState;

std::expected<read::ReadStatePtr, std::string> read_state(const Call& c) {
  if (auto st = c.parts().read_aloud; st && st->engine) return st;
  return std::unexpected(std::string(read::kNotInitialised));
}

Answer outcome(const std::expected<read::ReadOutcome, std::string>& o) {
  if (!o) return err(o.error());
  return ok(read::outcome_text(*o));
}

// A control command: the engine's operation, answered with its outcome text.
Arm control(read::ReadOutcome (*op)(read::ReadEngine&)) {
  return [op](Call& c) -> Answer {
    auto st = read_state(c);
    if (!st) return err(st.error());
    return ok(read::outcome_text(op(*(*st)->engine)));
  };
}

read::AppDataDir data_dir_of(const Call& c) {
  if (auto st = c.parts().read_aloud; st && st->app_data_dir) return st->app_data_dir;
  if (auto app = c.parts().app) return [app] { return app->app_data_dir(); };
  return {};
}

}  // namespace

void add_read_arms(Arms& arms) {
  (void)arms.add("read_status", [](Call& c) -> Answer {
    auto st = read_state(c);
    if (!st) return err(st.error());
    return answer(read::state_event_from_snapshot((*st)->engine->status()));
  });
  (void)arms.add("read_speak_text", [](Call& c) -> Answer {
    return outcome(read::speak_text(c.parts().read_aloud, c.args().get<std::string>("text")));
  });
  (void)arms.add("read_speak_selection",
                 [](Call& c) -> Answer { return outcome(read::speak_selection(c.parts().read_aloud)); });
  (void)arms.add("read_toggle", control([](read::ReadEngine& e) { return e.toggle(); }));
  (void)arms.add("read_pause", control([](read::ReadEngine& e) { return e.pause(); }));
  (void)arms.add("read_stop", control([](read::ReadEngine& e) {
                   e.stop();
                   return read::ReadOutcome{read::ReadOutcome::Kind::Stopped};
                 }));
  (void)arms.add("read_resume", control([](read::ReadEngine& e) {
                   read::ReadOutcome o{read::ReadOutcome::Kind::NothingToResume};
                   read::ReadSnapshot snap;
                   {
                     auto l = e.lock();
                     auto& s = e.state(l);
                     if (s.paused && s.sentences && !s.sentences->empty()) {
                       e.start_worker(l, static_cast<std::uint32_t>(std::max(s.index, 0)));
                       o = {read::ReadOutcome::Kind::Resumed};
                     }
                     snap = e.snapshot(l);
                   }
                   e.notify(snap);
                   return o;
                 }));
  (void)arms.add("read_replay", control([](read::ReadEngine& e) {
                   read::ReadSnapshot snap;
                   {
                     auto l = e.lock();
                     auto& s = e.state(l);
                     if (!s.sentences || s.sentences->empty()) return read::ReadOutcome{read::ReadOutcome::Kind::Empty};
                     e.halt(l, false);
                     s.paused_audio.reset();
                     s.resume_pos_ms = 0;
                     s.playing = false;
                     s.paused = false;
                     s.index = -1;
                     s.error.reset();
                     e.start_worker(l, 0);
                     snap = e.snapshot(l);
                   }
                   e.notify(snap);
                   return read::ReadOutcome{read::ReadOutcome::Kind::Speaking};
                 }));
  (void)arms.add("read_skip", [](Call& c) -> Answer {
    auto st = read_state(c);
    if (!st) return err(st.error());
    return ok(read::outcome_text((*st)->engine->skip(c.args().get<std::int32_t>("delta"))));
  });
  (void)arms.add("read_set_speed", [](Call& c) -> Answer {
    auto st = read_state(c);
    if (!st) return err(st.error());
    const float kept = (*st)->engine->set_speed(c.args().get<float>("speed"));
    if (auto store = settings_store_of(c)) {
      if (auto r = change_settings(**store, [&](settings::AppSettings& s) { s.read_speed = kept; }); !r) return r;
    }
    return ok(kept);
  });
  (void)arms.add("read_set_volume", [](Call& c) -> Answer {
    float v = c.args().get<float>("volume");
    v = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
    auto st = read_state(c);
    if (!st) return err(st.error());
    (*st)->engine->set_volume(v);
    if (auto store = settings_store_of(c)) {
      if (auto r = change_settings(**store, [&](settings::AppSettings& s) { s.read_volume = v; }); !r) return r;
    }
    return ok();
  });
  (void)arms.add("read_list_voices", [](Call& c) -> Answer {
    std::vector<types::ReadVoice> out;
    for (const auto& e : read::list_voices(data_dir_of(c))) {
      types::ReadVoice v;
      v.name = e.id;
      v.language = e.language;
      v.number = e.number;
      v.female = e.female;
      v.kind = types::ReadVoiceKind::natural;
      out.push_back(std::move(v));
    }
    const auto system = read::system_voices();
    if (!system.empty()) {
      types::ReadVoice autov;
      autov.name = std::string(read::kSystemAuto);
      autov.kind = types::ReadVoiceKind::system;
      out.push_back(std::move(autov));
    }
    for (const auto& s : system) {
      types::ReadVoice v;
      v.name = s.id;
      v.label = s.name;
      v.language = s.language;
      v.kind = types::ReadVoiceKind::system;
      out.push_back(std::move(v));
    }
    return answer(out);
  });
  (void)arms.add("read_set_voice", [](Call& c) -> Answer {
    auto r = read::load_voice(c.parts().read_aloud, c.args().get<std::string>("name"));
    if (!r) return err(r.error());
    return ok(*r);
  });
  // Downloadable standard voices are not offered in this edition.
  (void)arms.add("read_voice_catalog", [](Call&) -> Answer { return ok(ojson::array()); });
  (void)arms.add("read_dismiss_player", [](Call& c) -> Answer {
    if (auto st = c.parts().read_aloud) st->ports.player->dismiss();
    return ok();
  });
  (void)arms.add("read_player_fit", [](Call& c) -> Answer {
    if (auto st = c.parts().read_aloud)
      st->ports.player->fit(c.args().get<double>("width"), c.args().get<double>("height"));
    return ok();
  });
  (void)arms.add("read_region_begin", [](Call& c) -> Answer {
    read::begin_region_read(c.parts().read_aloud);
    return ok();
  });
  (void)arms.add("read_region_cancel", [](Call& c) -> Answer {
    log::debug("brook_fen_lib::read::region", "read: region read cancelled");
    read::hide_region_window(c.parts().read_aloud);
    return ok();
  });
  (void)arms.add("read_region_selected", [](Call& c) -> Answer {
    const auto& a = c.args();
    read::region_selected(c.parts().read_aloud, a.get<double>("x"), a.get<double>("y"),
                          a.get<double>("w"), a.get<double>("h"));
    return ok();
  });
}

}  // namespace bf::commands
