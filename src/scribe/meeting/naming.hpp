// Names of meeting folders and pages: the slug of a title and a free path beside a taken one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bf::scribe {

// Letters and digits lower-cased, every other run one "-", at most 60 characters; "meeting"
// when nothing is left.
std::string slugify_title(std::string_view title);

// The path itself when nothing is there, else "<stem>-N<ext>" with the first free N from 2.
std::filesystem::path unique_path(const std::filesystem::path& path);

}  // namespace bf::scribe
