#include "managers/transcription/onnx_engines.hpp"

#include "engine/onnx/canary/canary.hpp"
#include "engine/onnx/cohere/cohere.hpp"
#include "engine/onnx/gigaam/gigaam.hpp"
#include "engine/onnx/moonshine/moonshine.hpp"
#include "engine/onnx/moonshine_streaming/moonshine_streaming.hpp"
#include "engine/onnx/parakeet/parakeet.hpp"
#include "engine/onnx/sense_voice/sense_voice.hpp"

namespace bf::transcription {

namespace {

using models::EngineType;

Result<EngineOutput> text_of(onnx::Res<std::string> r) {
  if (!r) return fail(r.error().display());
  EngineOutput out;
  out.text = std::move(*r);
  return out;
}
Result<EngineOutput> text_of(onnx::Res<onnx::TranscriptionResult> r) {
  if (!r) return fail(r.error().display());
  EngineOutput out;
  out.text = std::move(r->text);
  return out;
}

// One adapter for every family: `Run` turns the samples and the request into the
// family's call.
template <typename Engine, typename Run>
class OnnxEngine final : public SpeechEngine {
 public:
  OnnxEngine(Engine e, Run run) : engine_(std::move(e)), run_(std::move(run)) {}
  Result<EngineOutput> run(std::span<const float> samples, const RunRequest& req) override {
    return text_of(run_(engine_, samples, req));
  }
  std::string backend_name() const override { return "onnx"; }

 private:
  Engine engine_;
  Run run_;
};

template <typename Engine, typename Run>
Result<LoadedEngine> wrap(const EngineLoadRequest& req, onnx::Res<Engine> built, Run run) {
  if (!built) return fail(load_failure_message(req.info.engine_type, req.model_id, built.error().display()));
  return LoadedEngine{req.info.engine_type,
                      std::make_unique<OnnxEngine<Engine, Run>>(std::move(*built), std::move(run))};
}

}  // namespace

Result<LoadedEngine> load_onnx_engine(const EngineLoadRequest& req) {
  const auto& dir = req.path;
  switch (req.info.engine_type) {
    case EngineType::SenseVoice:
      return wrap(req, onnx::SenseVoiceEngine::load(dir), [](onnx::SenseVoiceEngine& e, auto s, const RunRequest& r) {
        return e.transcribe(s, r.language.value_or("auto"), r.inverse_text_normalisation);
      });
    case EngineType::Parakeet:
      // The engine adds the quarter second of silence itself.
      return wrap(req, onnx::ParakeetEngine::load(dir),
                  [](onnx::ParakeetEngine& e, auto s, const RunRequest&) { return e.transcribe_samples(s); });
    case EngineType::GigaAM:
      return wrap(req, onnx::GigaAmEngine::load(dir),
                  [](onnx::GigaAmEngine& e, auto s, const RunRequest&) { return e.transcribe(s); });
    case EngineType::Moonshine:
      return wrap(req, onnx::MoonshineEngine::load(dir, 7),
                  [](onnx::MoonshineEngine& e, auto s, const RunRequest&) { return e.transcribe(s); });
    case EngineType::Canary:
      return wrap(req, onnx::CanaryEngine::load(dir), [](onnx::CanaryEngine& e, auto s, const RunRequest& r) {
        bool translate = r.target_language && r.language && *r.target_language != *r.language;
        return e.transcribe(s, r.language, translate);
      });
    case EngineType::MoonshineStreaming:
      return wrap(req, onnx::MoonshineStreamingEngine::load(dir, onnx::Quantization::FP32, 0),
                  [](onnx::MoonshineStreamingEngine& e, auto s, const RunRequest&) { return e.transcribe(s); });
    case EngineType::Cohere:
      return wrap(req, onnx::CohereEngine::load(dir), [](onnx::CohereEngine& e, auto s, const RunRequest& r) {
        return e.transcribe(s, onnx::CohereOptions{r.language, false});
      });
    case EngineType::TranscribeNative: break;
  }
  return fail(load_failure_message(req.info.engine_type, req.model_id, "not an ONNX model"));
}

}  // namespace bf::transcription
