// Making a model the dictation model: checks it, repairs the choice for the dictation
// language, stores it in the settings and loads it, undoing the settings change when the
// load fails.
#pragma once

#include <string>

#include "base/error.hpp"
#include "managers/models/model_manager.hpp"

namespace bf::models {

// What selection needs of the transcription manager.
class ModelLoadHost {
 public:
  virtual ~ModelLoadHost() = default;
  // Takes the single-flight loading flag; false when a load already holds it.
  virtual bool try_begin_loading() = 0;
  // Clears the flag and wakes whoever waits for the load to finish.
  virtual void end_loading() = 0;
  // Loads the model while the flag is held; the error's message is meant for the user.
  virtual Result<void> load_model(const std::string& model_id) = 0;
};

// Returns the error text for the caller (the page, the tray or the command line).
Result<void> select_model(const ModelManager& models, ModelLoadHost& host, const std::string& requested_id);

}  // namespace bf::models
