// The text after the engine: `post_process_transcription` turns a finished transcript into
// the text that is delivered. Its steps, each optional and guarded (a step that is off, not
// ready or failing leaves the text of the step before): Simplified/Traditional Chinese
// conversion, auto-fix by the local engine, spoken punctuation, clean-up by a language model
// and translation into the output language. It never fails.
#pragma once

#include <string_view>

#include "dictation/post_process_context.hpp"

namespace bf::dictation {

// The pipeline. Blocking: run it off the main thread. `post_process` runs the language-model
// clean-up; `alt` uses the alternate language pair; `interactive` is true only for a live
// dictation (phase events, no waiting for the engine, auto-fix learning).
PostProcessResult post_process_transcription(const PostProcessContext& app, std::string_view transcription,
                                             bool post_process, bool alt, bool interactive);

}  // namespace bf::dictation
