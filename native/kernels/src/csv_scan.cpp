#include "nimbrel/kernels/csv_scan.hpp"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// A scan by AVX2 and BMI2 beside the one every x86-64 machine runs, taken
// where the processor has them (NIMBREL_NO_AVX2 builds the other alone).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(NIMBREL_NO_AVX2)
#include <immintrin.h>
#define NIMBREL_CSV_AVX2 1
#endif
#include <limits>
#include <type_traits>

namespace nimbrel::kernels {

namespace {

// What one value is (flags, or-ed over a column's values).
enum : std::uint8_t {
    kGap = 1,        // a gap word
    kInteger = 2,    // an integer within int64
    kSigned = 4,     // an integer written with a sign
    kLarge = 8,      // an integer past int64, within uint64
    kDecimal = 16,   // a decimal number that is not an integer
    kOther = 32,     // anything else: only pandas tells
    kWord = 64,      // a word (with kOther): pandas reads the column as text
};

// pandas' default gap words (its STR_NA_VALUES); the caller checks that each
// is still one of pandas'.
const char* const kNaWords[] = {"",     "#N/A", "#N/A N/A", "#NA",     "-1.#IND", "-1.#QNAN",
                                "-NaN", "-nan", "1.#IND",   "1.#QNAN", "<NA>",    "N/A",
                                "NA",   "NULL", "NaN",      "None",    "n/a",     "nan",
                                "null"};
constexpr std::int64_t kNaCount = sizeof(kNaWords) / sizeof(kNaWords[0]);

// Decimal exponents beyond which parsers of float64 differ (overflow to an
// infinity or an error, underflow): such values are left to pandas.
constexpr std::int64_t kExponentBound = 300;

inline bool digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Whether a value that starts with the byte `c` (and is no gap word) is a
// word: an ASCII letter that starts no number, gap word or flag pandas reads
// by default ("inf", "nan", "NA", "None", "True", "false", an exponent).
bool word_start(std::uint8_t c) {
    const std::uint8_t lower = c | 0x20;
    return lower >= 'a' && lower <= 'z' && lower != 'i' && lower != 'n' && lower != 't' &&
           lower != 'f' && lower != 'e';
}

std::uint8_t gap_or_other(const std::uint8_t* p, const std::uint8_t* q) {
    const auto n = static_cast<std::size_t>(q - p);
    // No gap word starts as a word does: a word is told before they are
    // looked through.
    if (n > 0 && word_start(*p)) return kOther | kWord;
    if (n > 8) return kOther;  // longer than every gap word
    for (const char* word : kNaWords) {
        if (std::strlen(word) == n && std::memcmp(word, p, n) == 0) return kGap;
    }
    return kOther;
}

// The flags of the value [p, q), by its whole grammar.
std::uint8_t exact_flags(const std::uint8_t* p, const std::uint8_t* q) {
    if (p == q) return kGap;
    const std::uint8_t* s = p;
    bool minus = false;
    bool sign = false;
    if (*s == '-' || *s == '+') {
        minus = *s == '-';
        sign = true;
        ++s;
    }
    std::uint64_t v = 0;
    bool over = false;
    const std::uint8_t* int_start = s;
    while (s < q && digit(*s)) {
        over |= __builtin_mul_overflow(v, 10u, &v);
        over |= __builtin_add_overflow(v, static_cast<std::uint64_t>(*s - '0'), &v);
        ++s;
    }
    const std::int64_t int_digits = s - int_start;
    if (s == q) {
        if (int_digits == 0) return gap_or_other(p, q);
        if (over) return kOther;
        constexpr auto kInt64Max =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        const std::uint8_t signed_flag = sign ? kSigned : 0;
        if (minus) return v <= kInt64Max + 1 ? kInteger | signed_flag : kOther;
        return v <= kInt64Max ? kInteger | signed_flag : kLarge | signed_flag;
    }
    std::int64_t frac_digits = 0;
    if (*s == '.') {
        ++s;
        const std::uint8_t* frac_start = s;
        while (s < q && digit(*s)) ++s;
        frac_digits = s - frac_start;
    }
    if (int_digits + frac_digits == 0) return gap_or_other(p, q);
    std::int64_t exponent = 0;
    if (s < q && (*s == 'e' || *s == 'E')) {
        ++s;
        bool negative = false;
        if (s < q && (*s == '-' || *s == '+')) {
            negative = *s == '-';
            ++s;
        }
        const std::uint8_t* exp_start = s;
        while (s < q && digit(*s) && s - exp_start < 4) {
            exponent = exponent * 10 + (*s - '0');
            ++s;
        }
        const std::int64_t exp_digits = s - exp_start;
        if (exp_digits == 0 || exp_digits > 3) return kOther;
        if (negative) exponent = -exponent;
    }
    if (s != q) return gap_or_other(p, q);
    // The integer digits (leading zeros too) bound the value's magnitude.
    if (int_digits + exponent > kExponentBound || exponent < -kExponentBound) return kOther;
    return kDecimal;
}

// The scan looks at 64 bytes at a time: a bit per byte for each class of
// byte it tells apart (separators, line ends, carriage returns, points,
// signs, other bytes; digits are what is none of them). Whether a value
// holds a point, a sign or a digit is carried up to its end by an addition,
// so the common values (integers, plain decimals) are told without a branch
// per byte; the few others are parsed by `exact_flags`. Quotes are among the
// other bytes and are looked for only where there are such bytes. Where the
// 64 bytes hold only such common values, none long, and whole rows, their
// lines are checked once for the 64 and each value costs a store.
struct Masks {
    std::uint64_t sep = 0, lf = 0, cr = 0, point = 0, sign = 0, other = 0;
    std::uint64_t word = 0;  // bytes a word starts with (`word_start`)
};

#if defined(__SSE2__)
inline std::uint64_t bits16(__m128i m, int shift) {
    return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(m))) << shift;
}

