// What each column of a block of CSV lines holds, told from its bytes without
// converting a value: enough to know the type pandas' C parser gives the
// column in that block, where the column's values are of a few plain forms.
#pragma once

#include <cstdint>

namespace nimbrel::kernels {

// The kind of a column of a block: pandas reads it as ...
enum CsvKind : std::int8_t {
    kCsvUnsure = 0,  // ... what only its parse tells
    kCsvEmpty = 1,   // ... float64, every value a gap
    kCsvInt = 2,     // ... int64
    kCsvFloat = 3,   // ... float64, some value present
    kCsvUint = 4,    // ... uint64
    kCsvText = 5,    // ... text: some value is a word (see csv_word_start)
};

// The default gap words of pandas' reader that `csv_scan_lines` knows:
// `csv_na_words()[0..csv_na_word_count())`, NUL-terminated.
const char* const* csv_na_words();
std::int64_t csv_na_word_count();

// Whether a value that starts with the byte `c` and is no gap word of
// `csv_na_words` is a word, which pandas' reader reads as text whatever the
// values about it (with its default words for gaps, flags and infinities):
// an ASCII letter that starts none of those words, nor a number.
bool csv_word_start(std::uint8_t c);

// The lines of `data[0..size)`, as `csv_scan_lines` counts them: each line
// end ends one, and bytes after the last line end make one more.
std::int64_t csv_line_count(const std::uint8_t* data, std::int64_t size);

// What each value of the lines `data[0..size)` is (no header; the last line
// may lack its line end; "\r\n" ends a line as "\n" does), fields parted by
// the byte `sep`, no quoting: per line l, `ends[l]` the offset just past it,
// `flags[l * columns + c]` what the value of its column c is (flags that or
// together over a column's lines, `csv_kind` tells its kind), `faults[l]`
// nonzero where the line is not a plain row of `columns` fields (a blank
// line, which pandas skips, a line of another number of fields; its flags
// are then left as they were). `ends`, `flags` and `faults` hold `capacity`
// lines, `csv_line_count(data, size)` to hold every line.
//
// Returns that number of lines, or -1 where lines may not be rows: a quote
// (which may hold a line end) or a carriage return not before a line end
// (where pandas ends a line). Reads only `data[0..size)`.
//
// A value is told only when it is a gap word of `csv_na_words`, or an
// integer `[+-]?[0-9]+`, or a plain decimal number
// `[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]{1,3})?` (far from
// float64's range ends), or a word (`csv_word_start`); anything else
// (spaces, other words, bytes outside ASCII, ...) leaves its column unsure.
std::int64_t csv_scan_lines(const std::uint8_t* data, std::int64_t size, std::uint8_t sep,
                            std::int64_t columns, std::int64_t* ends, std::uint8_t* flags,
                            std::uint8_t* faults, std::int64_t capacity);

// The kind of a column whose values' flags (of `csv_scan_lines`) or together
// to `flags`: integers are kCsvInt when all fit int64 and none is a gap;
// kCsvFloat with a gap or a decimal; kCsvUint when some exceed int64 but fit
// uint64, none is signed and none is a gap; every value a gap: kCsvEmpty;
// kCsvText where a value is a word; else unsure.
std::int8_t csv_kind(std::uint8_t flags);

}  // namespace nimbrel::kernels
