#include "history/usage_overview.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "history/local_time.hpp"
#include "history/sqlite.hpp"

namespace bf::history {

namespace {

using date::days;
using date::local_days;

struct Event {
  std::int64_t ts, audio_ms, transcribe_ms, words, chars;
  std::optional<std::string> language;
  std::optional<std::int64_t> focus_changed;
};

struct Kept {
  const Event* ev;
  date::local_seconds at;
  local_days day;
};

// A float as its shortest decimal text reads back, so 0.1f is written 0.1 and not the
// nearest double's seventeen digits.
nlohmann::ordered_json f32(float v) { return std::stod(fmt::format("{}", v)); }

Result<std::vector<Event>> read_events(const std::filesystem::path& db_path) {
  auto db = sql::Db::open(db_path);
  if (!db) return fail(db.error());
  auto st = db->prepare(
      "SELECT ts, audio_ms, transcribe_ms, words, chars, language, focus_changed FROM usage_events ORDER BY ts ASC");
  if (!st) return fail(st.error());
  std::vector<Event> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    Event e{};
    std::int64_t* ints[] = {&e.ts, &e.audio_ms, &e.transcribe_ms, &e.words, &e.chars};
    for (int c = 0; c < 5; ++c) {
      auto v = st->int64(c);
      if (!v) return fail(v.error());
      *ints[c] = *v;
    }
    auto lang = st->opt_text(5);
    if (!lang) return fail(lang.error());
    e.language = std::move(*lang);
    auto focus = st->opt_int64(6);
    if (!focus) return fail(focus.error());
    e.focus_changed = *focus;
    out.push_back(std::move(e));
  }
  return out;
}

// A damaged file can hold any number: sums stop at the ends of the range instead of wrapping.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

void add(UsageTotals& t, const Event& e) {
  if (t.sessions < std::numeric_limits<std::uint32_t>::max()) t.sessions += 1;
  t.audio_ms = sat_add(t.audio_ms, e.audio_ms);
  t.transcribe_ms = sat_add(t.transcribe_ms, e.transcribe_ms);
  t.words = sat_add(t.words, e.words);
  t.chars = sat_add(t.chars, e.chars);
}

local_days monday_on_or_before(local_days d) {
  date::weekday wd{d};
  return d - days{(wd.c_encoding() + 6) % 7};  // Monday is 1 in the C encoding
}

std::int64_t bucket_start_ms(local_days day, int hour, const date::time_zone* zone) {
  for (int h = hour; h < 24 && h <= hour + 2; ++h) {
    auto at = from_local(date::local_seconds{day.time_since_epoch()} + std::chrono::hours{h}, zone);
    if (at) return *at * 1000;
  }
  return static_cast<std::int64_t>(day.time_since_epoch().count()) * 86'400'000;
}

}  // namespace

std::optional<UsageRange> parse_usage_range(std::string_view w) {
  if (w == "today") return UsageRange::today;
  if (w == "week") return UsageRange::week;
  if (w == "month") return UsageRange::month;
  if (w == "all") return UsageRange::all;
  return std::nullopt;
}

std::string_view wire_name(UsageRange r) {
  static constexpr std::array<std::string_view, 4> k = {"today", "week", "month", "all"};
  return k[static_cast<std::size_t>(r)];
}

std::string_view wire_name(UsageBucketKind k) {
  static constexpr std::array<std::string_view, 4> n = {"hour", "day", "week", "month"};
  return n[static_cast<std::size_t>(k)];
}

nlohmann::ordered_json to_json(const UsageTotals& t) {
  nlohmann::ordered_json j;
  j["sessions"] = t.sessions;
  j["audio_ms"] = t.audio_ms;
  j["transcribe_ms"] = t.transcribe_ms;
  j["words"] = t.words;
  j["chars"] = t.chars;
  return j;
}