// The masks of the 64 bytes at `d` (all readable).
inline Masks masks_of(const std::uint8_t* d, std::uint8_t sep) {
    Masks m;
    const __m128i vsep = _mm_set1_epi8(static_cast<char>(sep));
    const __m128i vlf = _mm_set1_epi8('\n');
    const __m128i vcr = _mm_set1_epi8('\r');
    const __m128i vpoint = _mm_set1_epi8('.');
    const __m128i vplus = _mm_set1_epi8('+');
    const __m128i vminus = _mm_set1_epi8('-');
    const __m128i vzero = _mm_set1_epi8('0');
    const __m128i vnine = _mm_set1_epi8(9);
    for (int k = 0; k < 4; ++k) {
        __m128i c;
        std::memcpy(&c, d + 16 * k, 16);
        const __m128i is_sep = _mm_cmpeq_epi8(c, vsep);
        const __m128i is_lf = _mm_cmpeq_epi8(c, vlf);
        const __m128i is_cr = _mm_cmpeq_epi8(c, vcr);
        const __m128i is_point = _mm_cmpeq_epi8(c, vpoint);
        const __m128i is_sign = _mm_or_si128(_mm_cmpeq_epi8(c, vplus), _mm_cmpeq_epi8(c, vminus));
        const __m128i off = _mm_sub_epi8(c, vzero);
        const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(off, vnine), off);
        const __m128i known = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(is_sep, is_lf), _mm_or_si128(is_cr, is_point)),
            _mm_or_si128(is_sign, is_digit));
        m.sep |= bits16(is_sep, 16 * k);
        m.lf |= bits16(is_lf, 16 * k);
        m.cr |= bits16(is_cr, 16 * k);
        m.point |= bits16(is_point, 16 * k);
        m.sign |= bits16(is_sign, 16 * k);
        m.other |= ~bits16(known, 16 * k) & (std::uint64_t{0xffff} << (16 * k));
        // ASCII letters but those of `word_start`'s exceptions.
        const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
        const __m128i from_a = _mm_sub_epi8(lower, _mm_set1_epi8('a'));
        const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(from_a, _mm_set1_epi8(25)), from_a);
        const __m128i not_word = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(lower, _mm_set1_epi8('i')),
                         _mm_cmpeq_epi8(lower, _mm_set1_epi8('n'))),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(lower, _mm_set1_epi8('t')),
                                      _mm_cmpeq_epi8(lower, _mm_set1_epi8('f'))),
                         _mm_cmpeq_epi8(lower, _mm_set1_epi8('e'))));
        m.word |= bits16(_mm_andnot_si128(not_word, letter), 16 * k);
    }
    return m;
}
#else
inline Masks masks_of(const std::uint8_t* d, std::uint8_t sep) {
    Masks m;
    for (int i = 0; i < 64; ++i) {
        const std::uint8_t c = d[i];
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (c == sep) {
            m.sep |= bit;
        } else if (c == '\n') {
            m.lf |= bit;
        } else if (c == '\r') {
            m.cr |= bit;
        } else if (c == '.') {
            m.point |= bit;
        } else if (c == '+' || c == '-') {
            m.sign |= bit;
        } else if (!digit(c)) {
            m.other |= bit;
            if (word_start(c)) m.word |= bit;
        }
    }
    return m;
}
#endif

