// What the dictation flow offers the rest of the application.
//
//  - DictationApp (app.hpp): the handle the app fills with its managers and collaborators.
//  - DictationPorts and its interfaces (ports.hpp): what the dictation needs of the app.
//  - DictationRoad (road.hpp): the stages after the stop, each with its request.
//  - TranscriptionCoordinator, start_transcription_coordinator (coordinator.hpp): the one
//    channel and thread that turn every start and stop request into the dictation's stages.
//  - ShortcutAction, TranscribeAction, FinishAndSendAction, TestAction (actions.hpp).
//  - cancel_current_operation (cancel.hpp).
//  - emit_stream_phase (stream_phase.hpp).
#pragma once

#include "dictation/actions.hpp"
#include "dictation/app.hpp"
#include "dictation/cancel.hpp"
#include "dictation/coordinator.hpp"
#include "dictation/ports.hpp"
#include "dictation/road.hpp"
#include "dictation/stream_phase.hpp"
