// What the audio library offers the rest of the application.
//
//  - AudioRecordingManager (recording_manager.hpp): the one owner of the microphone; start,
//    stop and cancel a dictation's recording, the output mute, the readiness waiter and the
//    audio settings operations. Built from a ManagerContext (audio host, clock, settings,
//    event sink, resource and data folders, mute tool, lid sensor, live feed, sounds).
//  - FeedbackSounds and feedback_sound_path (feedback.hpp): start, stop and test sounds.
//  - save_wav (wav_writer.hpp): a recording as a 16 kHz mono 16-bit WAV file.
//  - list_input_devices (devices.hpp): the microphones for the settings page.
//  - recorder_loop (recorder.hpp): the capture chain on its own, for the headless run.
//  - StreamFeed (stream_feed.hpp): the live-preview tap the transcription manager owns.
//  - StoreSettingsAccess (settings_bridge.hpp): the settings port on the settings store.
// The platform layer under it is platform/audio (virtual and PortAudio hosts).
#pragma once

#include "audio/devices.hpp"
#include "audio/feedback.hpp"
#include "audio/recorder.hpp"
#include "audio/recording_manager.hpp"
#include "audio/settings_bridge.hpp"
#include "audio/stream_feed.hpp"
#include "audio/wav_writer.hpp"
