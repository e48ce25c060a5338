// The headless model listing ("--list-models", with "--json" for machine-readable output).
#pragma once

#include <string>
#include <vector>

#include "managers/models/model_info.hpp"

namespace bf::models {

struct ListModelsOutput {
  std::string out;  // for standard output
  std::string err;  // for standard error
  int status = 0;   // 0 success, 1 serialisation failure
};

// `models` in the order the registry lists them.
ListModelsOutput list_models_output(const std::vector<ModelInfo>& models, bool json);

}  // namespace bf::models
