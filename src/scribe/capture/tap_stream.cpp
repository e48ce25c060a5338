// The far end's IO procedure: every input channel of a cycle averaged to mono, into the
// sample path, outputs silenced.
#include "scribe/capture/tap_stream.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "base/log.hpp"

namespace bf::scribe {

namespace {
constexpr const char* kTarget = "brook_fen_scribe::tap_stream";

std::uint64_t micros(Clock::duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}
}  // namespace

void tap_io_proc(TapIoState& st, const std::vector<sa::InputBuffer>* inputs, std::span<sa::OutputBuffer> outputs) {
  if (st.cycles++ == 0) {
    std::uint64_t us = st.clock ? micros(st.clock->now() - st.start_instant) : 0;
    std::uint64_t expected = 0;
    st.first_cycle.compare_exchange_strong(expected, us + 1);
  }
  if (!inputs || inputs->empty()) {
    st.last_input = 0;
  } else {
    const auto& f = inputs->front();
    st.last_input = (static_cast<std::uint64_t>(inputs->size() & 0xFFFF) << 48) |
                    (static_cast<std::uint64_t>(f.channels & 0xFFFF) << 32) | f.bytes;
  }
  {
    std::lock_guard g(st.lock);
    st.mix_buffer.clear();
    std::uint64_t c_total = 0;
    std::size_t n = SIZE_MAX;
    if (inputs)
      for (const auto& b : *inputs) {
        if (!b.data || b.bytes == 0) continue;
        std::uint32_t ch = std::max<std::uint32_t>(1, b.channels);
        c_total += ch;
        n = std::min<std::size_t>(n, (b.bytes / 4) / ch);
      }
    if (c_total > 0 && n != SIZE_MAX && n > 0) {
      st.mix_buffer.assign(n, 0.0f);
      for (const auto& b : *inputs) {
        if (!b.data || b.bytes == 0) continue;
        std::uint32_t ch = std::max<std::uint32_t>(1, b.channels);
        const float* s = static_cast<const float*>(b.data);
        for (std::size_t f = 0; f < n; ++f)
          for (std::uint32_t c = 0; c < ch; ++c) st.mix_buffer[f] += s[f * ch + c];
      }
      const float inv = 1.0f / static_cast<float>(c_total);
      for (auto& x : st.mix_buffer) x *= inv;
      st.frames += n;
      if (st.sink) st.sink(st.mix_buffer.data(), n);
    }
  }
  for (auto& o : outputs)
    if (o.data) std::memset(o.data, 0, o.bytes);
}

std::expected<std::unique_ptr<TapStream>, TapStream::OpenError> TapStream::open(ProcessTap tap, TapSink sink, Clock& clock) {
  auto st = std::make_unique<TapIoState>();
  st->mix_buffer.reserve(4096);
  st->sink = std::move(sink);
  st->clock = &clock;
  st->start_instant = clock.now();
  TapIoState* raw = st.get();
  auto& h = *tap.handle;
  if (auto e = h.register_io([raw](const std::vector<sa::InputBuffer>* in, std::span<sa::OutputBuffer> out) {
        tap_io_proc(*raw, in, out);
      }))
    return std::unexpected(OpenError{fmt::format("sound server error {} while creating the IO proc", e->status), std::move(tap)});
  auto t0 = clock.now();
  if (auto e = h.start()) {
    h.unregister_io();
    return std::unexpected(OpenError{fmt::format("sound server error {} while starting IO", e->status), std::move(tap)});
  }
  st->start_duration = micros(clock.now() - t0);
  auto out = std::unique_ptr<TapStream>(new TapStream());
  out->tap_ = std::move(tap);
  out->state_ = std::move(st);
  return out;
}

TapStream::~TapStream() {
  if (!tap_.handle) return;
  tap_.handle->stop();
  tap_.handle->unregister_io();
  if (log::enabled(kTarget, log::Level::info)) {
    const auto li = state_->last_input;
    log::info(kTarget, "scribe tap IO stopped: {} cycles, {} frames; last input {} buffer(s), first {} ch x {} bytes",
              state_->cycles, state_->frames, li >> 48, (li >> 32) & 0xFFFF, li & 0xFFFFFFFFull);
  }
  state_.reset();
  tap_.handle.reset();
}

}  // namespace bf::scribe