// The masks of 64 bytes, by the instructions every machine of the build has.
struct BaseMasks {
    static inline __attribute__((always_inline)) Masks of(const std::uint8_t* d,
                                                         std::uint8_t sep) {
        return masks_of(d, sep);
    }
};

#if NIMBREL_CSV_AVX2
// The masks of 64 bytes by AVX2, 32 bytes at a time (for a machine that has it).
struct Avx2Masks {
    __attribute__((target("avx2"))) static inline std::uint64_t bits32(__m256i m, int shift) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(m)))
               << shift;
    }

    __attribute__((target("avx2"))) static inline Masks of(const std::uint8_t* d,
                                                           std::uint8_t sep) {
        Masks m;
        const __m256i vsep = _mm256_set1_epi8(static_cast<char>(sep));
        const __m256i vlf = _mm256_set1_epi8('\n');
        const __m256i vcr = _mm256_set1_epi8('\r');
        const __m256i vpoint = _mm256_set1_epi8('.');
        const __m256i vplus = _mm256_set1_epi8('+');
        const __m256i vminus = _mm256_set1_epi8('-');
        const __m256i vzero = _mm256_set1_epi8('0');
        const __m256i vnine = _mm256_set1_epi8(9);
        for (int k = 0; k < 2; ++k) {
            __m256i c;
            std::memcpy(&c, d + 32 * k, 32);
            const __m256i is_sep = _mm256_cmpeq_epi8(c, vsep);
            const __m256i is_lf = _mm256_cmpeq_epi8(c, vlf);
            const __m256i is_cr = _mm256_cmpeq_epi8(c, vcr);
            const __m256i is_point = _mm256_cmpeq_epi8(c, vpoint);
            const __m256i is_sign =
                _mm256_or_si256(_mm256_cmpeq_epi8(c, vplus), _mm256_cmpeq_epi8(c, vminus));
            const __m256i off = _mm256_sub_epi8(c, vzero);
            const __m256i is_digit = _mm256_cmpeq_epi8(_mm256_min_epu8(off, vnine), off);
            const __m256i known = _mm256_or_si256(
                _mm256_or_si256(_mm256_or_si256(is_sep, is_lf), _mm256_or_si256(is_cr, is_point)),
                _mm256_or_si256(is_sign, is_digit));
            const int shift = 32 * k;
            m.sep |= bits32(is_sep, shift);
            m.lf |= bits32(is_lf, shift);
            m.cr |= bits32(is_cr, shift);
            m.point |= bits32(is_point, shift);
            m.sign |= bits32(is_sign, shift);
            m.other |= ~bits32(known, shift) & (std::uint64_t{0xffffffff} << shift);
            const __m256i lower = _mm256_or_si256(c, _mm256_set1_epi8(0x20));
            const __m256i from_a = _mm256_sub_epi8(lower, _mm256_set1_epi8('a'));
            const __m256i letter =
                _mm256_cmpeq_epi8(_mm256_min_epu8(from_a, _mm256_set1_epi8(25)), from_a);
            const __m256i not_word = _mm256_or_si256(
                _mm256_or_si256(_mm256_cmpeq_epi8(lower, _mm256_set1_epi8('i')),
                                _mm256_cmpeq_epi8(lower, _mm256_set1_epi8('n'))),
                _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(lower, _mm256_set1_epi8('t')),
                                                _mm256_cmpeq_epi8(lower, _mm256_set1_epi8('f'))),
                                _mm256_cmpeq_epi8(lower, _mm256_set1_epi8('e'))));
            m.word |= bits32(_mm256_andnot_si256(not_word, letter), shift);
        }
        return m;
    }
};
#endif

