// nimbrel.data.csv_scan: what the values of CSV lines are, told from their
// bytes without the values being converted. The type pass of a CSV file read
// in blocks asks it first and parses with pandas only the columns it cannot
// tell: a parse costs as much as the read itself.
#include "nimbrel/toolkit.hpp"
#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/csv_scan.hpp"

namespace nimbrel::csv_scan {

namespace k = nimbrel::kernels;

namespace {

// Turns `sep` into one byte: it must be a one-character string whose code point is at most 127 and
// not a line feed, carriage return or double quote, so "," gives 44 and "\t" gives 9, while "é"
// (233), "" or ";;" are refused; the character is read only when the length is 1, and any other
// length raises anyway.
std::uint8_t separator(py::handle sep_arg) {
    const Py_UCS4 sep = py::len(sep_arg) == 1 ? PyUnicode_ReadChar(sep_arg.ptr(), 0) : 0;
    if (py::len(sep_arg) != 1 || sep > 127 || sep == '\n' || sep == '\r' || sep == '"') {
        raise(PyExc_ValueError, format("sep must be one ASCII character other than a line end "
                                       "or a quote, found {!r}", sep_arg));
    }
    return static_cast<std::uint8_t>(sep);
}

// An int below 1 gets its own message here, and the comparison runs only on ints; anything else is
// left to int_arg, which checks it and converts it to int64.
std::int64_t column_count(py::handle columns_arg) {
    if (PyLong_Check(columns_arg.ptr()) && compare(columns_arg, py::int_(1), Py_LT)) {
        raise(PyExc_ValueError, format("columns must be at least 1, found {}", columns_arg));
    }
    return int_arg<std::int64_t>(columns_arg, "columns");
}

void start(py::module_& m) {
    ModuleStart start(m);
    // NA_WORDS is a tuple of the kernel's gap words, kept in the kernel's order, so Python code
    // can tell which values `kinds_of` counts as EMPTY.
    py::tuple words(k::csv_na_word_count());
    for (std::int64_t i = 0; i < k::csv_na_word_count(); ++i) {
        words[static_cast<py::size_t>(i)] = py::str(k::csv_na_words()[i]);
    }
    m.attr("NA_WORDS") = words;
    // The kind codes are exported as plain ints so that Python can compare them with the int8
    // values that `kinds_of` returns.
    m.attr("UNSURE") = py::int_(static_cast<int>(k::kCsvUnsure));
    m.attr("EMPTY") = py::int_(static_cast<int>(k::kCsvEmpty));
    m.attr("INT") = py::int_(static_cast<int>(k::kCsvInt));
    m.attr("FLOAT") = py::int_(static_cast<int>(k::kCsvFloat));
    m.attr("UINT") = py::int_(static_cast<int>(k::kCsvUint));
    m.attr("TEXT") = py::int_(static_cast<int>(k::kCsvText));
    // WORD_STARTS holds every ASCII byte for which csv_word_start holds, in ascending byte order;
    // bytes 128 to 255 are never tested.
    std::string starts;
    for (int c = 0; c < 128; ++c) {
        if (k::csv_word_start(static_cast<std::uint8_t>(c))) starts += static_cast<char>(c);
    }
    m.attr("WORD_STARTS") = py::str(starts);
    def(m, Signature("scan_lines").arg("data").arg("sep", "str").arg("columns", "int"),
        [](const Args& a) -> py::object {
            const std::uint8_t sep = separator(a["sep"]);
            const std::int64_t columns = column_count(a["columns"]);
            const Vector<std::uint8_t> bytes = vector_arg<std::uint8_t>(a["data"], "data");
            const std::uint8_t* dp = bytes.data();
            const std::int64_t n = bytes.size();
            // A line of c columns holds c-1 separator bytes, so no line of n bytes can hold more
            // than n+1 columns; with n = 3, columns may be at most 4.
            if (columns - 1 > n) {
                // No line of the data holds that many separators.
                raise(PyExc_ValueError, format("columns must be at most len(data) + 1 ({}), "
                                               "found {}", n + 1, columns));
            }
            // Two passes: the lines are counted first so that every output can be sized exactly,
            // then the scan fills them; both passes run without the GIL.
            std::int64_t lines = 0;
            {
                WithoutGil nogil;
                lines = k::csv_line_count(dp, n);
            }
            // Zeros: the flags of a line that is not a plain row are not all written.
            const py::object zeros = import_attr("numpy", "zeros");
            py::array_t<std::int64_t> ends = new_vector<std::int64_t>(lines);
            py::array flags = zeros(py::make_tuple(lines, columns), "uint8");
            py::array faults = zeros(lines, "uint8");
            std::int64_t* ep = ends.mutable_data();
            auto* fp = static_cast<std::uint8_t*>(flags.mutable_data());
            auto* bp = static_cast<std::uint8_t*>(faults.mutable_data());
            std::int64_t scanned = 0;
            {
                // The bytes and the outputs are held above; the scan reads
                // data[0..n) and writes `lines` lines of each output.
                WithoutGil nogil;
                scanned = k::csv_scan_lines(dp, n, sep, columns, ep, fp, bp, lines);
            }
            // A negative result from the scan becomes None, which the docstring gives as the
            // answer for data that may not be rows (a quote, or a stray carriage return).
            if (scanned < 0) return py::none();
            // If the scan found a different number of lines than the count, some rows of the
            // outputs would not be written, so this raises instead of returning them.
            if (scanned != lines) {
                raise(PyExc_RuntimeError, format("the scan found {} lines where it counted {}",
                                                 scanned, lines));
            }
            // The faults are kept as uint8 while the kernel writes them and are returned as a bool
            // array made by astype.
            return py::make_tuple(ends, flags, faults.attr("astype")("bool"));
        },
        "What each value of the CSV lines `data` (uint8 bytes, no header; fields parted by\n"
        "`sep`, no quoting; the last line may lack its line end) is, per line.\n\n"
        "Returns (ends, flags, faults): ends[l] the offset just past line l, flags[l, c]\n"
        "(uint8) what its value in column c is (flags or together over lines; `kinds_of`\n"
        "tells the kind of a column from them), faults[l] True where the line is not a plain\n"
        "row of `columns` fields (blank, or of another number of fields). None where lines\n"
        "may not be rows: a quote, or a carriage return that does not end a line.");
    def(m, Signature("line_ends").arg("data"),
        [](const Args& a) -> py::object {
            const Vector<std::uint8_t> bytes = vector_arg<std::uint8_t>(a["data"], "data");
            const std::uint8_t* dp = bytes.data();
            const std::int64_t n = bytes.size();
            std::int64_t lines = 0;
            {
                WithoutGil nogil;
                // A last line without its line end is a line, not a line end.
                lines = k::csv_line_count(dp, n) - (n > 0 && dp[n - 1] != '\n');
            }
            return py::int_(lines);
        },
        "The number of line ends (bytes \\n) of `data` (uint8 bytes): several times as fast as\n"
        "bytes.count, without the GIL.");
    def(m, Signature("kinds_of").arg("flags"),
        [](const Args& a) -> py::object {
            const Vector<std::uint8_t> flags = vector_arg<std::uint8_t>(a["flags"], "flags");
            // One int8 kind per column, in the same order as `flags`; each value of `flags` should
            // already be or-ed over the lines of its column.
            py::array_t<std::int8_t> kinds = new_vector<std::int8_t>(flags.size());
            std::int8_t* kp = kinds.mutable_data();
            for (std::int64_t c = 0; c < flags.size(); ++c) kp[c] = k::csv_kind(flags.data()[c]);
            return std::move(kinds);
        },
        "The kind of each column whose values' flags (of `scan_lines`, or-ed over its lines)\n"
        "are `flags`: INT (pandas reads the column as int64), UINT (uint64), FLOAT (float64,\n"
        "some value present), EMPTY (float64, every value one of NA_WORDS), TEXT (text: a\n"
        "value that is no gap word starts with one of WORD_STARTS) or UNSURE (only a parse\n"
        "tells: other words, spaces, bytes outside ASCII, numbers near float64's range\n"
        "ends, ...).");
    start.done();
}

}  // namespace

}  // namespace nimbrel::csv_scan

// The module's entry point: importing nimbrel.data.csv_scan runs start, which binds the constants
// and the three functions.
PYBIND11_MODULE(csv_scan, m) { nimbrel::csv_scan::start(m); }
