#include "audio/vad.hpp"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.hpp"

namespace bf::audio {

std::string_view vad_backend_name(VadBackend b) {
  return b == VadBackend::silero ? "Silero" : "Earshot";
}

namespace {
Error wrong_length(std::size_t want, std::size_t got) {
  return Error(fmt::format("expected {} samples, got {}", want, got));
}
Ort::Env& ort_env() {
  static Ort::Env env = [] {
    // No usage records to Microsoft (see the ONNX engines' environment).
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
    Ort::Env made(ORT_LOGGING_LEVEL_WARNING, "brook-fen-vad");
    made.DisableTelemetryEvents();
    return made;
  }();
  return env;
}
}  // namespace

// ---- Silero ---------------------------------------------------------------------------

struct SileroVad::Impl {
  Ort::Session session{nullptr};
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::array<float, 128> h{}, c{};
  std::array<std::int64_t, 1> sr{16000};
  std::vector<float> input;
  float threshold = 0.3f;
};

SileroVad::~SileroVad() = default;

Result<std::unique_ptr<SileroVad>> SileroVad::create(const std::filesystem::path& model) {
  auto impl = std::make_unique<Impl>();
  try {
    Ort::SessionOptions opts;
    opts.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
    opts.SetIntraOpNumThreads(1);
    opts.SetInterOpNumThreads(1);
    impl->session = Ort::Session(ort_env(), model.c_str(), opts);
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to create VAD: {}", e.what()));
  }
  impl->input.resize(480);
  std::unique_ptr<SileroVad> v(new SileroVad());
  v->impl_ = std::move(impl);
  return v;
}

Result<float> SileroVad::probability(std::span<const float> frame) {
  if (frame.size() != 480) return fail(wrong_length(480, frame.size()));
  Impl& m = *impl_;
  std::copy(frame.begin(), frame.end(), m.input.begin());
  try {
    const std::array<std::int64_t, 2> in_shape{1, 480};
    const std::array<std::int64_t, 3> st_shape{2, 1, 64};
    std::array<Ort::Value, 4> inputs{
        Ort::Value::CreateTensor<float>(m.mem, m.input.data(), m.input.size(), in_shape.data(), 2),
        Ort::Value::CreateTensor<std::int64_t>(m.mem, m.sr.data(), 1, nullptr, 0),
        Ort::Value::CreateTensor<float>(m.mem, m.h.data(), m.h.size(), st_shape.data(), 3),
        Ort::Value::CreateTensor<float>(m.mem, m.c.data(), m.c.size(), st_shape.data(), 3)};
    static const char* in_names[] = {"input", "sr", "h", "c"};
    static const char* out_names[] = {"output", "hn", "cn"};
    auto out = m.session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 4, out_names, 3);
    const float p = out[0].GetTensorData<float>()[0];
    const float* hn = out[1].GetTensorData<float>();
    const float* cn = out[2].GetTensorData<float>();
    std::copy(hn, hn + 128, m.h.begin());
    std::copy(cn, cn + 128, m.c.begin());
    return p;
  } catch (const std::exception& e) {
    return fail(fmt::format("Silero VAD error: {}", e.what()));
  }
}

Result<bool> SileroVad::is_voice(std::span<const float> frame) {
  auto p = probability(frame);
  if (!p) return fail(p.error());
  return *p > impl_->threshold;
}

Result<std::optional<std::span<const float>>> SileroVad::push_frame(std::span<const float> frame) {
  auto v = is_voice(frame);
  if (!v) return fail(v.error());
  if (*v) return std::optional<std::span<const float>>(frame);
  return std::optional<std::span<const float>>();
}

void SileroVad::reset() {
  impl_->h.fill(0.0f);
  impl_->c.fill(0.0f);
}

// ---- Earshot --------------------------------------------------------------------------

EarshotVad::EarshotVad() : state_(std::make_unique<State>()), scratch_(256) {}

Result<float> EarshotVad::probability(std::span<const float> frame) {
  if (frame.size() != 256) return fail(wrong_length(256, frame.size()));
  std::span<const float> x = frame;
  bool over = false;
  for (float s : frame) {
    if (!std::isfinite(s)) return fail("Earshot VAD input contained a non-finite sample");
    over |= std::fabs(s) > 1.0f;
  }
  if (over) {
    for (std::size_t i = 0; i < 256; ++i) scratch_[i] = std::clamp(frame[i], -1.0f, 1.0f);
    x = scratch_;
  }
  State& st = *state_;
  // Energy of a first-difference-emphasised signal favours the voice band over hum.
  double energy = 0, zc = 0;
  double prev = st.prev;
  for (std::size_t i = 0; i < 256; ++i) {
    const double e = x[i] - 0.9 * prev;
    energy += e * e;
    if ((x[i] >= 0) != (prev >= 0)) zc += 1;
    prev = x[i];
  }
  st.prev = prev;
  const double db = 10.0 * std::log10(energy / 256.0 + 1e-10);
  const double zcr = zc / 256.0;
  // Noise floor: falls fast, rises slowly.
  if (st.frames == 0 || db < st.noise_db) st.noise_db = 0.7 * st.noise_db + 0.3 * db;
  else st.noise_db += 0.02 * (db - st.noise_db);
  if (st.frames == 0) st.noise_db = std::min(db, -50.0);
  ++st.frames;
  const double snr = db - std::max(st.noise_db, -75.0);
  // Hiss has a very high zero-crossing rate; voiced speech a moderate one.
  const double zc_penalty = zcr > 0.35 ? (zcr - 0.35) * 20.0 : 0.0;
  const double z = (snr - 9.0) / 3.0 - zc_penalty - (db < -55.0 ? 4.0 : 0.0);
  return static_cast<float>(1.0 / (1.0 + std::exp(-z)));
}