// Whether the `n` bytes at `d` hold a quote.
inline bool has_quote(const std::uint8_t* d, std::int64_t n) {
    return std::memchr(d, '"', static_cast<std::size_t>(n)) != nullptr;
}

// Values longer than this take `exact_flags` (their magnitude counts), but
// decimals with a point up to kLongDecimal bytes.
constexpr std::int64_t kShortValue = 18;
constexpr std::int64_t kLongDecimal = 128;
static_assert(kLongDecimal < kExponentBound, "a decimal told by its bytes is within float64");

std::int8_t kind_of(std::uint8_t flags) {
    // A word: the block's column is no numbers and no flags.
    if (flags & kWord) return kCsvText;
    if (flags & kOther) return kCsvUnsure;
    if (flags == kGap) return kCsvEmpty;
    if (flags & kLarge) {
        // pandas reads these as uint64 only without a gap, a sign or a fraction.
        return flags == kLarge || flags == (kLarge | kInteger) ? kCsvUint : kCsvUnsure;
    }
    if (flags & (kDecimal | kGap)) return kCsvFloat;
    return kCsvInt;
}

#define NIMBREL_INLINE inline __attribute__((always_inline))

// Bits of `end` that a bit of `from` reaches going up through bits of
// neither (carries of an addition), with the carry `in` into bit 0; `out`
// becomes the carry out of bit 63. Also the bits of `from` that one before
// them reaches (`again`).
NIMBREL_INLINE std::uint64_t reach(std::uint64_t from, std::uint64_t end, std::uint64_t& carry,
                                   std::uint64_t* again = nullptr) {
    const std::uint64_t pass = ~end;
    unsigned long long sum = 0;
    const unsigned char c1 = __builtin_add_overflow(static_cast<unsigned long long>(pass),
                                                    static_cast<unsigned long long>(from), &sum);
    unsigned long long total = 0;
    const unsigned char c2 = __builtin_add_overflow(sum, static_cast<unsigned long long>(carry),
                                                    &total);
    const std::uint64_t carried = total ^ pass ^ from;  // the carry into each bit
    carry = c1 | c2;
    if (again) *again = carried & from;
    return carried & end;
}

// The flags a value told by its bytes has, by two bits of it: whether it
// holds a point or a leading sign (1), whether it is an integer (2). 0 for
// a value not told so.
constexpr std::uint8_t kTold[4] = {0, kDecimal, kInteger, kInteger | kSigned};

// Bit i set where bits i to i + 18 of `x` are.
inline std::uint64_t runs_of_19(std::uint64_t x) {
    x &= x >> 1;
    x &= x >> 2;
    x &= x >> 4;
    x &= x >> 8;
    return x & (x >> 3);
}

// The outputs of a scan (see csv_scan_lines) and where it is in them.
struct Out {
    std::int64_t* ends;
    std::uint8_t* flags;
    std::uint8_t* faults;
    std::int64_t capacity;  // lines the outputs hold
    std::int64_t columns;
};

// The flags of the value [p, stop) that its bytes did not tell, or that is
// too long to be told by them.
std::uint8_t untold_flags(const std::uint8_t* p, const std::uint8_t* stop) {
    return p == stop ? std::uint8_t{kGap} : exact_flags(p, stop);
}

