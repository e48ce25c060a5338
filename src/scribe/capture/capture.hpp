// Capture streams: one thread per stream opens the microphone (audio device layer) or the far
// end (a system-audio tap), answers its starter exactly once (the device name, or why it
// could not open), keeps the stream running until told to stop, then tears it down. The
// audio never passes through this thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "platform/audio/audio_host.hpp"
#include "platform/system_audio/system_audio.hpp"
#include "scribe/capture/sample_path.hpp"
#include "scribe/capture/tap.hpp"

namespace bf::scribe {

enum class StreamKind { Microphone, Loopback };
std::string_view stream_kind_text(StreamKind k);  // "Microphone", "Loopback"

struct CaptureError {
  enum class Kind { NoDevice, DeviceNotFound, DeviceConfig, Stream, Io } kind = Kind::Stream;
  std::string detail;  // the direction word, the name, or the text
  // "no {} device is available", "device '{}' not found", "device config: {}", "stream: {}", "io: {}"
  std::string text() const;
  static CaptureError no_device(std::string word) { return {Kind::NoDevice, std::move(word)}; }
  static CaptureError not_found(std::string name) { return {Kind::DeviceNotFound, std::move(name)}; }
  static CaptureError config(std::string t) { return {Kind::DeviceConfig, std::move(t)}; }
  static CaptureError stream(std::string t) { return {Kind::Stream, std::move(t)}; }
  static CaptureError io(std::string t) { return {Kind::Io, std::move(t)}; }
};

// Where the streams come from, and the clock every wait and write-out reads.
struct CaptureHosts {
  std::shared_ptr<platform::audio::AudioHost> mic;
  std::shared_ptr<platform::system_audio::SystemAudioHost> system;  // null: no far end possible
  std::shared_ptr<Clock> clock = Clock::system();
  // How long a starter waits for a capture thread's one reply.
  std::chrono::milliseconds open_deadline{10000};
};

using CaptureReply = std::variant<std::string, CaptureError>;

struct CaptureRequest {
  Sender<CaptureReply> reply;
  Receiver<bool> stop;
  fs::path raw_path;
  std::optional<std::string> device;
  std::shared_ptr<RawStreamWriter> writer;
  std::shared_ptr<StreamStats> status;
  std::shared_ptr<TapSlot> tap_slot;
  StreamKind kind = StreamKind::Microphone;
  bool noise_reduction = false;
  CaptureHosts hosts;
};

// The body of a capture thread.
void start_capture(CaptureRequest request);

}  // namespace bf::scribe