Result<bool> EarshotVad::is_voice(std::span<const float> frame) {
  auto p = probability(frame);
  if (!p) return fail(p.error());
  return *p >= 0.5f;
}

Result<std::optional<std::span<const float>>> EarshotVad::push_frame(std::span<const float> frame) {
  auto v = is_voice(frame);
  if (!v) return fail(v.error());
  if (*v) return std::optional<std::span<const float>>(frame);
  return std::optional<std::span<const float>>();
}

void EarshotVad::reset() { *state_ = State{}; }

// ---- smoother -------------------------------------------------------------------------

SmoothedVad::SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, std::uint32_t prefill,
                         std::uint32_t hangover, std::uint32_t onset)
    : inner_(std::move(inner)), prefill_frames_(prefill), hangover_frames_(hangover),
      onset_frames_(onset) {}

Result<std::optional<std::span<const float>>> SmoothedVad::push_frame(std::span<const float> frame) {
  using Out = std::optional<std::span<const float>>;
  ring_.push_back({std::vector<float>(frame.begin(), frame.end()), false, false});
  while (ring_.size() > prefill_frames_ + 1) ring_.pop_front();
  auto v = inner_->is_voice(frame);
  if (!v) return fail(v.error());
  ring_.back().voiced = *v;
  if (in_speech_) {
    if (*v) {
      hangover_counter_ = hangover_frames_;
    } else if (hangover_counter_ == 0) {
      in_speech_ = false;
      return Out();
    } else {
      --hangover_counter_;
    }
    ring_.back().emitted = true;
    return Out(std::span<const float>(ring_.back().samples));
  }
  if (!*v) {
    onset_counter_ = 0;
    return Out();
  }
  ++onset_counter_;
  if (onset_counter_ < onset_frames_) return Out();
  in_speech_ = true;
  hangover_counter_ = hangover_frames_;
  onset_counter_ = 0;
  output_.clear();
  for (auto& r : ring_) {
    output_.insert(output_.end(), r.samples.begin(), r.samples.end());
    r.emitted = true;
  }
  return Out(std::span<const float>(output_));
}

Result<bool> SmoothedVad::is_voice(std::span<const float> frame) {
  auto r = push_frame(frame);
  if (!r) return fail(r.error());
  return r->has_value();
}

std::optional<VadDebugState> SmoothedVad::debug_state() const {
  VadDebugState d;
  for (auto it = ring_.rbegin(); it != ring_.rend() && !it->emitted; ++it) {
    ++d.withheld_frames;
    if (it->voiced) ++d.voiced;
  }
  d.onset_counter = onset_counter_;
  d.hangover_counter = hangover_counter_;
  d.in_speech = in_speech_;
  return d;
}

void SmoothedVad::reset() {
  inner_->reset();
  ring_.clear();
  output_.clear();
  hangover_counter_ = onset_counter_ = 0;
  in_speech_ = false;
}

std::uint32_t vad_frames(std::uint32_t ms, std::size_t f) {
  const std::uint64_t num = static_cast<std::uint64_t>(ms) * 16000;
  const std::uint64_t den = static_cast<std::uint64_t>(f) * 1000;
  return static_cast<std::uint32_t>((num + den - 1) / den);
}

Result<VadSetup> create_vad(VadBackend backend, const std::filesystem::path& resource_dir) {
  std::unique_ptr<VoiceActivityDetector> inner;
  if (backend == VadBackend::silero) {
    const auto path = resource_dir / "resources/models/silero_vad_v4.onnx";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
      return fail(fmt::format("Failed to resolve VAD path: {} not found", path.string()));
    auto s = SileroVad::create(path);
    if (!s) return fail(fmt::format("Failed to create SileroVad: {}", s.error().message()));
    inner = std::move(*s);
  } else {
    inner = std::make_unique<EarshotVad>();
  }
  const std::size_t f = inner->frame_size();
  const std::uint32_t prefill = vad_frames(450, f);
  const std::uint32_t onset = vad_frames(60, f);
  const std::uint32_t long_hangover = vad_frames(1650, f);
  bf::log::info("brook_fen_lib::managers::audio", "Initialized {} VAD backend ({} samples/frame)",
                vad_backend_name(backend), f);
  VadSetup s;
  s.vad = std::make_unique<SmoothedVad>(std::move(inner), prefill, prefill, onset);
  s.hangover_frames = prefill;
  s.long_hangover_frames = long_hangover;
  return s;
}

}  // namespace bf::audio
