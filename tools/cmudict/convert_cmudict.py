#!/usr/bin/python3
"""Converts the CMU pronouncing dictionary (npm cmu-pronouncing-dictionary, index.js) into the
two English word lists of read aloud, in their line syntax ("word<TAB>phonemes", sorted by code
point) and phoneme sets, compressed as raw DEFLATE streams and written as a C++ source that
embeds them.

American list: ARPAbet to the voice's symbols, stress marks before the stressed vowel, the flap
for a t between a vowel and an unstressed vowel, a syllabic schwa before a final l or n, and the
reduced vowel of -ed and -es endings.
British list, derived by rule from the same entries: non-rhotic (an r only before a vowel),
long vowels marked, "a" for the trap vowel, "Q" for the goat diphthong, the lot vowel for a
written o, no flap.
Both lists also carry the letters, common acronyms spelled out, and the tagged rows whose
pronunciation depends on the part of speech: the hand-written ones, the weak function words
(unstressed by default, stressed where nothing follows), and the two-syllable words whose
dictionary alternatives move the stress from the first syllable (the noun) to the second
(the verb), as in record, present and object.

    convert_cmudict.py INDEX_JS OUT_CPP [--text OUT_DIR]
"""
import re
import sys
import zlib

VOWELS_US = {"AA": "ɑ", "AE": "æ", "AO": "ɔ", "AW": "W", "AY": "I", "EH": "ɛ", "EY": "A",
             "IH": "ɪ", "IY": "i", "OW": "O", "OY": "Y", "UH": "ʊ", "UW": "u"}
VOWELS_GB = {"AA": "ɑː", "AE": "a", "AO": "ɔː", "AW": "W", "AY": "I", "EH": "ɛ", "EY": "A",
             "IH": "ɪ", "IY": "iː", "OW": "Q", "OY": "Y", "UH": "ʊ", "UW": "uː"}
CONS = {"B": "b", "CH": "ʧ", "D": "d", "DH": "ð", "F": "f", "G": "ɡ", "HH": "h", "JH": "ʤ",
        "K": "k", "L": "l", "M": "m", "N": "n", "NG": "ŋ", "P": "p", "R": "ɹ", "S": "s",
        "SH": "ʃ", "T": "t", "TH": "θ", "V": "v", "W": "w", "Y": "j", "Z": "z", "ZH": "ʒ"}
VOWEL_BASES = set(VOWELS_US) | {"AH", "ER"}

LETTERS_US = {"A": "ˈA", "B": "bˈi", "C": "sˈi", "D": "dˈi", "E": "ˈi", "F": "ˈɛf", "G": "ʤˈi",
              "H": "ˈAʧ", "I": "ˈI", "J": "ʤˈA", "K": "kˈA", "L": "ˈɛl", "M": "ˈɛm", "N": "ˈɛn",
              "O": "ˈO", "P": "pˈi", "Q": "kjˈu", "R": "ˈɑɹ", "S": "ˈɛs", "T": "tˈi", "U": "jˈu",
              "V": "vˈi", "W": "dˈʌbᵊljˌu", "X": "ˈɛks", "Y": "wˈI", "Z": "zˈi"}
LETTERS_GB = {"A": "ˈA", "B": "bˈiː", "C": "sˈiː", "D": "dˈiː", "E": "ˈiː", "F": "ˈɛf", "G": "ʤˈiː",
              "H": "ˈAʧ", "I": "ˈI", "J": "ʤˈA", "K": "kˈA", "L": "ˈɛl", "M": "ˈɛm", "N": "ˈɛn",
              "O": "ˈQ", "P": "pˈiː", "Q": "kjˈuː", "R": "ˈɑː", "S": "ˈɛs", "T": "tˈiː", "U": "jˈuː",
              "V": "vˈiː", "W": "dˈʌbᵊljuː", "X": "ˈɛks", "Y": "wˈI", "Z": "zˈɛd"}
ACRONYMS = ["AI", "API", "CPU", "SQL", "USB", "VPN", "GPU", "URL", "PDF", "HTML", "CSS", "HTTP",
            "HTTPS", "DNS", "IP", "TV", "PC", "FAQ", "CEO", "CFO", "CTO", "HR", "UK", "US", "USA",
            "EU", "UN", "BBC", "CNN", "FBI", "CIA", "DVD", "CD", "ID", "PR", "QA", "UI", "UX",
            "VR", "XML"]
