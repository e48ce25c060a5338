// A driver of the core for tests and for people scripting the app: it starts the core on the
// virtual desktop (a virtual microphone and speaker) with a given data folder, runs commands
// given as JSON lines and prints each answer and every emitted event as one JSON line.
//
// Input lines (blank lines and lines starting with "#" are skipped):
//   {"cmd": "set_log_level", "args": {"level": "info"}}      a command; waits for its answer
//   {"cmd": "download_model", "args": {...}, "wait": false}   starts it and goes on
//   {"wait_all": true}                                        waits for every started command
//   {"feed_wav": "clip.wav"}                                  plays a WAV into the microphone
//   {"record": "clip.wav"}                                    records a dictation of the WAV on
//                                                             the microphone and transcribes it
//   {"feed_far_wav": "clip.wav"}                              plays a WAV on the system output
//                                                             (a meeting's far end)
//   {"drain": true}                                           waits until both have played
//   {"wait_meeting": true}                                    waits until no meeting records or
//                                                             is transcribed
//   {"recover": true}                                         recovers interrupted meetings and
//                                                             transcribes them, as a launch does
//   {"wait_read": true}                                       waits until read aloud is neither
//                                                             rendering nor playing, then prints
//                                                             what the speaker played since the
//                                                             last wait_read
// Output lines:
//   {"answer": <cmd>, "ok": <result>}  or  {"answer": <cmd>, "error": "<text>"}
//   {"event": "<name>", "payload": <payload>}
//   {"opened": "<target>"}                                    what the opener was asked to open
//   {"record": {"samples": n, "text": "..."}} or {"record": {"error": "..."}}
//   {"read_played": {"sounding_frames": n}}                   frames of the speaker that were not
//                                                             silent
#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace bf::invoke {

struct Options {
  std::filesystem::path data_dir;
  std::filesystem::path resource_dir;               // empty: found beside the executable
  std::optional<std::string> hub_url;               // the model hub's base address
  std::optional<std::filesystem::path> catalog;     // a catalog document instead of the embedded one
  std::uint32_t mic_rate = 16000;                   // the virtual microphone's rate (mono)
};

// Runs the script to its end; 0 when every line could be read, 2 for a malformed line
// (reported and skipped), 1 when the core could not start.
int run(const Options& options, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace bf::invoke
