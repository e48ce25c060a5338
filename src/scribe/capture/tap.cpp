// Taps on an output device's mix, their slot, and the short listen of media control.
#include "scribe/capture/tap.hpp"

#include <atomic>
#include <cmath>
#include <fmt/format.h>
#include <unistd.h>

#include "base/log.hpp"

namespace bf::scribe {

namespace {
std::atomic<std::uint32_t> g_tap_sequence{0};
constexpr const char* kTarget = "brook_fen_scribe::tap";
}  // namespace

std::string TapError::text() const {
  switch (kind) {
    case Kind::SoundServer: return fmt::format("sound server error {} while {}", status, what);
    case Kind::OutputDeviceNotFound: return fmt::format("output device '{}' not found", name);
    case Kind::NoDefaultOutput: return "no default output device";
  }
  return {};
}

static TapError server_error(std::int32_t status, std::string what) {
  return TapError{TapError::Kind::SoundServer, status, std::move(what), {}};
}

std::expected<ProcessTap, TapError> create_process_tap(sa::SystemAudioHost& host, const std::optional<std::string>& device,
                                                       TapPurpose purpose) {
  sa::ObjectId id = 0;
  if (device) {
    auto list = host.devices();
    if (!list) return std::unexpected(server_error(list.error.status, "device list"));
    bool found = false;
    for (auto d : *list.value) {
      auto name = host.device_name(d);
      if (name && *name == *device) {
        id = d;
        found = true;
        break;
      }
    }
    if (!found) return std::unexpected(TapError{TapError::Kind::OutputDeviceNotFound, 0, {}, *device});
  } else {
    auto def = host.default_output_device();
    if (!def) return std::unexpected(server_error(def.error.status, "default output device"));
    if (*def.value == 0) return std::unexpected(TapError{TapError::Kind::NoDefaultOutput, 0, {}, {}});
    id = *def.value;
  }
  std::string device_name = host.device_name(id).value_or("output");
  auto uid = host.device_uid(id);
  if (!uid) return std::unexpected(server_error(-1, "output uid"));
  if (uid->empty()) return std::unexpected(server_error(-1, "output uid"));
  const int pid = static_cast<int>(::getpid());
  const std::uint32_t seq = g_tap_sequence.fetch_add(1);
  const char* word = purpose == TapPurpose::Meeting ? "meeting" : "level";
  sa::TapRequest req;
  req.device = id;
  req.tap_name = fmt::format("Brook Fen {} tap {}.{}", word, pid, seq);
  req.reader_name = fmt::format("Brook Fen {} loopback {}.{}", word, pid, seq);
  req.reader_uid = fmt::format("org.brookfen.app.loopback.{}.{}", pid, seq);
  req.scope = purpose == TapPurpose::Meeting ? sa::TapScope::everything : sa::TapScope::all_but_self;
  auto tap = host.create_tap(req);
  if (!tap) return std::unexpected(server_error(tap.error.status, "create process tap"));
  ProcessTap out;
  out.aggregate_name = req.reader_name;
  out.device_name = device_name;
  out.tap_id = (*tap.value)->tap_id();
  out.aggregate_id = (*tap.value)->reader_id();
  out.device_id = id;
  out.handle = std::move(*tap.value);
  log::info(kTarget, "scribe tap: '{}' \u2192 aggregate '{}' (tap {}, agg {})", log::value(device_name),
            out.aggregate_name, out.tap_id, out.aggregate_id);
  return out;
}

std::optional<ProcessTap> TapSlot::take() {
  std::lock_guard g(mu_);
  std::optional<ProcessTap> out = std::move(tap_);
  tap_.reset();
  return out;
}

void TapSlot::put_back(ProcessTap tap) {
  std::optional<ProcessTap> old;
  {
    std::lock_guard g(mu_);
    old = std::move(tap_);
    tap_ = std::move(tap);
  }
  // `old` is destroyed here, outside the lock.
}

bool TapSlot::empty() const {
  std::lock_guard g(mu_);
  return !tap_.has_value();
}

std::expected<float, std::string> listen_output_once(sa::SystemAudioHost& host, Clock& clock,
                                                     std::chrono::milliseconds window) {
  auto tap = create_process_tap(host, std::nullopt, TapPurpose::Level);
  if (!tap) return std::unexpected(tap.error().text());
  struct ListenState {
    std::atomic<float> peak{0.0f};
    std::atomic<std::uint32_t> cycles{0};
  } st;
  auto& h = *tap->handle;
  if (auto e = h.register_io([&st](const std::vector<sa::InputBuffer>* inputs, std::span<sa::OutputBuffer> outputs) {
        st.cycles.fetch_add(1);
        float peak = st.peak.load();
        if (inputs)
          for (const auto& b : *inputs) {
            if (!b.data || b.bytes < 4) continue;
            const float* f = static_cast<const float*>(b.data);
            for (std::uint32_t i = 0; i < b.bytes / 4; ++i) {
              float a = std::fabs(f[i]);
              if (!std::isnan(a) && a > peak) peak = a;
            }
          }
        st.peak.store(peak);
        for (auto& o : outputs)
          if (o.data) std::fill_n(static_cast<unsigned char*>(o.data), o.bytes, 0);
      }))
    return std::unexpected(server_error(e->status, "create IO proc").text());
  if (auto e = h.start()) {
    h.unregister_io();
    return std::unexpected(server_error(e->status, "start IO").text());
  }
  clock.sleep_for(window);
  h.stop();
  h.unregister_io();
  if (st.cycles.load() == 0) return std::unexpected(std::string("the tap delivered nothing"));
  auto fmt = h.format();
  if (!fmt) return std::unexpected(server_error(fmt.error.status, "tap format").text());
  if (!(fmt.value->linear_pcm && fmt.value->is_float && fmt.value->bits_per_channel == 32))
    return std::unexpected(std::string("the tap's samples are not 32-bit float"));
  return st.peak.load();
}

}  // namespace bf::scribe