TAGGED_US = {"read": "@DEFAULT=ɹˈid|VBD=ɹˈɛd|VBN=ɹˈɛd|VBP=ɹˈɛd|ADJ=ɹˈɛd",
             "used": "@DEFAULT=jˈuzd|VBD=jˈust",
             "that": "@DEFAULT=ðæt|DT=ðˈæt",
             "polish": "@DEFAULT=pˈɑlɪʃ|NNP=pˈOlɪʃ",
             "be": "@DEFAULT=bi|None=bˈi",
             "minute": "@DEFAULT=mˈɪnət|ADJ=mInˈut",
             "lead": "@DEFAULT=lˈid",
             "wound": "@DEFAULT=wˈund|VBD=wˈWnd|VBN=wˈWnd"}
TAGGED_GB = {"read": "@DEFAULT=ɹˈiːd|VBD=ɹˈɛd|VBN=ɹˈɛd|VBP=ɹˈɛd|ADJ=ɹˈɛd",
             "used": "@DEFAULT=jˈuːzd|VBD=jˈuːst",
             "that": "@DEFAULT=ðat|DT=ðˈat",
             "polish": "@DEFAULT=pˈɒlɪʃ|NNP=pˈQlɪʃ",
             "be": "@DEFAULT=bi|None=bˈiː",
             "minute": "@DEFAULT=mˈɪnɪt|ADJ=mInjˈuːt",
             "lead": "@DEFAULT=lˈiːd",
             "wound": "@DEFAULT=wˈuːnd|VBD=wˈWnd|VBN=wˈWnd"}


# Function words said weak inside a phrase and strong where nothing follows them ("what is it
# for"). The words the lexicon's own rules read (a, an, am, by, in, the, to, used) are not here.
FUNCTION_WORDS = ["and", "are", "as", "at", "been", "but", "can", "could", "do", "does", "for", "from",
                  "had", "has", "have", "her", "him", "his", "is", "must", "of", "or", "our", "shall",
                  "should", "some", "than", "them", "there", "was", "were", "will", "with", "would",
                  "your", "their"]


def stresses(phones):
    return [p[-1] for p in phones.split() if p[-1] in "012"]


def weak_form(alternatives):
    """The dictionary's own reduced alternative (no stressed vowel), else the first one with
    every vowel unstressed (AH1 becomes the schwa AH0)."""
    for a in alternatives:
        if all(s == "0" for s in stresses(a)):
            return a
    return re.sub(r"([A-Z]+)[12]", r"\g<1>0", alternatives[0])


def consonants(phones):
    # Without r: the noun's r-coloured vowel is often the verb's vowel and r (record).
    return [p for p in phones.split() if not p[-1].isdigit() and p != "R"]


def stress_shift(alternatives):
    """(noun, verb) when the alternatives hold a two-syllable reading stressed on the first
    syllable and one stressed on the second with the same consonants, else None."""
    noun = next((a for a in alternatives if stresses(a) in (["1", "0"], ["1", "2"])), None)
    verb = next((a for a in alternatives if stresses(a) in (["0", "1"], ["2", "1"])), None)
    if noun and verb and consonants(noun) == consonants(verb):
        return noun, verb
    return None


def tagged_rows(entries, british, hand):
    """The rows derived from the dictionary's alternatives; the hand-written rows win."""
    alternatives = {}
    for w, phones in entries:
        alternatives.setdefault(w, []).append(phones)
    rows = {}
    for w in FUNCTION_WORDS:
        alts = alternatives.get(w)
        if not alts:
            continue
        strong = next((a for a in alts if any(x != "0" for x in stresses(a))), alts[0])
        weak, strong = convert(w, weak_form(alts), british), convert(w, strong, british)
        if weak and strong and weak != strong:
            rows[w] = f"@DEFAULT={weak}|None={strong}"
    for w, alts in alternatives.items():
        if w in rows or w in hand or not re.fullmatch(r"[a-z]+", w):
            continue
        shift = stress_shift(alts)
        if not shift:
            continue
        noun, verb = (convert(w, a, british) for a in shift)
        if not noun or not verb:
            continue
        # The first alternative stays the reading of every other tag.
        if alts[0] == shift[1]:
            rows[w] = f"@DEFAULT={verb}|NOUN={noun}"
        else:
            rows[w] = f"@DEFAULT={convert(w, alts[0], british) or noun}|VERB={verb}"
    return rows


def spell(word, letters):
    parts = [letters[c] for c in word]
    out = []
    for i, p in enumerate(parts):
        if i + 1 < len(parts):
            p = p.replace("ˈ", "ˌ")
        out.append(p)
    return "".join(out)


