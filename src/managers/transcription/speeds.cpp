#include "managers/transcription/speeds.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json_nesting.hpp"
#include "base/log.hpp"

namespace bf::transcription {

namespace {
constexpr std::string_view kTarget = "brook_fen_lib::managers::transcription";

std::atomic<std::uint64_t> g_generation_counter{1};
std::atomic<std::uint64_t> g_current_generation{0};

double soft_saturate(double x) {
  constexpr double knee = 0.8;
  constexpr double rest = 1.0 - knee;
  if (x > knee) x = knee + rest * (1.0 - std::exp(-(x - knee) / rest));
  return std::min(x, 0.999);
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0.0;
  return std::chrono::duration<double>(to - from).count();
}
}  // namespace

bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

Result<Rates> parse_rates(const std::string& text) {
  if (auto deep = check_json_nesting(text); !deep) return fail(std::move(deep.error()));
  // A repeated key is an error; the parser callback sees every key of every object.
  bool repeated = false;
  std::vector<std::vector<std::string>> seen;
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) {
      seen.emplace_back();
    } else if (ev == E::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (ev == E::key && !seen.empty()) {
      auto k = parsed.get<std::string>();
      auto& level = seen.back();
      if (std::find(level.begin(), level.end(), k) != level.end()) repeated = true;
      level.push_back(std::move(k));
    }
    (void)depth;
    return true;
  };
  nlohmann::json j = nlohmann::json::parse(text, cb, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return fail("transcription speeds are not a JSON object");
  if (repeated) return fail("transcription speeds repeat a key");
  Rates r;
  // One damaged entry costs only itself: the next save writes every valid one back.
  auto read_map = [&](const char* key, std::map<std::string, double>& out) {
    auto it = j.find(key);
    if (it == j.end()) return;
    if (!it->is_object()) {
      log::warn(kTarget, "transcription speeds: \"{}\" is not an object; ignored", key);
      return;
    }
    for (auto& [k, v] : it->items()) {
      if (!v.is_number()) {
        log::warn(kTarget, "transcription speeds: the {} entry of {} is not a number; ignored", key, k);
        continue;
      }
      out[k] = v.get<double>();
    }
  };
  read_map("engine", r.engine);
  read_map("load", r.load);
  return r;
}

std::string serialize_rates(const Rates& rates) {
  nlohmann::ordered_json j;
  j["engine"] = nlohmann::ordered_json::object();
  j["load"] = nlohmann::ordered_json::object();
  for (auto& [k, v] : rates.engine) j["engine"][k] = v;
  for (auto& [k, v] : rates.load) j["load"][k] = v;
  return j.dump(2);
}

Result<void> save_transcription_speeds(const std::filesystem::path& path, const std::string& text) {
  auto tmp = path;
  tmp.replace_extension("json.tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot create " + tmp.string());
    out << text;
    out.flush();
    if (!out) return fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return fail("cannot rename " + tmp.string() + ": " + ec.message());
  return {};
}

void TranscribeSpeeds::ensure_loaded_locked() {
  if (tables_) return;
  tables_ = Rates{};
  if (!path_) return;
  auto text = read_file(*path_);
  if (!text) return;
  auto r = parse_rates(*text);
  if (r) {
    tables_ = std::move(*r);
    return;
  }
  // Kept aside, so the next save does not destroy what the file held.
  if (auto moved = move_aside_unreadable(*path_, *clock_))
    log::warn(kTarget, "transcription speeds {} are not readable ({}); moved to {}", path_->string(),
              r.error().full(), moved->string());
  else {
    keep_file_ = true;
    log::warn(kTarget, "transcription speeds {} are not readable ({}) and cannot be moved aside ({}); kept in memory only",
              path_->string(), r.error().full(), moved.error().full());
  }
}

double TranscribeSpeeds::speed_factor(const std::string& id) {
  std::lock_guard g(mu_);
  ensure_loaded_locked();
  auto it = tables_->engine.find(id);
  return it != tables_->engine.end() && positive_finite(it->second) ? it->second : kDefaultSpeedFactor;
}

double TranscribeSpeeds::load_seconds(const std::string& id) {
  std::lock_guard g(mu_);
  ensure_loaded_locked();
  auto it = tables_->load.find(id);
  return it != tables_->load.end() && positive_finite(it->second) ? it->second : kDefaultLoadSeconds;
}

Rates TranscribeSpeeds::snapshot() {
  std::lock_guard g(mu_);
  ensure_loaded_locked();
  return *tables_;
}

void TranscribeSpeeds::record_load_time(const std::string& id, double s) { record(false, id, s); }
void TranscribeSpeeds::record_speed_factor(const std::string& id, double f) { record(true, id, f); }

void TranscribeSpeeds::record(bool engine, const std::string& id, double measured) {
  std::string text;
  std::uint64_t generation = 0;
  bool keep_file = false;
  {
    std::lock_guard g(mu_);
    ensure_loaded_locked();
    auto& map = engine ? tables_->engine : tables_->load;
    auto it = map.find(id);
    double value = (it != map.end() && positive_finite(it->second)) ? 0.4 * measured + 0.6 * it->second : measured;
    map[id] = value;
    text = serialize_rates(*tables_);
    generation = ++generation_;
    keep_file = keep_file_;
  }
  if (path_ && !keep_file) save(generation, text);
}

void TranscribeSpeeds::save(std::uint64_t generation, const std::string& text) {
  // Saves run after the tables' lock is released; one at a time through the shared ".tmp"
  // file, and an older serialisation never replaces a newer one.
  std::lock_guard g(save_mu_);
  if (generation <= saved_generation_) return;
  if (auto r = save_transcription_speeds(*path_, text); !r) {
    log::warn(kTarget, "could not save transcription speeds: {}", r.error().full());
    return;
  }
  saved_generation_ = generation;
}

double progress_fraction(const ProgressState& s, Clock::time_point now) {
  if (!s.transcription_start) {
    double total = std::max(s.load_estimate + s.transcription_estimate, 0.1);
    double w = std::clamp(s.load_estimate / total, 0.0, 1.0);
    if (w == 0.0) return 0.0;
    double x = std::max((seconds_between(s.load_start, now) / total) / w, 0.0);
    x = soft_saturate(x);
    return std::min(w * x * 100.0, 99.0) / 100.0;
  }
  double n = static_cast<double>(std::max<std::uint64_t>(s.total, 1));
  double base = 0.0;
  if (s.windows_done > 0 && !s.window_ends.empty())
    base = static_cast<double>(s.window_ends[std::min(s.windows_done, s.window_ends.size()) - 1]);
  double next = s.windows_done < s.window_ends.size() ? static_cast<double>(s.window_ends[s.windows_done])
                                                      : static_cast<double>(s.total);
  double a = std::min(base / n, 1.0);
  double b = std::clamp(next / n, a, 1.0);
  double span = b - a;
  if (span > 0.0) {
    double est = std::max(s.transcription_estimate, 0.1);
    double x = std::max((seconds_between(*s.transcription_start, now) / est - a) / span, 0.0);
    x = soft_saturate(x);
    a = a + span * x;
  }
  double p = std::min(a * 100.0, 99.0);
  return s.start_fraction + (1.0 - s.start_fraction) * p / 100.0;
}

void progress_begin_transcription(ProgressState& s, Clock::time_point now, double estimate) {
  if (s.transcription_start) return;
  s.start_fraction = progress_fraction(s, now);
  s.transcription_start = now;
  s.transcription_estimate = estimate;
}

void progress_set_windows(ProgressState& s, std::vector<std::uint64_t> ends) {
  s.window_ends = std::move(ends);
  s.windows_done = 0;
}

void progress_window_done(ProgressState& s, Clock::time_point now) {
  if (s.windows_done < s.window_ends.size()) ++s.windows_done;
  if (!s.transcription_start || s.windows_done >= s.window_ends.size()) return;
  double share = static_cast<double>(s.window_ends[s.windows_done - 1]) /
                 static_cast<double>(std::max<std::uint64_t>(s.total, 1));
  if (share > 0.0)
    s.transcription_estimate = std::max(seconds_between(*s.transcription_start, now) / share, 0.1);
}

std::uint64_t next_progress_generation() {
  auto g = g_generation_counter.fetch_add(1);
  g_current_generation.store(g);
  return g;
}
std::uint64_t current_progress_generation() { return g_current_generation.load(); }

}  // namespace bf::transcription
