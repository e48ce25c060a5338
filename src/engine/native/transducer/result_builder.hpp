// Turns decoded token emissions into the session's result: tokens with millisecond times,
// words split at the word-start marker, one segment, the normalised full text and the raw
// text, trimmed to the requested timestamp granularity.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/native/core/model.hpp"
#include "engine/native/transducer/decoder_heads.hpp"
#include "engine/native/transducer/vocab.hpp"

namespace transcribe::parakeet {

// "<ll-RR>"-style language tags: "<", 2-3 lowercase letters, "-", 2-4 letters, ">".
bool is_language_tag(const std::string& text);

// Offline result: fills `out` (left not present when no token is kept).
void build_offline_result(const Vocab& vocab, const std::vector<TokenEmission>& emissions, double ms_per_frame,
                          bool keep_special, std::int32_t timestamps, std::int32_t model_granularity, ResultSet& out);

// Stream result: tokens only, no words or segments. Present whenever something was decoded.
void build_stream_result(const Vocab& vocab, const std::vector<TokenEmission>& emissions, double ms_per_frame,
                         bool keep_special, ResultSet& out);

}  // namespace transcribe::parakeet