def convert(word, phones, british):
    """One ARPAbet pronunciation to the list's symbols."""
    ph = []
    for p in phones.split():
        m = re.fullmatch(r"([A-Z]+)([012]?)", p)
        if not m:
            return None
        ph.append((m.group(1), m.group(2)))
    out = []
    n = len(ph)
    for i, (base, st) in enumerate(ph):
        nxt = ph[i + 1] if i + 1 < n else None
        prev = ph[i - 1] if i > 0 else None
        if base in VOWEL_BASES:
            mark = "ˈ" if st == "1" else "ˌ" if st == "2" else ""
            if base == "AH":
                sym = "ʌ" if st in ("1", "2") else "ə"
                # A syllabic schwa before a final l or n after a consonant (bottle, button).
                if st == "0" and nxt and nxt[0] in ("L", "N") and i + 2 == n and prev and prev[0] not in VOWEL_BASES:
                    sym = "ᵊ"
            elif base == "ER":
                if british:
                    sym = "ɜː" if st in ("1", "2") else "ə"
                else:
                    sym = "ɜɹ" if st in ("1", "2") else "əɹ"
            elif base == "IH" and st == "0" and nxt and nxt[0] in ("D", "Z") and i + 2 == n and not british:
                sym = "ᵻ"
            elif base == "IY" and british and st == "0" and i + 1 == n:
                sym = "i"
            elif base == "AA" and british and "o" in word:
                sym = "ɒ"
            else:
                sym = (VOWELS_GB if british else VOWELS_US)[base]
            out.append(mark + sym)
            continue
        if base not in CONS:
            return None
        sym = CONS[base]
        if base == "R" and british and not (nxt and nxt[0] in VOWEL_BASES):
            continue  # non-rhotic
        if base == "T" and not british and prev and nxt and (prev[0] in VOWEL_BASES or prev[0] == "R") \
                and nxt[0] in VOWEL_BASES and nxt[1] == "0":
            sym = "ɾ"
        out.append(sym)
    return "".join(out)


def build(entries, british):
    words = {}
    for w, phones in entries:
        if w in words:
            continue
        c = convert(w, phones, british)
        if c:
            words[w] = c
    letters = LETTERS_GB if british else LETTERS_US
    for k, v in letters.items():
        words[k] = v
    for a in ACRONYMS:
        words[a] = spell(a, letters)
    words["IoT"] = spell("IOT", letters)
    hand = TAGGED_GB if british else TAGGED_US
    words.update(tagged_rows(entries, british, hand))
    words.update(hand)
    return "".join(f"{w}\t{words[w]}\n" for w in sorted(words))


def deflate(text):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(text.encode("utf-8")) + c.flush()


def cpp_literal(data):
    lines, cur = [], []
    for i, b in enumerate(data):
        if 32 <= b < 127 and chr(b) not in '\\"?':
            cur.append(chr(b))
        else:
            cur.append("\\%03o" % b)
        if len(cur) >= 200:
            lines.append('"' + "".join(cur) + '"')
            cur = []
    if cur:
        lines.append('"' + "".join(cur) + '"')
    return "\n".join(lines) if lines else '""'


def read_entries(src):
    """(word, ARPAbet) pairs in dictionary order; a word's alternatives follow its first."""
    entries = []
    pat = re.compile(r'^\s*"([^"]+)":\s*"([^"]+)",?\s*$')
    with open(src, encoding="utf-8") as f:
        for line in f:
            m = pat.match(line)
            if not m:
                continue
            key, phones = m.group(1), m.group(2)
            key = re.sub(r"\(\d+\)$", "", key)
            if not re.fullmatch(r"[a-z'][a-z'.\-]*", key):
                continue
            entries.append((key, phones))
    return entries


def main():
    src, out_cpp = sys.argv[1], sys.argv[2]
    text_dir = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--text" else None
    entries = read_entries(src)
    us, gb = build(entries, False), build(entries, True)
    if text_dir:
        open(f"{text_dir}/en_us.txt", "w", encoding="utf-8").write(us)
        open(f"{text_dir}/en_gb.txt", "w", encoding="utf-8").write(gb)
    zus, zgb = deflate(us), deflate(gb)
    with open(out_cpp, "w", encoding="ascii") as f:
        f.write("// Generated by tools/cmudict/convert_cmudict.py from the CMU pronouncing dictionary.\n")
        f.write("#include <string_view>\nnamespace bf::read {\n")
        f.write(f"extern const std::string_view kEnglishListUS(\n{cpp_literal(zus)},\n{len(zus)});\n")
        f.write(f"extern const std::string_view kEnglishListGB(\n{cpp_literal(zgb)},\n{len(zgb)});\n")
        f.write(f"extern const std::size_t kEnglishListLines = {us.count(chr(10))};\n")
        f.write("}  // namespace bf::read\n")


if __name__ == "__main__":
    main()
