// The system-audio port: what the meeting recorder needs to hear what the computer plays.
// A "tap" is one prepared capture of an output device's mix (on Linux the monitor source of
// a PulseAudio sink, which PipeWire serves too); once started, its IO procedure is called on
// the host's own IO thread with the cycle's input buffers and output buffers to silence.
// Two hosts: VirtualSystemAudioHost (tests: WAV-fed, stalls, late first cycle, format and
// start failures) and the PulseAudio host. Also here: which processes hold a microphone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bf::platform::system_audio {

using ObjectId = std::uint32_t;

// A failure of the sound server: a status (negative numbers are the server's own error
// codes, -1 where a read succeeded but gave nothing) and a text for the log.
struct HostError {
  std::int32_t status = -1;
  std::string text;
};

template <class T>
struct HostResult {
  std::optional<T> value;
  HostError error;
  explicit operator bool() const { return value.has_value(); }
};

// One input buffer of an IO cycle: interleaved samples, `channels` per frame.
struct InputBuffer {
  const void* data = nullptr;
  std::uint32_t channels = 0;
  std::uint32_t bytes = 0;
};
struct OutputBuffer {
  void* data = nullptr;
  std::uint32_t bytes = 0;
};
// Called once per IO cycle on the host's IO thread. `inputs` is null when the cycle has no
// input list at all.
using IoProc = std::function<void(const std::vector<InputBuffer>* inputs, std::span<OutputBuffer> outputs)>;

// A stream description as the server reports it for a tap.
struct TapFormat {
  bool linear_pcm = true;
  bool is_float = true;
  std::uint32_t bits_per_channel = 32;
  double sample_rate = 48000;
  std::uint32_t channels = 2;
};

// Which processes a tap hears: every one, or every one but this application.
enum class TapScope { everything, all_but_self };

// One created tap with its reading device. Destroying it releases both.
class Tap {
 public:
  virtual ~Tap() = default;
  virtual ObjectId tap_id() const = 0;
  virtual ObjectId reader_id() const = 0;
  // The tap's stream format.
  virtual HostResult<TapFormat> format() = 0;
  // The reading device's nominal rate; nothing when it cannot be read.
  virtual std::optional<double> nominal_rate() = 0;
  // Registers the IO procedure (once) and starts delivering; `register_io` fails with the
  // server's status, as does `start`. stop() is idempotent and returns only when the
  // procedure can no longer run.
  virtual std::optional<HostError> register_io(IoProc proc) = 0;
  virtual std::optional<HostError> start() = 0;
  virtual void stop() = 0;
  virtual void unregister_io() = 0;
};

struct TapRequest {
  ObjectId device = 0;          // the output device tapped
  std::string tap_name;         // "Brook Fen meeting tap 123.0"
  std::string reader_name;      // "Brook Fen meeting loopback 123.0"
  std::string reader_uid;
  TapScope scope = TapScope::everything;
};

// A process running audio input.
struct InputProcess {
  std::int32_t pid = 0;
  std::string app_id;                 // the sound server's application id or binary name; may be empty
  std::optional<std::string> path;    // the executable, when it can be read
};

class SystemAudioHost {
 public:
  virtual ~SystemAudioHost() = default;
  // Every device the server knows (outputs first), in its order.
  virtual HostResult<std::vector<ObjectId>> devices() = 0;
  virtual std::optional<std::string> device_name(ObjectId id) = 0;
  virtual std::optional<std::string> device_uid(ObjectId id) = 0;
  // Nothing when it cannot be read; 0 when there is no default output.
  virtual HostResult<ObjectId> default_output_device() = 0;
  virtual HostResult<std::unique_ptr<Tap>> create_tap(const TapRequest& request) = 0;
  // Whether the output device is playing for someone right now; nothing when it cannot be
  // read.
  virtual std::optional<bool> device_running(ObjectId id) = 0;
  // Processes that run audio input right now, in the server's order; the server's error when
  // it cannot be asked.
  virtual HostResult<std::vector<InputProcess>> input_processes() = 0;
};

// The desktop's host: PulseAudio's client API on the session's server (PULSE_SERVER and the
// usual runtime folder apply). Never null; a host without a server fails each call.
std::shared_ptr<SystemAudioHost> make_pulse_host(std::string application_name = "Brook Fen");

}  // namespace bf::platform::system_audio
