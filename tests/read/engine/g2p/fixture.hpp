// A small hand-made word list with the rows the pronunciation rules quote, in the lists' own
// line syntax, for both dialects.
#pragma once

#include <memory>
#include <string>

#include "read/engine/g2p/lexicon.hpp"

namespace bf::read::test {

inline const char* kFixtureUS =
    "A\tˈA\nB\tbˈi\nC\tsˈi\nD\tdˈi\nE\tˈi\nF\tˈɛf\nG\tʤˈi\nH\tˈAʧ\nI\tˈI\nJ\tʤˈA\nK\tkˈA\nL\tˈɛl\nM\tˈɛm\n"
    "N\tˈɛn\nO\tˈO\nP\tpˈi\nQ\tkjˈu\nR\tˈɑɹ\nS\tˈɛs\nT\ttˈi\nU\tjˈu\nV\tvˈi\nW\tdˈʌbᵊljˌu\nX\tˈɛks\nY\twˈI\nZ\tzˈi\n"
    "AI\tˌAˈI\nIoT\tˌIˌOtˈi\n"
    "a\tɐ\nam\tˈæm\nand\tænd\nat\tæt\nbe\t@DEFAULT=bi|None=bˈi\nblog\tblˈɑɡ\ncent\tsˈɛnt\ndog\tdˈɔɡ\n"
    "dollar\tdˈɑləɹ\ndot\tdˈɑt\ne.g.\tˌiʤˈi\netc.\tˌɛtsˈɛtəɹə\neuro\tjˈʊɹO\nfive\tfˈIv\nfifty\tfˈɪfti\nfirst\tfˈɜɹst\n"
    "four\tfˈɔɹ\nfourteen\tfˌɔɹtˈin\nhello\thəlˈO\nhundred\thˈʌndɹəd\nhundredth\thˈʌndɹədθ\nin\tɪn\n"
    "minus\tmˈInəs\nminute\t@DEFAULT=mˈɪnət|ADJ=mInˈut\nnasa\tnˈæsə\nnato\tnAtO\nnine\tnˈIn\nnineteen\tnˌIntˈin\n"
    "ninety\tnˈInti\noh\tˈO\none\twˈʌn\nparis\tpˈæɹɪs\npence\tpˈɛns\npercent\tpəɹsˈɛnt\npodcast\tpˈɔdkˌæst\n"
    "point\tpˈYnt\npolish\t@DEFAULT=pˈɑlɪʃ|NNP=pˈOlɪʃ\npound\tpˈWnd\nread\t@DEFAULT=ɹˈid|VBD=ɹˈɛd|VBN=ɹˈɛd|VBP=ɹˈɛd|ADJ=ɹˈɛd\n"
    "route\tɹˈut\nsecond\tsˈɛkənd\nseven\tsˈɛvən\nsix\tsˈɪks\nsixty\tsˈɪksti\nslash\tslˈæʃ\nstart\tstˈɑɹt\n"
    "ten\ttˈɛn\nthat\t@DEFAULT=ðæt|DT=ðˈæt\nthe\tðə\nthousand\tθˈWzənd\nthousandth\tθˈWzəndθ\nthree\tθɹˈi\n"
    "to\ttˈu\ntweet\ttwˈit\ntwenty\ttwˈɛnti\ntwo\ttˈu\nu.s.\tˈʌs\nused\t@DEFAULT=jˈuzd|VBD=jˈust\nversus\tvˈɜɹsəs\n"
    "world\twˈɜɹld\nzero\tzˈiɹO\nbed\tbˈɛd\nfit\tfˈɪt\nlift\tlˈɪft\nsee\tsˈi\nplus\tplˈʌs\nmillion\tmˈɪljən\n"
    "dollars\tdˈɑləɹz\nbook\tbˈʊk\nwater\twˈɔɾəɹ\nforty\tfˈɔɹti\ndon't\tdˈOnt\nx2\tˌɛkstˈu\n"
    "eight\tˈAt\nit\tˈɪt\n";

inline const char* kFixtureGB =
    "A\tˈA\nB\tbˈiː\nS\tˈɛs\nU\tjˈuː\nhello\thəlˈQ\ntweet\ttwˈiːt\nbed\tbˈɛd\nfit\tfˈɪt\nfather\tfˈɑːðə\n"
    "one\twˈʌn\nfive\tfˈIv\ntwo\ttˈuː\npound\tpˈWnd\npence\tpˈɛns\nand\tand\nfifty\tfˈɪfti\n";

inline std::shared_ptr<const EnglishLexicon> us() {
  static auto l = EnglishLexicon::parse(kFixtureUS, false);
  return l;
}
inline std::shared_ptr<const EnglishLexicon> gb() {
  static auto l = EnglishLexicon::parse(kFixtureGB, true);
  return l;
}
// The plain phonemes of a fixture word.
inline std::string P(const char* w) { return *us()->plain_pronunciation(w); }

}  // namespace bf::read::test
