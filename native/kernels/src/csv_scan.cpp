#include "nimbrel/kernels/csv_scan.hpp"

#include <cstring>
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

// The flags of the value [p, q).
std::uint8_t value_flags(const std::uint8_t* p, const std::uint8_t* q) {
    if (p == q) return kGap;
    const std::uint8_t* s = p;
    bool minus = false;
    bool sign = false;
    if (*s == '-' || *s == '+') {
        minus = *s == '-';
        sign = true;
        ++s;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t v = 0;
    bool over = false;
    const std::uint8_t* int_start = s;
    while (s < q && digit(*s)) {
        const auto d = static_cast<std::uint64_t>(*s - '0');
        if (v > (kMax - d) / 10) {
            over = true;
        } else if (!over) {
            v = v * 10 + d;
        }
        ++s;
    }
    const std::int64_t int_digits = s - int_start;
    if (s == q) {
        if (int_digits == 0 || over) return int_digits == 0 ? gap_or_other(p, q) : kOther;
        constexpr auto kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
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

}  // namespace

const char* const* csv_na_words() { return kNaWords; }
std::int64_t csv_na_word_count() { return kNaCount; }

std::int64_t csv_block_kinds(const std::uint8_t* data, std::int64_t size, std::uint8_t sep,
                             std::int64_t columns, std::int8_t* kinds) {
    for (std::int64_t c = 0; c < columns; ++c) kinds[c] = kCsvUnsure;
    std::vector<std::uint8_t> flags(static_cast<std::size_t>(columns), 0);
    const std::uint8_t* p = data;
    const std::uint8_t* const end = data + size;
    std::int64_t lines = 0;
    while (p < end) {
        std::int64_t field = 0;
        bool blank = false;
        for (;;) {
            const std::uint8_t* start = p;
            while (p < end && *p != sep && *p != '\n' && *p != '\r') ++p;
            if (field >= columns) return -1;
            if (field == 0 && p == start && (p == end || *p != sep)) blank = true;
            flags[static_cast<std::size_t>(field)] |= value_flags(start, p);
            ++field;
            if (p == end) break;
            if (*p == sep) {
                ++p;
                continue;
            }
            if (*p == '\r') {
                if (p + 1 == end || p[1] != '\n') return -1;
                ++p;
            }
            ++p;  // the line end
            break;
        }
        if (blank || field != columns) return -1;
        ++lines;
    }
    for (std::int64_t c = 0; c < columns; ++c) {
        kinds[c] = lines ? kind_of(flags[static_cast<std::size_t>(c)]) : kCsvUnsure;
    }
    return lines;
}

}  // namespace nimbrel::kernels
