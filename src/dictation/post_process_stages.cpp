// First slice of the stages: without a local engine or a language-model client in this
// build, auto-fix reports the pack as not installed and the two language-model stages give
// nothing, so the text goes on unchanged.
#include "dictation/post_process_stages.hpp"

#include "base/log.hpp"

namespace bf::dictation::stages {

std::optional<CleanUp> clean_up(const PostProcessContext&, const settings::AppSettings&, const std::string&) {
  return std::nullopt;
}

std::optional<std::string> translate_output(const PostProcessContext&, const settings::AppSettings&,
                                            const std::string&, const std::string&, const std::string&, bool, bool) {
  return std::nullopt;
}

}  // namespace bf::dictation::stages
