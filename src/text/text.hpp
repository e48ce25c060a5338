// Text post-processing: the passes a transcript goes through on its way to the user
// (custom words, filler filter, learned fixes, spoken punctuation) and the text language
// identifier. One header per pass; this one gathers them.
#pragma once

#include "text/custom_words.hpp"
#include "text/filler.hpp"
#include "text/language.hpp"
#include "text/learned_fixes.hpp"
#include "text/spoken_punct.hpp"
#include "text/words.hpp"
