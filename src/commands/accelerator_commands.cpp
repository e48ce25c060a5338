// How speech recognition computes and which detector gates the microphone. A compute change
// is stored and marks the loaded model for reloading, so the next load builds it with the new
// choice; nothing loads now. A detector change rebuilds the detector first and is stored only
// when that worked.
#include "audio/recording_manager.hpp"
#include "commands/arm_support.hpp"
#include "managers/transcription/manager.hpp"
#include "managers/transcription/native_engine.hpp"

namespace bf::commands {

namespace {

using transcription::TranscriptionManager;

// Store, then let the next load rebuild the engine and drop the pack kept warm with the old
// choice. An unchanged value goes through the same steps.
Answer change_compute(Call& c, const std::function<void(settings::AppSettings&)>& set) {
  auto store = settings_store_of(c);
  if (!store) return err(store.error());
  if (auto r = change_settings(**store, set); !r) return r;
  if (auto tm = c.parts().transcription) tm->request_reload();
  return ok();
}

// The graphics devices of the native engine, listed once per process.
const std::vector<types::GpuDeviceOption>& gpu_devices() {
  static const std::vector<types::GpuDeviceOption> list = [] {
    std::vector<types::GpuDeviceOption> out;
    for (const auto& d : transcription::list_devices()) {
      if (d.type != 1 && d.type != 2) continue;
      out.push_back({transcription::device_identity(d), d.description.empty() ? d.name : d.description,
                     d.memory_total / 1048576});
    }
    return out;
  }();
  return list;
}

}  // namespace

void add_accelerator_arms(Arms& arms) {
  (void)arms.add("change_transcribe_accelerator_setting", [](Call& c) -> Answer {
    auto v = c.args().get<settings::TranscribeAcceleratorSetting>("accelerator");
    return change_compute(c, [&](settings::AppSettings& s) { s.transcribe_accelerator = v; });
  });
  (void)arms.add("change_ort_accelerator_setting", [](Call& c) -> Answer {
    auto v = c.args().get<settings::OrtAcceleratorSetting>("accelerator");
    return change_compute(c, [&](settings::AppSettings& s) { s.ort_accelerator = v; });
  });
  (void)arms.add("change_transcribe_gpu_device", [](Call& c) -> Answer {
    auto v = c.args().get<std::optional<std::string>>("device");
    return change_compute(c, [&](settings::AppSettings& s) { s.transcribe_gpu_device = v; });
  });
  (void)arms.add("get_available_accelerators", [](Call&) -> Answer {
    try {
      types::AvailableAccelerators a;
      a.transcribe = {"auto", "cpu", "gpu"};
      a.ort = {"cpu"};
      a.gpu_devices = gpu_devices();
      return answer(a);
    } catch (const std::exception&) {
      return err("get_available_accelerators panicked");
    }
  });
  (void)arms.add("change_vad_backend_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    auto backend = c.args().get<settings::VadBackend>("backend");
    if ((*store)->settings_from_store().vad_backend == backend) return ok();
    auto rec = c.need(c.parts().recording, "audioRecordingManager");
    if (!rec) return err(rec.error());
    Result<void> switched;
    try {
      switched = (*rec)->set_vad_backend(static_cast<audio::VadBackend>(backend));
    } catch (const std::exception& e) {
      return err(fmt::format("audio task join failed: {}", e.what()));
    }
    if (!switched) return err(fmt::format("Failed to update VAD backend: {}", switched.error().full()));
    return change_settings(**store, [&](settings::AppSettings& s) { s.vad_backend = backend; });
  });
}

}  // namespace bf::commands