nlohmann::ordered_json to_json(const UsageOverview& o) {
  nlohmann::ordered_json j;
  j["totals"] = to_json(o.totals);
  j["previous"] = o.previous ? to_json(*o.previous) : nlohmann::ordered_json(nullptr);
  j["bucket_kind"] = wire_name(o.bucket_kind);
  j["buckets"] = nlohmann::ordered_json::array();
  for (const auto& b : o.buckets) {
    nlohmann::ordered_json bj;
    bj["start_ms"] = b.start_ms;
    bj["words"] = b.words;
    bj["sessions"] = b.sessions;
    j["buckets"].push_back(std::move(bj));
  }
  j["days_used"] = o.days_used;
  j["days_in_range"] = o.days_in_range;
  j["speaking_wpm"] = f32(o.speaking_wpm);
  j["avg_session_ms"] = o.avg_session_ms;
  j["longest_session_ms"] = o.longest_session_ms;
  j["avg_wait_ms"] = o.avg_wait_ms;
  j["busiest_hour"] = o.busiest_hour ? nlohmann::ordered_json(*o.busiest_hour) : nlohmann::ordered_json(nullptr);
  j["languages"] = nlohmann::ordered_json::array();
  for (const auto& l : o.languages) {
    nlohmann::ordered_json lj;
    lj["code"] = l.code;
    lj["words"] = l.words;
    lj["share"] = f32(l.share);
    j["languages"].push_back(std::move(lj));
  }
  j["misdirected"] = o.misdirected;
  j["current_streak"] = o.current_streak;
  j["longest_streak"] = o.longest_streak;
  j["first_event"] = o.first_event ? nlohmann::ordered_json(*o.first_event) : nlohmann::ordered_json(nullptr);
  return j;
}