// The lines of `data[0..size)` into `out`; returns their number, or -1 (see
// csv_scan_lines).
//
// The flags of line l's field f go to flags[l * columns + f]: the values of a
// line are written in turn from its first slot on, so a line of more fields
// than `columns` writes on into the slots of the lines after it (which are
// written again by their own values, or are faults too), and none past the
// last slot.
template <class M>
inline __attribute__((always_inline)) std::int64_t scan_lines(const std::uint8_t* const data,
                                                              const std::int64_t size,
                                                              const std::uint8_t sep,
                                                              const Out& out) {
    const std::int64_t columns = out.columns;
    const std::int64_t capacity = out.capacity;
    const std::int64_t slots = capacity * columns;
    // Below this many lines, 64 more and the slots of their values fit the
    // outputs: (lines + 64) * columns + 64 <= slots.
    const std::int64_t roomy_lines = capacity - 64 - (64 + columns - 1) / columns;
    std::int64_t* const line_ends = out.ends;
    std::uint8_t* const flags = out.flags;
    std::uint8_t* const faults = out.faults;
    std::int64_t lines = 0;
    std::int64_t slot = 0;       // the slot of the value being read
    std::int64_t line_slot = 0;  // the first slot of its line
    std::int64_t start = 0;      // where it starts
    // Whether the bytes of the value being read, before the 64 at hand, are
    // digits, points and a leading sign only; whether they hold a point, a
    // sign, a digit (carries into the next 64).
    bool plain_so_far = true;
    std::uint64_t point_in = 0, sign_in = 0, digit_in = 0;
    // Whether the value being read holds another byte, a sign inside it or
    // a second point (carries into the next 64).
    std::uint64_t other_in = 0, inner_sign_in = 0, two_points_in = 0;
    std::uint64_t word_in = 0;  // whether it starts as a word does
    std::uint64_t started = 1;  // a value starts at the first of the 64 bytes
    std::uint64_t cr_last = 0;  // the byte before the 64 at hand is a carriage return
    // The ends of values among the 64 bytes before those at hand (the data
    // starts as after one).
    std::uint64_t ends_before = ~std::uint64_t{0};

    // The values ending at the bits of `ends` in the 64 bytes from `base`,
    // each told by bits `tell` and `integers` (the index into kTold), those
    // of `lf` ending their line, those of `crlf` after a carriage return.
    // `checked`: whether the outputs may be full before they are done.
    auto values = [&](auto checked, std::int64_t base, std::uint64_t ends, std::uint64_t lf,
                      std::uint64_t crlf, std::uint64_t tell,
                      std::uint64_t integers) __attribute__((always_inline)) {
        while (ends) {
            // The lowest bit of `ends` alone: tested against the masks
            // without shifting them.
            const std::uint64_t low = ends & (~ends + 1);
            const std::int64_t end = base + __builtin_ctzll(ends);
            const std::int64_t cr = (crlf & low) != 0;
            std::uint8_t f = kTold[((tell & low) != 0) | (((integers & low) != 0) << 1)];
            // One branch for the rare values: untold, or longer than told
            // ones, a decimal with a point longer than kLongDecimal (the
            // length counts a carriage return before a line end: the exact
            // parse leaves it out).
            if (__builtin_expect(
                    (static_cast<std::uint64_t>(end - start - 1) >= kShortValue &&
                     (f != kDecimal || end - start > kLongDecimal)) || f == 0, 0)) {
                f = untold_flags(data + start, data + end - cr);
            }
            if (!decltype(checked)::value || slot < slots) flags[slot] = f;
            ++slot;
            if (lf & low) {
                const std::int64_t fields = slot - line_slot;
                if (!decltype(checked)::value || lines < capacity) {
                    // A blank line (which pandas skips), or one of another
                    // number of fields, is not a plain row.
                    faults[lines] = (fields != columns) | ((fields == 1) & (end - cr == start));
                    line_ends[lines] = end + 1;
                }
                ++lines;
                line_slot += columns;
                slot = line_slot;
            }
            start = end + 1;
            ends ^= low;
        }
    };

    // The values ending at the bits of `ends`, as `values` writes them,
    // where each is told by its bytes (none long) and each line end ends a
    // row of `columns` fields: the common case, with its checks made once
    // for the 64 bytes. Returns false, having changed nothing but outputs
    // that `values` writes again, where a line is not such a row.
    auto fast_values = [&](std::int64_t base, std::uint64_t ends, std::uint64_t lf,
                           std::uint64_t words, std::uint64_t tell,
                           std::uint64_t integers) __attribute__((always_inline)) {
        // Each line that ends here is a row: the values up to its end and
        // after the last one's number `columns` (the first line's count
        // those read before these 64 bytes too). `before`: the values of
        // these 64 bytes before the line at hand, less those of the first
        // line before them.
        std::int64_t before = line_slot - slot;
        std::int64_t line = lines;
        for (std::uint64_t rest = lf; rest != 0; rest &= rest - 1) {
            const std::uint64_t low = rest & (~rest + 1);
            const std::int64_t upto = __builtin_popcountll(ends & (low | (low - 1)));
            if (upto - before != columns) return false;
            before = upto;
            faults[line] = 0;
            line_ends[line] = base + __builtin_ctzll(rest) + 1;
            ++line;
        }
        std::int64_t at = slot;
        for (std::uint64_t rest = ends; rest != 0; rest &= rest - 1) {
            const int bit = __builtin_ctzll(rest);
            flags[at++] = kTold[((tell >> bit) & 1) | (((integers >> bit) & 1) << 1)] |
                          static_cast<std::uint8_t>(((words >> bit) & 1) * (kOther | kWord));
        }
        if (lf != 0) line_slot = slot + before;
        slot = at;
        lines = line;
        if (ends != 0) start = base + 64 - __builtin_clzll(ends);
        return true;
    };

    for (std::int64_t base = 0; base < size; base += 64) {
        Masks m;
        const std::int64_t n = size - base < 64 ? size - base : 64;
        std::uint64_t valid = ~std::uint64_t{0};
        if (n == 64) {
            m = M::of(data + base, sep);
        } else {
            // The last bytes, copied so that no byte past the data is read;
            // the padding is masked off.
            std::uint8_t tail[64];
            std::memset(tail, 'x', sizeof tail);
            std::memcpy(tail, data + base, static_cast<std::size_t>(n));
            m = M::of(tail, sep);
            valid = (std::uint64_t{1} << n) - 1;
            m.sep &= valid;
            m.lf &= valid;
            m.cr &= valid;
            m.point &= valid;
            m.sign &= valid;
            m.other &= valid;
            m.word &= valid;
        }
        // A separator is a separator, whatever byte it is.
        m.point &= ~m.sep;
        m.sign &= ~m.sep;
        // A quote may hold a line end; a carriage return ends a line (to
        // pandas) unless a line end follows: lines are then not rows.
        const std::uint64_t lone_cr = m.cr & ~(m.lf >> 1);  // or before the next 64
        if ((m.other != 0 && has_quote(data + base, n)) ||
            (lone_cr != 0 && (lone_cr != std::uint64_t{1} << 63 || base + 64 >= size ||
                              data[base + 64] != '\n'))) {
            return -1;
        }
        const std::uint64_t ends = m.sep | m.lf;
        const std::uint64_t starts = (ends << 1) | started;
        // Values of digits, points and leading signs alone: the common case,
        // told from whether each holds a point, a sign and a digit (carried
        // up to its end). Other bytes, or signs inside a value, have each
        // value of the 64 bytes parsed.
        const std::uint64_t digits = valid & ~(m.sep | m.lf | m.cr | m.point | m.sign | m.other);
        std::uint64_t two_points = 0;
        const std::uint64_t pointed = reach(m.point, ends, point_in, &two_points);
        const std::uint64_t signed_ = reach(m.sign, ends, sign_in);
        const std::uint64_t digited = reach(digits, ends, digit_in);
        const bool plain = m.other == 0 && (m.sign & ~starts) == 0 && two_points == 0;
        // The values told by their bytes: decimals, integers, signed ones,
        // each value by its own bytes (a word among them leaves the numbers
        // about it told).
        const std::uint64_t untold = reach(m.other, ends, other_in) |
                                     reach(m.sign & ~starts, ends, inner_sign_in) |
                                     reach(two_points, ends, two_points_in);
        std::uint64_t told = digited & ~untold;
        if (!plain_so_far) told &= ends - 1;  // not the value run on from other bytes
        const std::uint64_t integers = told & ~pointed;
        const std::uint64_t tell = told & (pointed | signed_);
        // Values whose first byte starts a word, of any length: words.
        const std::uint64_t words = reach(m.word & starts, ends, word_in);
        // A line end after a carriage return (CRLF): its value stops before it.
        const std::uint64_t crlf = m.lf & ((m.cr << 1) | cr_last);
        // At most 64 values and line ends: unchecked where they all fit.
        const bool room = lines <= roomy_lines && slot + 64 <= slots;
        // Values longer than told ones end after more than kShortValue
        // bytes that end none (a carriage return among them): after 19 in
        // these 64 bytes, or in those and the 64 before.
        // A decimal's length counts only past kExponentBound digits (its
        // exponent is 0): told whatever its length below kLongDecimal, so
        // that the 17 significant digits a float64 is written with take the
        // way of the common values. Only the first value ending here may be
        // longer than 64 bytes.
        static_assert(kShortValue + 1 == 19, "the runs counted");
        std::uint64_t long_value =
            ((runs_of_19(~ends) << 19) |
             ((runs_of_19((~ends << 32) | (~ends_before >> 32)) >> 13) & 0x7ffff)) &
            ends & ~pointed & ~words;
        if (ends != 0 && base + __builtin_ctzll(ends) - start > kLongDecimal) {
            long_value |= ends & (~ends + 1);
        }
        ends_before = ends;
        if ((ends & ~(told | words)) == 0 && long_value == 0 &&
            (room || (slot + __builtin_popcountll(ends) <= slots &&
                      lines + __builtin_popcountll(m.lf) <= capacity)) &&
            fast_values(base, ends, m.lf, words, tell, integers)) {
            // Every value told by its bytes, every line a row: done.
        } else if (room) {
            values(std::false_type{}, base, ends, m.lf, crlf, tell, integers);
        } else {
            values(std::true_type{}, base, ends, m.lf, crlf, tell, integers);
        }
        cr_last = m.cr >> 63;
        // The value that runs on into the next 64 bytes.
        plain_so_far = plain & (ends != 0 || plain_so_far);
        started = (ends >> 63) & 1;
    }
    // A last line without its line end (its last value may be a gap: "3,"
    // ends in a separator, and the value after it is empty).
    if (size > 0 && data[size - 1] != '\n') {
        // As the value of a line end just past the data.
        const std::uint64_t last = std::uint64_t{1} << 63;
        const bool told = digit_in && plain_so_far;
        values(std::true_type{}, size - 63, last, last, 0,
               told && (point_in || sign_in) ? last : 0, told && !point_in ? last : 0);
        if (lines <= capacity) line_ends[lines - 1] = size;
    }
    return lines;
}

