// Extractive meeting notes: a summary of the transcript's most central sentences, up to three
// key points and action items ("owner: task"), from word statistics and fixed cue patterns
// (English, with Hebrew cues for action items). Also the sentence splitting, tokens, word
// lists and stemming that the title derivation shares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scribe/writer/records.hpp"

namespace bf::scribe {

struct Sentence {
  std::string label;
  std::string text;  // trimmed, never empty
};

struct MeetingNotes {
  std::string summary;
  std::vector<std::string> key_points;  // at most 3
  std::vector<std::string> action_items;
};

MeetingNotes summarize(const std::vector<TranscriptLine>& lines);
std::vector<Sentence> split_sentences(const std::vector<TranscriptLine>& lines);
std::vector<std::string> sentence_tokens(std::string_view text);
std::string fold_word(std::string_view token);
std::string stem_word(std::string_view folded);
std::vector<std::string> content_words(std::string_view text);
bool is_question(std::string_view text);
std::string finish_sentence(std::string_view text);
std::string clean_clause(std::string_view clause);
std::string strip_fillers(std::string_view clause);
std::vector<std::string> split_clauses(std::string_view sentence);
bool is_commitment(std::string_view clause);
// The item text, or empty when the clause holds none.
std::string extract_action_item(std::string_view clause, std::string_view label);
bool is_agenda_sentence(std::string_view sentence);
bool first_clause_is_commitment(std::string_view sentence);

bool is_common_word(std::string_view w);
bool is_meeting_filler_word(std::string_view w);
bool is_hebrew_common_word(std::string_view w);
bool is_non_person_subject(std::string_view w);

}  // namespace bf::scribe
