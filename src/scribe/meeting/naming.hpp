// The slug of a meeting title, used in the meeting folder's name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bf::scribe {

// Letters and digits lower-cased, every other run one "-", at most 60 characters; "meeting"
// when nothing is left.
std::string slugify_title(std::string_view title);

}  // namespace bf::scribe
