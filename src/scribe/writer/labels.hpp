// What a far-end person is called (the name the user gave, else the label pattern with the
// number, after following merges) and the note of an interrupted recording's page.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "scribe/writer/records.hpp"
#include "scribe/writer/speakers_file.hpp"

namespace bf::scribe {

std::uint32_t resolve_merged_person(const std::map<std::uint32_t, std::uint32_t>& merged, std::uint32_t person);
std::string person_label(std::string_view pattern, std::uint32_t person);
std::string person_display_label(const SpeakersFile& file, std::uint32_t person, std::string_view pattern);
std::string interruption_note(const Interruption& interruption);

}  // namespace bf::scribe
