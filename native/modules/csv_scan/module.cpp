// nimbrel.data.csv_scan: the kinds of the columns of a block of CSV lines,
// told from their bytes without the values being converted. The type pass of
// a CSV file read in blocks asks it first and parses with pandas only the
// columns it cannot tell: a parse costs as much as the read itself.
#include "nimbrel/toolkit.hpp"
#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/csv_scan.hpp"

namespace nimbrel::csv_scan {

namespace k = nimbrel::kernels;

namespace {

void start(py::module_& m) {
    ModuleStart start(m);
    py::tuple words(k::csv_na_word_count());
    for (std::int64_t i = 0; i < k::csv_na_word_count(); ++i) {
        words[static_cast<py::size_t>(i)] = py::str(k::csv_na_words()[i]);
    }
    m.attr("NA_WORDS") = words;
    m.attr("UNSURE") = py::int_(static_cast<int>(k::kCsvUnsure));
    m.attr("EMPTY") = py::int_(static_cast<int>(k::kCsvEmpty));
    m.attr("INT") = py::int_(static_cast<int>(k::kCsvInt));
    m.attr("FLOAT") = py::int_(static_cast<int>(k::kCsvFloat));
    m.attr("UINT") = py::int_(static_cast<int>(k::kCsvUint));
    def(m, Signature("block_kinds").arg("data").arg("sep", "str").arg("columns", "int"),
        [](const Args& a) -> py::object {
            const py::object sep_arg = a["sep"];
            const Py_UCS4 sep = py::len(sep_arg) == 1 ? PyUnicode_ReadChar(sep_arg.ptr(), 0) : 0;
            if (py::len(sep_arg) != 1 || sep > 127 || sep == '\n' || sep == '\r') {
                raise(PyExc_ValueError, format("sep must be one ASCII character other than a "
                                               "line end, found {!r}", sep_arg));
            }
            int overflow = 0;
            const long long columns = PyLong_AsLongLongAndOverflow(a["columns"].ptr(), &overflow);
            if (overflow > 0 || (columns == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                raise(PyExc_OverflowError, format("columns is too large: {}", a["columns"]));
            }
            if (overflow < 0 || columns < 1) {
                raise(PyExc_ValueError, format("columns must be at least 1, found {}",
                                               a["columns"]));
            }
            const Vector<std::uint8_t> bytes = vector_arg<std::uint8_t>(a["data"], "data");
            const std::uint8_t* dp = bytes.data();
            const std::int64_t n = bytes.size();
            // A line of `columns` fields holds columns - 1 separators.
            if (n == 0 || columns - 1 > n) return py::none();
            py::array_t<std::int8_t> kinds = new_vector<std::int8_t>(columns);
            std::int8_t* kp = kinds.mutable_data();
            const auto sep_byte = static_cast<std::uint8_t>(sep);
            std::int64_t lines = 0;
            {
                // The bytes and the kinds are held above; the scan reads data[0..n).
                WithoutGil nogil;
                lines = k::csv_block_kinds(dp, n, sep_byte, columns, kp);
            }
            if (lines < 0) return py::none();
            return py::make_tuple(py::int_(lines), kinds);
        },
        "The kinds of the `columns` columns of the CSV lines `data` (uint8 bytes, no header;\n"
        "fields parted by `sep`, no quoting; the last line may lack its line end).\n\n"
        "Returns (lines, kinds): kinds[c] is INT (pandas reads the column as int64), UINT\n"
        "(uint64), FLOAT (float64, some value present), EMPTY (float64, every value one of\n"
        "NA_WORDS) or UNSURE (only a parse tells: words, spaces, bytes outside ASCII, numbers\n"
        "near float64's range ends, ...). None where there is no line, or a line is blank,\n"
        "holds another number of fields, or holds a carriage return that does not end it.");
    start.done();
}

}  // namespace

}  // namespace nimbrel::csv_scan

PYBIND11_MODULE(csv_scan, m) { nimbrel::csv_scan::start(m); }