#if NIMBREL_CSV_AVX2
// The scan on a machine with AVX2 and BMI2: the same code, its masks made
// 32 bytes at a time, its bit operations shorter.
__attribute__((target("avx2,bmi,bmi2,popcnt"), flatten)) std::int64_t scan_lines_avx2(
    const std::uint8_t* data, std::int64_t size, std::uint8_t sep, const Out& out) {
    return scan_lines<Avx2Masks>(data, size, sep, out);
}
#endif

}  // namespace

const char* const* csv_na_words() { return kNaWords; }
bool csv_word_start(std::uint8_t c) { return word_start(c); }
std::int64_t csv_na_word_count() { return kNaCount; }

std::int64_t csv_line_count(const std::uint8_t* data, std::int64_t size) {
    std::int64_t ends = 0;
    std::int64_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    // Line ends counted 64 bytes at a time in bytes of counts, summed before
    // they can overflow.
    const __m128i vlf = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (size - i >= 64) {
        // At most 4 a byte a step: 63 steps before a byte of counts is full.
        const std::int64_t steps = (size - i) / 64 < 63 ? (size - i) / 64 : 63;
        __m128i counts = zero;
        for (std::int64_t k = 0; k < steps; ++k, i += 64) {
            for (int j = 0; j < 4; ++j) {
                __m128i c;
                std::memcpy(&c, data + i + 16 * j, 16);
                counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(c, vlf));
            }
        }
        const __m128i sums = _mm_sad_epu8(counts, zero);
        ends += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
#endif
    for (; i < size; ++i) ends += data[i] == '\n';
    // A last line without its line end.
    return ends + (size > 0 && data[size - 1] != '\n');
}

std::int64_t csv_scan_lines(const std::uint8_t* data, std::int64_t size, std::uint8_t sep,
                            std::int64_t columns, std::int64_t* ends, std::uint8_t* flags,
                            std::uint8_t* faults, std::int64_t capacity) {
#if NIMBREL_CSV_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                             __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    if (avx2) return scan_lines_avx2(data, size, sep, Out{ends, flags, faults, capacity, columns});
#endif
    return scan_lines<BaseMasks>(data, size, sep, Out{ends, flags, faults, capacity, columns});
}

std::int8_t csv_kind(std::uint8_t flags) { return kind_of(flags); }

}  // namespace nimbrel::kernels
