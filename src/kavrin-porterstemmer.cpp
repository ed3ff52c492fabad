#include "kavrin-porterstemmer.h"

#include <cstdint>
#include <cstring>

// Porter's 1980 suffix-stripping algorithm, working on the caller's buffer.
// Besides the published rules it keeps words of one or two letters as they
// are, uses BLI -> BLE instead of ABLI -> ABLE, and adds LOGI -> LOG.

struct Stemmer {
    char* word;
    int32_t end;   // offset of the word's current last character
    int32_t mark;  // end of the stem in front of the last matched suffix
};

namespace {

// Is word[i] a consonant? y is one at the start and after a vowel.
bool cons(const Stemmer* z, int i) {
    switch (z->word[i]) {
        case 'a':
        case 'e':
        case 'i':
        case 'o':
        case 'u': return false;
        case 'y': return i == 0 ? true : !cons(z, i - 1);
        default: return true;
    }
}

// The measure of word[0..mark]: the number of vowel-consonant sequences.
int m(const Stemmer* z) {
    int n = 0;
    int i = 0;
    const int j = z->mark;
    for (;;) {
        if (i > j) return n;
        if (!cons(z, i)) break;
        ++i;
    }
    ++i;
    for (;;) {
        for (;;) {
            if (i > j) return n;
            if (cons(z, i)) break;
            ++i;
        }
        ++i;
        ++n;
        for (;;) {
            if (i > j) return n;
            if (!cons(z, i)) break;
            ++i;
        }
        ++i;
    }
}

// *v*: word[0..mark] contains a vowel.
bool vowelinstem(const Stemmer* z) {
    for (int i = 0; i <= z->mark; ++i)
        if (!cons(z, i)) return true;
    return false;
}

// *d: word[i-1..i] is a double consonant.
bool doublec(const Stemmer* z, int i) {
    return i >= 1 && z->word[i] == z->word[i - 1] && cons(z, i);
}

// *o: word[i-2..i] is consonant-vowel-consonant and word[i] is not w, x or y.
bool cvc(const Stemmer* z, int i) {
    if (i < 2 || !cons(z, i) || cons(z, i - 1) || !cons(z, i - 2)) return false;
    char ch = z->word[i];
    return ch != 'w' && ch != 'x' && ch != 'y';
}

// Does the word end in `s`? On a match, mark is set to the end of the stem.
bool ends(Stemmer* z, const char* s) {
    int len = int(std::strlen(s));
    if (len > z->end + 1) return false;
    if (std::memcmp(z->word + z->end - len + 1, s, size_t(len)) != 0) return false;
    z->mark = z->end - len;
    return true;
}

// Replaces the suffix after mark by `s`.
void setto(Stemmer* z, const char* s) {
    int len = int(std::strlen(s));
    std::memmove(z->word + z->mark + 1, s, size_t(len));
    z->end = z->mark + len;
}

// Replaces the matched suffix by `s` when the stem's measure is positive.
void r(Stemmer* z, const char* s) {
    if (m(z) > 0) setto(z, s);
}

// Step 1a: plurals; step 1b: -ed and -ing.
void step1ab(Stemmer* z) {
    if (z->word[z->end] == 's') {
        if (ends(z, "sses"))
            z->end -= 2;
        else if (ends(z, "ies"))
            setto(z, "i");
        else if (z->word[z->end - 1] != 's')
            z->end--;
    }
    if (ends(z, "eed")) {
        if (m(z) > 0) z->end--;
    } else if ((ends(z, "ed") || ends(z, "ing")) && vowelinstem(z)) {
        z->end = z->mark;
        if (ends(z, "at"))
            setto(z, "ate");
        else if (ends(z, "bl"))
            setto(z, "ble");
        else if (ends(z, "iz"))
            setto(z, "ize");
        else if (doublec(z, z->end)) {
            z->end--;
            char ch = z->word[z->end];
            if (ch == 'l' || ch == 's' || ch == 'z') z->end++;
        } else if (m(z) == 1 && cvc(z, z->end)) {
            setto(z, "e");
        }
    }
}

// Step 1c: a final y after a vowel in the stem becomes i.
void step1c(Stemmer* z) {
    if (ends(z, "y") && vowelinstem(z)) z->word[z->end] = 'i';
}

// Step 2: double suffixes to single ones, for m > 0. Within each group the
// longer suffix is tested first; the first match ends the step.
void step2(Stemmer* z) {
    switch (z->word[z->end - 1]) {
        case 'a':
            if (ends(z, "ational")) {
                r(z, "ate");
                break;
            }
            if (ends(z, "tional")) {
                r(z, "tion");
                break;
            }
            break;
        case 'c':
            if (ends(z, "enci")) {
                r(z, "ence");
                break;
            }
            if (ends(z, "anci")) {
                r(z, "ance");
                break;
            }
            break;
        case 'e':
            if (ends(z, "izer")) {
                r(z, "ize");
                break;
            }
            break;
        case 'l':
            if (ends(z, "bli")) {
                r(z, "ble");
                break;
            }
            if (ends(z, "alli")) {
                r(z, "al");
                break;
            }
            if (ends(z, "entli")) {
                r(z, "ent");
                break;
            }
            if (ends(z, "eli")) {
                r(z, "e");
                break;
            }
            if (ends(z, "ousli")) {
                r(z, "ous");
                break;
            }
            break;
        case 'o':
            if (ends(z, "ization")) {
                r(z, "ize");
                break;
            }
            if (ends(z, "ation")) {
                r(z, "ate");
                break;
            }
            if (ends(z, "ator")) {
                r(z, "ate");
                break;
            }
            break;
        case 's':
            if (ends(z, "alism")) {
                r(z, "al");
                break;
            }
            if (ends(z, "iveness")) {
                r(z, "ive");
                break;
            }
            if (ends(z, "fulness")) {
                r(z, "ful");
                break;
            }
            if (ends(z, "ousness")) {
                r(z, "ous");
                break;
            }
            break;
        case 't':
            if (ends(z, "aliti")) {
                r(z, "al");
                break;
            }
            if (ends(z, "iviti")) {
                r(z, "ive");
                break;
            }
            if (ends(z, "biliti")) {
                r(z, "ble");
                break;
            }
            break;
        case 'g':
            if (ends(z, "logi")) {
                r(z, "log");
                break;
            }
            break;
        default: break;
    }
}

// Step 3: -ic-, -full, -ness and the like, for m > 0.
void step3(Stemmer* z) {
    switch (z->word[z->end]) {
        case 'e':
            if (ends(z, "icate")) {
                r(z, "ic");
                break;
            }
            if (ends(z, "ative")) {
                r(z, "");
                break;
            }
            if (ends(z, "alize")) {
                r(z, "al");
                break;
            }
            break;
        case 'i':
            if (ends(z, "iciti")) {
                r(z, "ic");
                break;
            }
            break;
        case 'l':
            if (ends(z, "ical")) {
                r(z, "ic");
                break;
            }
            if (ends(z, "ful")) {
                r(z, "");
                break;
            }
            break;
        case 's':
            if (ends(z, "ness")) {
                r(z, "");
                break;
            }
            break;
        default: break;
    }
}

// Step 4: removes -ant, -ence and the like when m > 1.
void step4(Stemmer* z) {
    switch (z->word[z->end - 1]) {
        case 'a':
            if (ends(z, "al")) break;
            return;
        case 'c':
            if (ends(z, "ance")) break;
            if (ends(z, "ence")) break;
            return;
        case 'e':
            if (ends(z, "er")) break;
            return;
        case 'i':
            if (ends(z, "ic")) break;
            return;
        case 'l':
            if (ends(z, "able")) break;
            if (ends(z, "ible")) break;
            return;
        case 'n':
            if (ends(z, "ant")) break;
            if (ends(z, "ement")) break;
            if (ends(z, "ment")) break;
            if (ends(z, "ent")) break;
            return;
        case 'o':
            // ION only after S or T.
            if (ends(z, "ion") && z->mark >= 0 &&
                (z->word[z->mark] == 's' || z->word[z->mark] == 't'))
                break;
            if (ends(z, "ou")) break;
            return;
        case 's':
            if (ends(z, "ism")) break;
            return;
        case 't':
            if (ends(z, "ate")) break;
            if (ends(z, "iti")) break;
            return;
        case 'u':
            if (ends(z, "ous")) break;
            return;
        case 'v':
            if (ends(z, "ive")) break;
            return;
        case 'z':
            if (ends(z, "ize")) break;
            return;
        default: return;
    }
    if (m(z) > 1) z->end = z->mark;
}

// Step 5a: a final e goes when m > 1, or m = 1 and not *o; step 5b: a final
// double l becomes single when m > 1. Both measure the word as it entered.
void step5(Stemmer* z) {
    z->mark = z->end;
    if (z->word[z->end] == 'e') {
        int a = m(z);
        if (a > 1 || (a == 1 && !cvc(z, z->end - 1))) z->end--;
    }
    if (z->word[z->end] == 'l' && doublec(z, z->end) && m(z) > 1) z->end--;
}

}  // namespace

int stem_ts(Stemmer* stemmer, char* word, int end) {
    if (end <= 1) return end;
    stemmer->word = word;
    stemmer->end = end;
    stemmer->mark = 0;
    step1ab(stemmer);
    // A single character left by step 1 has no further suffix to lose.
    if (stemmer->end > 0) {
        step1c(stemmer);
        step2(stemmer);
        step3(stemmer);
        step4(stemmer);
        step5(stemmer);
    }
    return stemmer->end;
}

int stem_ts2(char* word, int end) {
    Stemmer stemmer;
    return stem_ts(&stemmer, word, end);
}

Stemmer* create_stemmer() { return new Stemmer{nullptr, 0, 0}; }

void free_stemmer(Stemmer* stemmer) { delete stemmer; }
