#include "nimbrel/kernels/csv_scan.hpp"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <vector>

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

std::uint8_t gap_or_other(const std::uint8_t* p, const std::uint8_t* q) {
    const auto n = static_cast<std::size_t>(q - p);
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
// signs, quotes, other bytes; digits are what is none of them). Whether a
// value holds a point, a sign or a digit is carried up to its end by an
// addition, so the common values (integers, plain decimals) are told
// without a branch per byte; the few others are parsed by `exact_flags`.
struct Masks {
    std::uint64_t sep = 0, lf = 0, cr = 0, point = 0, sign = 0, other = 0, quote = 0;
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
    const __m128i vquote = _mm_set1_epi8('"');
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
        m.quote |= bits16(_mm_cmpeq_epi8(c, vquote), 16 * k);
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
            if (c == '"') m.quote |= bit;
        }
    }
    return m;
}
#endif

// Values longer than this take `exact_flags` (their magnitude counts).
constexpr std::int64_t kShortValue = 18;

std::int8_t kind_of(std::uint8_t flags) {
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

// The state of a scan: the value being read and the line it is in.
struct Scan {
    const std::uint8_t* data;
    std::int64_t columns;
    std::int64_t* ends;     // per line, the offset past it
    std::uint8_t* flags;    // per line, per column
    std::uint8_t* faults;   // per line
    std::int64_t capacity;  // lines the outputs hold
    std::uint8_t* spare;    // `columns` flags that a line past `capacity` writes
    std::int64_t lines = 0;
    std::int64_t field = 0;  // of the value being read
    std::int64_t start = 0;  // where that value starts
    std::uint8_t* row = nullptr;  // the flags of the line being read

    NIMBREL_INLINE void begin_line() {
        row = lines < capacity ? flags + lines * columns : spare;
    }

    // The value [start, end) ends a field; `line_end`: it ends its line too
    // (`cr`: after a carriage return). `told`: its flags where its bytes
    // told them (digits, a point, a leading sign), or 0 to parse it.
    NIMBREL_INLINE void value(std::int64_t end, bool line_end, bool cr, std::uint8_t told) {
        const std::int64_t stop = end - (line_end & cr);
        const std::int64_t n = stop - start;
        if (n == 0) {
            told = kGap;
        } else if (!told || n > kShortValue) {
            told = exact_flags(data + start, data + stop);
        }
        if (field < columns) row[field] = told;
        start = end + 1;
        ++field;
        if (line_end) {
            if (lines < capacity) {
                // A blank line (which pandas skips), or one of another
                // number of fields, is not a plain row.
                faults[lines] = (field != columns) | ((field == 1) & (n == 0));
                ends[lines] = end + 1;
            }
            ++lines;
            field = 0;
            begin_line();
        }
    }
};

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

// The lines of `data[0..size)` into `scan`, or -1 (see csv_scan_lines).
NIMBREL_INLINE std::int64_t scan_lines(Scan& scan, std::int64_t size, std::uint8_t sep) {
    const std::uint8_t* const data = scan.data;
    // Whether the bytes of the value being read, before the 64 at hand, are
    // digits, points and a leading sign only; whether they hold a point, a
    // sign, a digit (carries into the next 64).
    bool plain_so_far = true;
    std::uint64_t point_in = 0, sign_in = 0, digit_in = 0;
    std::uint64_t started = 1;  // a value starts at the first of the 64 bytes
    std::uint64_t cr_last = 0;  // the byte before the 64 at hand is a carriage return
    scan.begin_line();
    for (std::int64_t base = 0; base < size; base += 64) {
        Masks m;
        const std::int64_t n = size - base < 64 ? size - base : 64;
        std::uint64_t valid = ~std::uint64_t{0};
        if (n == 64) {
            m = masks_of(data + base, sep);
        } else {
            // The last bytes, copied so that no byte past the data is read;
            // the padding is masked off.
            std::uint8_t tail[64];
            std::memset(tail, 'x', sizeof tail);
            std::memcpy(tail, data + base, static_cast<std::size_t>(n));
            m = masks_of(tail, sep);
            valid = (std::uint64_t{1} << n) - 1;
            m.sep &= valid;
            m.lf &= valid;
            m.cr &= valid;
            m.point &= valid;
            m.sign &= valid;
            m.other &= valid;
            m.quote &= valid;
        }
        // A separator is a separator, whatever byte it is.
        m.point &= ~m.sep;
        m.sign &= ~m.sep;
        // A quote may hold a line end; a carriage return ends a line (to
        // pandas) unless a line end follows: lines are then not rows.
        const std::uint64_t next_lf =
            n == 64 && base + 64 < size && data[base + 64] == '\n' ? std::uint64_t{1} << 63 : 0;
        if (m.quote != 0 || (m.cr & ~((m.lf >> 1) | next_lf)) != 0) return -1;
        std::uint64_t ends = m.sep | m.lf;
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
        const std::uint64_t last_end = ends;
        // A carriage return before each line end (CRLF), at the bit before it.
        const std::uint64_t cr_before = (m.cr << 1) | cr_last;
        if (plain) {
            bool first = true;
            while (ends) {
                const int bit = __builtin_ctzll(ends);
                const bool point = (pointed >> bit) & 1;
                const auto told = static_cast<std::uint8_t>(
                    ((digited >> bit) & 1) & (plain_so_far | !first)
                        ? (point ? kDecimal : kInteger | (((signed_ >> bit) & 1) ? kSigned : 0))
                        : 0);
                scan.value(base + bit, (m.lf >> bit) & 1, (cr_before >> bit) & 1, told);
                first = false;
                ends &= ends - 1;
            }
        } else {
            while (ends) {
                const int bit = __builtin_ctzll(ends);
                scan.value(base + bit, (m.lf >> bit) & 1, (cr_before >> bit) & 1, 0);
                ends &= ends - 1;
            }
        }
        cr_last = m.cr >> 63;
        // The value that runs on into the next 64 bytes.
        plain_so_far = plain & (last_end != 0 || plain_so_far);
        started = (last_end >> 63) & 1;
    }
    // A last line without its line end.
    if (scan.start < size) {
        const bool point = point_in, sign = sign_in;
        scan.value(size, true, false,
                   digit_in && plain_so_far ? (point ? kDecimal : kInteger | (sign ? kSigned : 0))
                                            : 0);
        if (scan.lines <= scan.capacity) scan.ends[scan.lines - 1] = size;
    }
    return scan.lines;
}

}  // namespace

const char* const* csv_na_words() { return kNaWords; }
std::int64_t csv_na_word_count() { return kNaCount; }

std::int64_t csv_line_count(const std::uint8_t* data, std::int64_t size) {
    std::int64_t lines = 0;
    const std::uint8_t* p = data;
    const std::uint8_t* const end = data + size;
    while (p < end) {
        const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        ++lines;
        if (lf == nullptr) break;  // a last line without its line end
        p = static_cast<const std::uint8_t*>(lf) + 1;
    }
    return lines;
}

std::int64_t csv_scan_lines(const std::uint8_t* data, std::int64_t size, std::uint8_t sep,
                            std::int64_t columns, std::int64_t* ends, std::uint8_t* flags,
                            std::uint8_t* faults, std::int64_t capacity) {
    std::vector<std::uint8_t> spare(static_cast<std::size_t>(columns));
    Scan scan{data, columns, ends, flags, faults, capacity, spare.data()};
    return scan_lines(scan, size, sep);
}

std::int8_t csv_kind(std::uint8_t flags) { return kind_of(flags); }

}  // namespace nimbrel::kernels
