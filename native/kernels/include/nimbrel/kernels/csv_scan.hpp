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
};

// The default gap words of pandas' reader that `csv_block_kinds` knows:
// `csv_na_words()[0..csv_na_word_count())`, NUL-terminated.
const char* const* csv_na_words();
std::int64_t csv_na_word_count();

// The kinds of the `columns` columns of the lines `data[0..size)` (no
// header; the last line may lack its line end; "\r\n" ends a line as "\n"
// does), fields parted by the byte `sep`, no quoting, into `kinds[0..columns)`.
// A column is claimed only when every one of its values in the block is a gap
// word of `csv_na_words`, or an integer `[+-]?[0-9]+`, or a plain decimal
// number `[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]{1,3})?` (far
// from float64's range ends); anything else (spaces, other words, bytes
// outside ASCII, ...) leaves it kCsvUnsure.  Integers: kCsvInt when all fit
// int64 and none is a gap; kCsvFloat with a gap; kCsvUint when some exceed
// int64 but fit uint64, none is signed and none is a gap; else unsure.
//
// Returns the number of lines, or -1 where a line is not a plain row of
// `columns` fields (a blank line, which pandas skips, a line of another
// number of fields, a carriage return not before a line end): `kinds` is
// then left unsure, as it is for no line.  Reads only `data[0..size)`;
// `columns` >= 1.
std::int64_t csv_block_kinds(const std::uint8_t* data, std::int64_t size, std::uint8_t sep,
                             std::int64_t columns, std::int8_t* kinds);

}  // namespace nimbrel::kernels
