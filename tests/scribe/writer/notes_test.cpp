#include <gtest/gtest.h>

#include <fmt/format.h>

#include "scribe/writer/notes.hpp"

namespace bf::scribe {
namespace {

std::vector<TranscriptLine> said(std::string label, std::string text) { return {{std::move(label), std::move(text), 0}}; }

TEST(Notes, WordListsAndStems) {
  EXPECT_TRUE(is_common_word("theyre"));
  EXPECT_TRUE(is_meeting_filler_word("everyones"));
  EXPECT_TRUE(is_hebrew_common_word("יאללה"));
  EXPECT_TRUE(is_non_person_subject("monday"));
  EXPECT_FALSE(is_non_person_subject("may"));
  struct {
    const char* in;
    const char* out;
  } stems[] = {{"bus", "bus"}, {"analysis", "analysis"}, {"cities", "city"}, {"plans", "plan"},
               {"lies", "lie"}, {"status", "status"}, {"class", "class"}, {"items", "item"}, {"cafés", "cafés"}};
  for (const auto& s : stems) EXPECT_EQ(stem_word(s.in), s.out) << s.in;
  EXPECT_EQ(fold_word("Don’t-Stop"), "dontstop");
  EXPECT_EQ(content_words("The 2026 budgets, Q3 plans and the ok"), (std::vector<std::string>{"budget", "plan"}));
}

TEST(Notes, SentencesQuestionsAndFinishing) {
  auto s = split_sentences({{"Me", "Wait... really? Yes!\"Quoted.\" 3.5 stays。end", 0}, {"Them", "  ", 1}});
  std::vector<std::string> texts;
  for (const auto& x : s) texts.push_back(x.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Wait...", "really?", "Yes!", "\"Quoted.", "\" 3.5 stays。", "end"}));
  EXPECT_TRUE(is_question("Can we? \" ”"));
  EXPECT_TRUE(is_question("هل؟"));
  EXPECT_FALSE(is_question(""));
  EXPECT_EQ(finish_sentence(" time is 10:30 "), "time is 10:30.");
  EXPECT_EQ(finish_sentence("done!"), "done!");
  EXPECT_EQ(clean_clause("  we’ll ship it... !  "), "we'll ship it");
  EXPECT_EQ(clean_clause("ready?"), "ready?");
  EXPECT_EQ(strip_fillers("So, okay, well we ship"), "we ship");
  EXPECT_EQ(strip_fillers("Action items: review"), "review");
}

TEST(Notes, ClausesAndActionItems) {
  EXPECT_EQ(split_clauses("So, okay, we need to ship it"), (std::vector<std::string>{"So, okay", "we need to ship it"}));
  EXPECT_EQ(split_clauses("Alpha, and beta; gamma — delta"), (std::vector<std::string>{"Alpha", "beta", "gamma", "delta"}));
  struct {
    const char* label;
    const char* clause;
    const char* item;
  } cases[] = {
      {"Me", "I'll send the deck tomorrow.", "Me: send the deck tomorrow"},
      {"Me", "I'll do it.", "Me: do it"},
      {"Me", "I'll go.", ""},
      {"Them", "Dana will update the roadmap", "Dana: update the roadmap"},
      {"Them", "Monday will be busy", ""},
      {"Them", "So, okay", ""},
      {"Them", "we need to ship it", "Them: We need to ship it"},
      {"Them", "the owner is Kim", "Them: The owner is Kim"},
      {"Them", "אני אשלח את הסיכום מחר", "Them: אני אשלח את הסיכום מחר"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_action_item(c.clause, c.label), c.item) << c.clause;
  EXPECT_TRUE(is_agenda_sentence("Next up, the budget"));
  EXPECT_TRUE(is_agenda_sentence("First item on the list"));
  EXPECT_TRUE(is_agenda_sentence("Action items."));
  EXPECT_FALSE(is_agenda_sentence("Action items for the whole team"));
  EXPECT_FALSE(is_agenda_sentence(""));
  EXPECT_TRUE(first_clause_is_commitment("We will review it, then decide"));
}

TEST(Notes, TooLittleSpeech) {
  for (const auto& lines : {std::vector<TranscriptLine>{}, said("Me", "Okay, yeah, we will do it, right?"),
                            said("Me", "Budget forecast? Vendor pricing?")}) {
    auto n = summarize(lines);
    EXPECT_EQ(n.summary, "_(too little speech to summarize)_");
    EXPECT_TRUE(n.key_points.empty());
  }
  // No candidate (3 tokens each): the one with more content words, the later on a tie.
  EXPECT_EQ(summarize(said("Me", "Budget forecast slipped. Vendor pricing rose")).summary, "Vendor pricing rose.");
  // Questions give no action item.
  EXPECT_TRUE(summarize(said("Me", "Can we ship it by Friday?")).action_items.empty());
}

// n distinct candidate sentences, each with its own two content words.
std::vector<TranscriptLine> candidates(int n) {
  static const char* words[] = {"apple", "banana", "cherry", "damson", "elder", "fennel", "ginger", "hazel",
                                "iris", "juniper", "kale", "lemon", "mango", "nutmeg", "olive", "pepper",
                                "quince", "radish", "sorrel", "tansy", "ugli", "vanilla", "walnut", "yarrow"};
  std::vector<TranscriptLine> out;
  for (int i = 0; i < n; ++i)
    out.push_back({"Me", fmt::format("The {} and {} shipment arrived.", words[i % 24], words[(i + 1) % 24]), double(i)});
  return out;
}

TEST(Notes, SummaryAndKeyPointCounts) {
  struct {
    int candidates;
    std::size_t summary_sentences;
    std::size_t key_points;
  } cases[] = {{7, 4, 0}, {11, 5, 0}, {12, 5, 3}, {20, 5, 3}};
  for (const auto& c : cases) {
    auto n = summarize(candidates(c.candidates));
    std::size_t sentences = 0;
    for (std::size_t at = 0; (at = n.summary.find("arrived.", at)) != std::string::npos; ++at) ++sentences;
    EXPECT_EQ(sentences, c.summary_sentences) << c.candidates;
    EXPECT_EQ(n.key_points.size(), c.key_points) << c.candidates;
  }
  // Sentences that open with the action items heading, or are mostly action items, are no candidates.
  auto n = summarize({{"Me", "Action items are the vendor contract and pricing.", 0},
                      {"Me", "Kim will renew the vendor contract.", 1}});
  EXPECT_EQ(n.summary, "Kim will renew the vendor contract.");
  EXPECT_EQ(n.action_items, (std::vector<std::string>{"Kim: renew the vendor contract"}));
}

TEST(Notes, ActionItemsStopAfterTenAndRepeatOnlyOnce) {
  std::vector<TranscriptLine> lines;
  for (int i = 0; i < 6; ++i)
    lines.push_back({"Me", fmt::format("I'll call vendor {} today, I'll email vendor {} today.", i, i), double(i)});
  lines.push_back({"Me", "I'll call vendor 0 today.", 9});
  auto n = summarize(lines);
  EXPECT_EQ(n.action_items.size(), 10u);
  EXPECT_EQ(n.action_items.front(), "Me: call vendor 0 today");
  EXPECT_EQ(n.action_items.back(), "Me: email vendor 4 today");
}

}  // namespace
}  // namespace bf::scribe
