#include "nimbrel/kernels/distinct_rows.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "nimbrel/kernels/parallel.hpp"

namespace nimbrel::kernels {

namespace {

std::uint64_t mix(std::uint64_t h) {
    // splitmix64's finaliser: every input bit reaches every output bit.
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
}

// The bits an element hashes by: equal numbers give equal bits (both zeros
// hash as +0.0).  False for NaN, which equals nothing.
template <class T>
bool element_bits(T v, std::uint64_t& bits) {
    if constexpr (std::is_floating_point_v<T>) {
        static_assert(sizeof(T) == sizeof(std::uint64_t));
        if (std::isnan(v)) return false;
        if (v == 0) v = 0;
        std::memcpy(&bits, &v, sizeof bits);
    } else {
        bits = static_cast<std::uint64_t>(v);
    }
    return true;
}

template <class T>
bool rows_equal(const Dense<T>& X, std::int64_t a, std::int64_t b) {
    const T* ra = X.data + a * X.row_stride;
    const T* rb = X.data + b * X.row_stride;
    for (std::int64_t j = 0; j < X.cols; ++j) {
        if (!(ra[j * X.col_stride] == rb[j * X.col_stride])) return false;
    }
    return true;
}

}  // namespace

template <class T>
std::int64_t first_distinct_rows(const Dense<T>& X, std::int64_t* out) {
    const std::int64_t n = X.rows;
    if (n <= 0) return 0;
    // Row hashes first, in parallel (each chunk writes only its own rows);
    // `comparable` is 0 for a row holding NaN.
    std::vector<std::uint64_t> hash(static_cast<std::size_t>(n));
    std::vector<unsigned char> comparable(static_cast<std::size_t>(n));
    for_chunks(
        n,
        [&](std::int64_t, std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) {
                const T* row = X.data + i * X.row_stride;
                std::uint64_t h = 0x9e3779b97f4a7c15ULL;
                bool ok = true;
                for (std::int64_t j = 0; j < X.cols && ok; ++j) {
                    std::uint64_t bits = 0;
                    ok = element_bits(row[j * X.col_stride], bits);
                    h = mix(h ^ bits) + 0x9e3779b97f4a7c15ULL;
                }
                hash[static_cast<std::size_t>(i)] = h;
                comparable[static_cast<std::size_t>(i)] = ok ? 1 : 0;
            }
        },
        X.cols + 1);

    // Then one pass in row order through an open-addressing table of first
    // positions (at most half full, so every probe sequence ends at a gap).
    std::size_t capacity = 16;
    while (capacity < 2 * static_cast<std::size_t>(n)) capacity *= 2;
    const std::size_t mask = capacity - 1;
    std::vector<std::int64_t> slots(capacity, -1);
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (!comparable[k]) {
            out[count++] = i;
            continue;
        }
        std::size_t s = static_cast<std::size_t>(hash[k]) & mask;
        while (true) {
            const std::int64_t first = slots[s];
            if (first < 0) {
                slots[s] = i;
                out[count++] = i;
                break;
            }
            if (hash[static_cast<std::size_t>(first)] == hash[k] && rows_equal(X, first, i)) break;
            s = (s + 1) & mask;
        }
    }
    return count;
}

template std::int64_t first_distinct_rows<double>(const Dense<double>&, std::int64_t*);
template std::int64_t first_distinct_rows<std::int64_t>(const Dense<std::int64_t>&,
                                                        std::int64_t*);

}  // namespace nimbrel::kernels