Result<UsageOverview> compute_usage_overview(const std::filesystem::path& db_path, UsageRange range,
                                             const Clock& clock, const date::time_zone* zone) {
  zone = resolve_zone(zone);
  auto events = read_events(db_path);
  if (!events) return fail(events.error());

  const auto now_s =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  auto now_local = to_local(now_s, zone);
  if (!now_local) return fail(fmt::format("the current time {} has no calendar date", now_s));
  const local_days today = date::floor<days>(*now_local);

  UsageOverview o;
  for (const auto& e : *events)
    if (!o.first_event || e.ts < *o.first_event) o.first_event = e.ts;

  std::vector<Kept> kept;
  for (const auto& e : *events) {
    auto at = to_local(e.ts, zone);
    if (!at) continue;
    auto day = date::floor<days>(*at);
    if (day > today) continue;
    kept.push_back({&e, *at, day});
  }
  std::optional<local_days> first_day;
  for (const auto& k : kept)
    if (!first_day || k.day < *first_day) first_day = k.day;

  // Streaks, all time.
  {
    std::set<local_days> dates;
    for (const auto& k : kept) dates.insert(k.day);
    std::uint32_t run = 0, longest = 0;
    std::optional<local_days> prev;
    for (auto d : dates) {
      run = (prev && d - *prev == days{1}) ? run + 1 : 1;
      longest = std::max(longest, run);
      prev = d;
    }
    o.longest_streak = longest;
    o.current_streak = (prev && today - *prev < days{2}) ? run : 0;
  }

  // Range, buckets and days in range.
  std::optional<local_days> range_start;
  std::vector<local_days> bucket_days;
  switch (range) {
    case UsageRange::today:
      range_start = today;
      bucket_days.assign(24, today);
      o.bucket_kind = UsageBucketKind::hour;
      o.days_in_range = 1;
      break;
    case UsageRange::week:
    case UsageRange::month: {
      const int n = range == UsageRange::week ? 7 : 30;
      range_start = today - days{n - 1};
      for (int i = 0; i < n; ++i) bucket_days.push_back(*range_start + days{i});
      o.bucket_kind = UsageBucketKind::day;
      o.days_in_range = static_cast<std::uint32_t>(n);
      break;
    }
    case UsageRange::all:
      if (!first_day) {
        for (int i = 6; i >= 0; --i) bucket_days.push_back(today - days{i});
        o.bucket_kind = UsageBucketKind::day;
        o.days_in_range = 0;
        break;
      }
      range_start = *first_day;
      {
        const auto span = (today - *first_day).count();
        o.days_in_range = static_cast<std::uint32_t>(span + 1);
        if (span < 30) {
          const auto n = std::max<std::int64_t>(span + 1, 7);
          for (auto i = n - 1; i >= 0; --i) bucket_days.push_back(today - days{i});
          o.bucket_kind = UsageBucketKind::day;
        } else if (span <= 182) {
          for (auto d = monday_on_or_before(*first_day); d <= monday_on_or_before(today); d += days{7})
            bucket_days.push_back(d);
          o.bucket_kind = UsageBucketKind::week;
        } else {
          date::year_month_day f{*first_day}, t{today};
          for (auto ym = f.year() / f.month(); ym <= t.year() / t.month(); ym += date::months{1})
            bucket_days.push_back(local_days{ym / 1});
          o.bucket_kind = UsageBucketKind::month;
        }
      }
      break;
  }
  for (std::size_t i = 0; i < bucket_days.size(); ++i) {
    const int hour = o.bucket_kind == UsageBucketKind::hour ? static_cast<int>(i) : 0;
    o.buckets.push_back({bucket_start_ms(bucket_days[i], hour, zone), 0, 0});
  }

  // The period just before, for week and month.
  if ((range == UsageRange::week || range == UsageRange::month) && first_day) {
    const days n{o.days_in_range};
    const local_days from = *range_start - n, to = *range_start - days{1};
    if (from >= *first_day) {
      UsageTotals prev;
      for (const auto& k : kept)
        if (k.day >= from && k.day <= to) add(prev, *k.ev);
      if (prev.sessions > 0) o.previous = prev;
    }
  }

  // One pass over the range.
  std::set<local_days> used;
  std::array<std::uint32_t, 24> per_hour{};
  std::map<std::string, std::int64_t> by_language;
  for (const auto& k : kept) {
    if (range_start && k.day < *range_start) continue;
    const Event& e = *k.ev;
    used.insert(k.day);
    const auto hour = static_cast<std::size_t>(date::floor<std::chrono::hours>(k.at - k.day).count());
    per_hour[hour] += 1;
    auto& language_words = by_language[e.language.value_or("auto")];
    language_words = sat_add(language_words, e.words);
    add(o.totals, e);
    o.longest_session_ms = std::max(o.longest_session_ms, e.audio_ms);
    if (e.focus_changed == 1) o.misdirected += 1;
    std::int64_t idx = 0;
    switch (o.bucket_kind) {
      case UsageBucketKind::hour:
        idx = static_cast<std::int64_t>(hour);
        break;
      case UsageBucketKind::day:
        idx = (k.day - bucket_days.front()).count();
        break;
      case UsageBucketKind::week:
        idx = (k.day - bucket_days.front()).count() / 7;
        break;
      case UsageBucketKind::month: {
        date::year_month_day a{k.day}, b{bucket_days.front()};
        idx = (int(a.year()) - int(b.year())) * 12 + (int(unsigned(a.month())) - int(unsigned(b.month())));
        break;
      }
    }
    if (idx < 0) idx = 0;
    if (static_cast<std::size_t>(idx) < o.buckets.size()) {
      auto& bucket = o.buckets[static_cast<std::size_t>(idx)];
      bucket.words = sat_add(bucket.words, e.words);
      o.buckets[static_cast<std::size_t>(idx)].sessions += 1;
    }
  }

  const std::int64_t total_words = o.totals.words;
  for (const auto& [code, words] : by_language)
    o.languages.push_back({code, words, total_words < 1 ? 0.0f : float(double(words) / double(total_words))});
  std::stable_sort(o.languages.begin(), o.languages.end(),
                   [](const UsageLanguage& a, const UsageLanguage& b) { return a.words > b.words; });

  if (o.totals.sessions > 0) {
    std::size_t best = 0;
    for (std::size_t h = 1; h < 24; ++h)
      if (per_hour[h] > per_hour[best]) best = h;
    o.busiest_hour = static_cast<std::uint8_t>(best);
  }
  const std::int64_t denom = std::max<std::int64_t>(o.totals.sessions, 1);
  o.avg_session_ms = o.totals.audio_ms / denom;
  o.avg_wait_ms = o.totals.transcribe_ms / denom;
  const double minutes = double(o.totals.audio_ms) / 60000.0;
  o.speaking_wpm = minutes > 0 ? float(double(o.totals.words) / minutes) : 0.0f;
  o.days_used = static_cast<std::uint32_t>(used.size());
  return o;
}

}  // namespace bf::history
