#include "managers/models/list_models.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bf::models {

namespace {
size_t code_points(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}
}  // namespace

ListModelsOutput list_models_output(const std::vector<ModelInfo>& models, bool json) {
  ListModelsOutput r;
  if (json) {
    try {
      r.out = to_json(models).dump(2) + "\n";
    } catch (const std::exception& e) {
      r.err = fmt::format("error: failed to serialize models: {}\n", e.what());
      r.status = 1;
    }
    return r;
  }
  if (models.empty()) {
    r.out = "No models available.\n";
    return r;
  }
  size_t width = 0;
  for (const auto& m : models) width = std::max(width, code_points(m.id));
  r.out = "Available models (\u2713 = installed):\n";
  for (const auto& m : models) {
    r.out += "  ";
    r.out += m.is_downloaded ? "\u2713" : " ";
    r.out += "  ";
    r.out += m.id;
    r.out.append(width - code_points(m.id), ' ');
    r.out += "  ";
    r.out += m.name;
    if (m.is_recommended) r.out += "  [recommended]";
    r.out += "\n";
  }
  return r;
}

}  // namespace bf::models
