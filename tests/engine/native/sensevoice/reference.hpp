// An independent double-precision reference of the sensevoice network, written from the
// model's definition and computed straight from a fixture's stored weight values.
#pragma once

#include <vector>

#include "tools/sensevoice_fixture/sensevoice_fixture.hpp"

namespace bf::reference::sensevoice {

// LFR features (T frames of d_input, already normalised) and the query rows to
// log-probabilities [T + 4][n_vocab].
std::vector<std::vector<double>> log_probs(const bf::fixtures::SenseVoiceFixture& fx, const std::vector<float>& feats,
                                           int T, int lang_row, int textnorm_row);

// Greedy CTC (blank 0) over the log-probabilities.
std::vector<int> greedy(const std::vector<std::vector<double>>& lp);

}  // namespace bf::reference::sensevoice
