// DataManagerSqlite: SQLite connections, table writes through pandas, the
// background writer for appends, and saving and loading of the database.
#include "nimbrel/toolkit.hpp"

#include <string>
#include <vector>

namespace nimbrel::sql {

std::string quote(py::handle name, const char* what);
py::object connection_body(py::handle self, const std::function<py::object(py::object)>& body);
py::object raise_stored(py::handle exc);
py::object index_sql_name(py::handle self);

namespace {

// Raises TypeError naming the argument and the received type unless `value` is an instance of the
// imported pandas DataFrame class.
void require_frame(const Imports& d, py::handle value, const char* name) {
    if (!py::isinstance(value, d["pd"].attr("DataFrame"))) {
        raise(PyExc_TypeError, std::string(name) + " must be a pandas DataFrame, got " + type_name(value));
    }
}

const char* const kSqliteDoc =
    "SQL data manager over SQLite, in a database file (write-ahead logging) or in\n"
    "an in-memory database that lives as long as the manager.\n\n"
    "With `async_save` (the default) appends run on one background writer; a\n"
    "failed append is raised at the next commit, close or save, which also wait\n"
    "for every queued append. Table operations of one manager run under its\n"
    "re-entrant `tran_lock`; the in-memory connection is used under a lock of its\n"
    "own, since the caller's threads and the writer share it.";

// Asks a throwaway in-memory connection for the library version, so the text is that of the SQLite
// linked into the sqlite3 module, not of any particular database.
py::object sqlite_version(const Imports& d) {
    py::object conn = d["sqlite3"].attr("connect")(":memory:");
    py::object row = conn.attr("execute")("select sqlite_version();").attr("fetchone")();
    py::object version = row.attr("__getitem__")(0);
    conn.attr("close")();
    return version;
}

// Splits dotted version text into numbers, e.g. "3.45.1" gives {3, 45, 1}. Each piece is parsed
// with std::stol, which throws on a piece that is not a number.
std::vector<long> version_parts(const std::string& text) {
    std::vector<long> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        parts.push_back(std::stol(text.substr(start, dot - start)));
        start = dot + 1;
    }
    return parts;
}

// Runs `body` between acquire and release of `lock`, releasing on any exception before rethrowing
// it. A None lock runs `body` unlocked, which is what `_connection_lock` yields for a file
// database.
py::object with_lock(py::handle lock, const std::function<py::object()>& body) {
    if (lock.is_none()) return body();
    lock.attr("acquire")();
    py::object result;
    try {
        result = body();
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    return result;
}

// Opens a new connection. `in_memory` is checked before `db_file`, so a schema with both set gets
// a private in-memory database.
py::object connect(const Imports& d, py::handle self) {
    py::object schema = self.attr("schema");
    py::object target;
    if (truthy(schema.attr("in_memory"))) {
        target = py::str(":memory:");
    } else if (truthy(schema.attr("db_file"))) {
        target = d["pathlib"].attr("Path")(schema.attr("db_file"));
        // SQLite does not create missing directories, so the parent directory of the database file
        // is made first.
        target.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    } else {
        raise(PyExc_RuntimeError, "Cannot connect to database. Either in_memory or db_file are required");
    }
    // check_same_thread is off because the background writer and the caller's threads use the same
    // connection. isolation_level None leaves transactions to the explicit BEGIN statements in
    // this code.
    py::object conn = d["sqlite3"].attr("connect")(target, "check_same_thread"_a = false,
                                                   "timeout"_a = self.attr("connection_timeout"),
                                                   "isolation_level"_a = py::none());
    conn.attr("execute")("PRAGMA journal_mode=WAL;");
    return conn;
}

// Appends the rows pandas hands over with "INSERT OR IGNORE", in one
// transaction: a row whose key is stored already is skipped, and a failure
// leaves none of the frame's rows behind.
py::object insert_or_ignore(const Args& a) {
    py::list rows(a["data_iter"]);
    py::object cur = a["conn"];
    if (py::len(rows) == 0) return py::int_(0);
    std::string stmt = utf8(a["table"].attr("insert_statement")("num_rows"_a = 1));
    // The one-row statement pandas builds starts with the six letters "INSERT", so "INSERT INTO t
    // (a) VALUES (?)" becomes "INSERT OR IGNORE INTO t (a) VALUES (?)"; `executemany` then reuses
    // it for every row.
    stmt = "INSERT OR IGNORE" + stmt.substr(6);
    // The connection is in autocommit mode (isolation_level None), so a transaction exists only
    // when one is begun explicitly; an open one is joined instead of nested.
    if (!truthy(cur.attr("connection").attr("in_transaction"))) cur.attr("execute")("BEGIN");
    cur.attr("executemany")(stmt, rows);
    // The cursor's rowcount after `executemany` is returned to pandas, and skipped rows do not add
    // to it.
    return cur.attr("rowcount");
}

// Deletes the "-wal" and "-shm" files next to `path`, with no error when they do not exist.
void remove_journal(const Imports& d, py::handle path) {
    // A write-ahead journal left beside a file that is about to be replaced
    // belongs to the old content and must not be replayed into the new one.
    for (const char* suffix : {"-wal", "-shm"}) {
        // The suffix is appended to the whole path text, so "data.db" maps to "data.db-wal" and
        // "data.db-shm".
        py::object p = d["pathlib"].attr("Path")(py::str(path) + py::str(suffix));
        p.attr("unlink")("missing_ok"_a = true);
    }
}

// Copies the database behind `src` into the file `dest` with SQLite's online
// backup, which sees a consistent database whatever the journal holds.
void backup_into(const Imports& d, py::handle src, py::handle dest) {
    // The destination connection creates the file when missing and is closed on both the success
    // and the failure path.
    py::object dst = d["sqlite3"].attr("connect")(dest);
    try {
        src.attr("backup")(dst);
    } catch (...) {
        dst.attr("close")();
        throw;
    }
    dst.attr("close")();
}

// Both paths go through os.path.abspath, so a relative and an absolute spelling of one path
// compare equal; symbolic links are not resolved.
bool same_path(const Imports& d, py::handle a, py::handle b) {
    py::object abspath = d["os"].attr("path").attr("abspath");
    return compare(abspath(a), abspath(b), Py_EQ);
}

// Writes a copy of the manager's database into the local file `dest` and
// returns its SHA-256; None when `dest` is the database itself and nothing was
// written.
py::object copy_database(const Imports& d, py::handle self, py::handle dest) {
    py::object db_file = d["pathlib"].attr("Path")(self.attr("db_file"));
    // An in-memory database exists only inside the held connection, so it is backed up from
    // `_connector` under `_conn_lock`. Otherwise a background append could use that connection
    // during the backup.
    if (truthy(self.attr("in_memory"))) {
        remove_journal(d, dest);
        with_lock(self.attr("_conn_lock"), [&]() -> py::object {
            backup_into(d, self.attr("_connector"), dest);
            return py::none();
        });
        return self.attr("_file_digest")(dest);
    }
    // Copying a file onto itself is skipped, and the None return tells `save` that nothing was
    // written.
    if (same_path(d, dest, db_file)) return py::none();
    remove_journal(d, dest);
    // A fresh connection is used as the source, so the copy does not depend on the state of any
    // connection the manager holds.
    py::object src = self.attr("_connect")();
    try {
        if (truthy(self.attr("copy_using_sqlite_backup"))) {
            backup_into(d, src, dest);
        } else {
            // Move every journaled page into the main file first: the plain
            // copy takes the main file only.
            src.attr("execute")("PRAGMA wal_checkpoint(TRUNCATE);");
            // The connection is closed before the copy so the checkpointed main file is not
            // changed under `shutil.copy`. The close at the end runs again on a closed connection.
            src.attr("close")();
            d["shutil"].attr("copy")(db_file, dest);
        }
    } catch (...) {
        src.attr("close")();
        throw;
    }
    src.attr("close")();
    return self.attr("_file_digest")(dest);
}

// Returns the SHA-256 of the file written, for the schema to record; None when
// the database is in `save_dir` already and nothing was written.
py::object save(const Imports& d, py::handle self, py::handle save_dir) {
    // Queued appends belong in the copy, and their failures must not pass
    // unnoticed into a saved file.
    self.attr("_commit")();
    // An in-memory manager without a file name is given one by `_place_db_file`, since the saved
    // copy is named after `db_file`.
    if (truthy(self.attr("in_memory")) && !truthy(self.attr("db_file"))) self.attr("_place_db_file")();
    if (!truthy(self.attr("db_file"))) raise(PyExc_ValueError, "cannot save: the manager has no db_file");
    py::object db_file = d["pathlib"].attr("Path")(self.attr("db_file"));
    py::object storage = self.attr("storage_manager");
    py::object digest;
    if (truthy(storage.attr("is_local")(save_dir))) {
        // The copy keeps only the file name of the database: `db_file` "/work/x.db" saved to
        // "/saves" is written as "/saves/x.db".
        py::object dest = d["pathlib"].attr("Path")(save_dir).attr("__truediv__")(db_file.attr("name"));
        // The save directory itself must already exist, because only the file inside it is
        // created.
        if (!truthy(dest.attr("parent").attr("is_dir")())) {
            raise(PyExc_FileNotFoundError, "The save directory " + str(save_dir) + " doesn't exist.");
        }
        digest = copy_database(d, self, dest);
    } else {
        // SQLite writes only local files: the copy is made beside the
        // database (where its size fits) and then sent to the store.
        py::object dest = storage.attr("joinpath")(py::str(save_dir), db_file.attr("name"));
        db_file.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        // The scratch directory is removed after the upload and also when the copy or upload
        // fails.
        py::object scratch = d["tempfile"].attr("TemporaryDirectory")(
            "prefix"_a = ".nimbrel-save-", "dir"_a = db_file.attr("parent"));
        try {
            py::object local = d["pathlib"].attr("Path")(scratch.attr("name"))
                                   .attr("__truediv__")(db_file.attr("name"));
            digest = copy_database(d, self, local);
            storage.attr("local_to_storage")(local, dest);
        } catch (...) {
            scratch.attr("cleanup")();
            throw;
        }
        scratch.attr("cleanup")();
    }
    // Only the bare file name is kept. `_get_params` records it as the saved `db_file`, which is
    // also the name `load` looks up inside the load directory.
    self.attr("_db_file_bk") = db_file.attr("name");
    return digest;
}

// Builds a new manager from a save. The schema may come as a dict or as a schema object, and a
// missing `working_directory` is replaced by the default from `get_working_directory`.
py::object load(const Imports& d, const Args& a) {
    py::object cls = a["cls"];
    py::object schema = a["schema"];
    if (py::isinstance<py::dict>(schema)) schema = cls.attr("schema_cls")(**schema);
    py::object working_directory = a["working_directory"];
    if (working_directory.is_none()) working_directory = d["get_working_directory"]();
    if (!truthy(schema.attr("db_file"))) raise(PyExc_ValueError, "the saved schema names no db_file");
    // The saved database is looked up by its name inside the load directory
    // only: a saved path must not make a load copy some other file.
    py::object Path = d["pathlib"].attr("Path");
    // Any directories in the saved `db_file` are dropped: "/old/place/x.db" is looked up as
    // "<load_dir>/x.db".
    py::object name = Path(schema.attr("db_file")).attr("name");
    py::object load_dir = a["load_dir"];
    // A fresh StorageManager decides whether `load_dir` is local or a remote store, because the
    // class has no instance whose `storage_manager` could be used.
    py::object storage = d["StorageManager"]();
    if (!truthy(storage.attr("is_local")(load_dir))) {
        // A save in a cloud store: downloaded into the working directory,
        // where the copy becomes the manager's database once it is checked.
        py::object source = storage.attr("joinpath")(load_dir, name);
        if (!truthy(storage.attr("exists")(source))) {
            raise(PyExc_FileNotFoundError, "The saved database " + str(source) + " doesn't exist.");
        }
        Path(working_directory).attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        py::object dest = Path(working_directory).attr("__truediv__")(name);
        // Any old database and journal files under the same name in the working directory are
        // removed before the download, so the download cannot mix with them.
        remove_journal(d, dest);
        dest.attr("unlink")("missing_ok"_a = true);
        storage.attr("storage_to_local")(source, dest);
        cls.attr("_verify_saved_file")(dest, schema.attr("db_file_sha256"), source, "discard"_a = true);
        schema.attr("db_file_sha256") = py::none();
        schema.attr("db_file") = py::str(dest);
        // The class is constructed with the rewritten schema, so the new manager opens the
        // downloaded copy as its `db_file`.
        return cls(schema, "working_directory"_a = working_directory);
    }
    py::object source = Path(load_dir).attr("__truediv__")(name);
    if (!truthy(source.attr("is_file")())) {
        raise(PyExc_FileNotFoundError, "The saved database " + str(source) + " doesn't exist.");
    }
    // `_check_saved_data_file` receives both the file and `load_dir` and runs before the digest
    // check and the copy.
    cls.attr("_check_saved_data_file")(source, load_dir);
    // The working directory is made when missing, as every manager's load does.
    Path(working_directory).attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    py::object dest = Path(working_directory).attr("__truediv__")(name);
    // The saved file is checked before SQLite opens or copies it: a damaged
    // or replaced database must not become the manager's data.
    cls.attr("_verify_saved_file")(source, schema.attr("db_file_sha256"), source);
    // When the working directory is the load directory, nothing is copied and the manager works on
    // the saved file itself.
    if (!same_path(d, dest, source)) {
        remove_journal(d, dest);
        if (truthy(cls.attr("copy_using_sqlite_backup"))) {
            // The online backup reads the saved database through SQLite, so pages still in a
            // journal next to the saved file end up in the copy. `shutil.copy` takes only the main
            // file.
            py::object src = d["sqlite3"].attr("connect")(source);
            try {
                backup_into(d, src, dest);
            } catch (...) {
                src.attr("close")();
                throw;
            }
            src.attr("close")();
        } else {
            d["shutil"].attr("copy")(source, dest);
        }
    }
    // The digest describes the saved file, not the working copy that the new
    // manager goes on to change.
    schema.attr("db_file_sha256") = py::none();
    schema.attr("db_file") = py::str(dest);
    return cls(schema, "working_directory"_a = working_directory);
}

}  // namespace

// Registers the module-level functions and builds the DataManagerSqlite class on top of
// DataManagerSql. The SQLite version is read once here and fixes the class-wide variable limit.
void add_sqlite(py::module_& m, const ImportsPtr& d) {
    def(m, Signature("sqlite_version"), [d](const Args&) { return sqlite_version(*d); },
        "Version text of the SQLite library behind the interpreter's sqlite3 module.");
    // The registered function is kept in `insert` so `_add` can pass it to pandas as the `method`
    // of `to_sql`.
    py::object insert = def(m, Signature("_insert_or_ignore").arg("table").arg("conn").arg("keys")
                                   .arg("data_iter"),
                            [](const Args& a) { return insert_or_ignore(a); },
                            "pandas insert method: one-row statements with INSERT OR IGNORE.");

    const std::vector<long> version = version_parts(utf8(sqlite_version(*d)));
    // The vectors compare element by element, from the first part on: {3, 31, 1} is below {3, 32,
    // 0} and {3, 45, 1} above it. Only libraries from 3.32.0 on get the larger limit.
    const bool modern = version >= std::vector<long>{3, 32, 0};
    // The imported `transaction` object is passed with each table-changing method below.
    py::object transaction = (*d)["transaction"];

    ClassBuilder b(m, "DataManagerSqlite", py::make_tuple(m.attr("DataManagerSql")));
    const ClassRef cls = b.ref();
    b.doc(kSqliteDoc)
        .attr("schema_cls", (*d)["DMSchemaSqlite"])
        .attr("MAX_COLUMNS", py::int_(1000))
        .attr("MAX_QUERY_VARIABLES_NUMBER", py::int_(modern ? 100000 : 999))
        .attr("copy_using_sqlite_backup", py::bool_(true))
        .attr("async_save", py::bool_(true))
        .attr("async_save_queue_maxsize", py::int_(10))
        .attr("connection_timeout", py::int_(1800))
        // Its connections are SQLite's own, whose original rows read exactly.
        .attr("orig_float_reader", py::none());

    // The base initializer runs first, so `schema`, and with it `in_memory`, are set before they
    // are read below.
    b.method(Signature("__init__").arg("self").arg("schema", py::none()).varkw("kwargs"),
             [d, cls](const Args& a) -> py::object {
                 py::object self = a["self"];
                 super(cls, self).attr("__init__")(a["schema"], **py::dict(a["kwargs"]));
                 self.attr("_db_file_bk") = py::none();
                 self.attr("_async_executor") = py::none();
                 self.attr("tran_lock") = (*d)["threading"].attr("RLock")();
                 self.attr("_conn_lock") = (*d)["threading"].attr("RLock")();
                 self.attr("_async_errors") = py::list();
                 // With `async_save` on, the background writer exists from the start, so `add` can
                 // submit to it at once.
                 self.attr("_init_async_executor")();
                 // The in-memory database lives only as long as its connection, so one connection
                 // is opened here and kept for the manager's lifetime.
                 if (truthy(self.attr("in_memory"))) self.attr("_connector") = self.attr("_connect")();
                 return py::none();
             })
        .staticmethod(Signature("sql_version"), [d](const Args&) { return sqlite_version(*d); },
                      "Version text of the SQLite library.")
        .property("connector",
                  [](const Args& a) -> py::object {
                      // A file database holds no connection, so each read of this property opens a
                      // new one that the caller owns.
                      py::object conn = a["self"].attr("_connector");
                      return conn.is_none() ? a["self"].attr("_connect")() : conn;
                  },
                  [](const Args& a) -> py::object {
                      a["self"].attr("_connector") = a["value"];
                      return py::none();
                  })
        .property("db_file",
                  [](const Args& a) -> py::object { return a["self"].attr("schema").attr("db_file"); },
                  [](const Args& a) -> py::object {
                      py::object v = a["value"];
                      a["self"].attr("schema").attr("db_file") =
                          truthy(v) ? py::object(py::str(v)) : py::object(py::none());
                      return py::none();
                  })
        .property("in_memory",
                  [](const Args& a) -> py::object { return a["self"].attr("schema").attr("in_memory"); })
        .property("_connection_lock", [](const Args& a) -> py::object {
            py::object self = a["self"];
            // Only the shared in-memory connection needs a lock; a file database gets None, which
            // `with_lock` treats as no lock.
            return truthy(self.attr("in_memory")) ? self.attr("_conn_lock") : py::object(py::none());
        });

    b.method(Signature("create_table_from_df").arg("self").arg("table_name").arg("df")
                 .arg("keys", py::none()),
             [d](const Args& a) -> py::object {
                 py::object self = a["self"];
                 quote(a["table_name"], "table name");
                 // `quote` checks the name and returns its quoted form, which is pasted into the
                 // DROP and CREATE statements.
                 const std::string tq = quote(a["table_name"], "table name");
                 require_frame(*d, a["df"], "df");
                 py::object keys = a["keys"];
                 if (!keys.is_none()) {
                     // A single column name is wrapped in a tuple, so keys="id" and keys=["id"]
                     // give the same key.
                     if (py::isinstance<py::str>(keys)) keys = py::make_tuple(keys);
                     if (!py::isinstance<py::list>(keys) && !py::isinstance<py::tuple>(keys)) {
                         raise(PyExc_TypeError, "keys must be a column name or a list of names, got " +
                                                    type_name(a["keys"]));
                     }
                     py::object columns = a["df"].attr("columns");
                     for (py::handle k : keys) {
                         // Every key must be a string among the frame's columns, so the key
                         // constraint never names a column the table lacks.
                         if (!py::isinstance<py::str>(k) || !truthy(columns.attr("__contains__")(k))) {
                             raise(PyExc_ValueError, "key " + nimbrel::repr(k) + " is not a column of df");
                         }
                     }
                 }
                 return connection_body(self, [&](py::object conn) -> py::object {
                     // pandas gives the column types; the statement is built here,
                     // since pandas names a key constraint after the table unquoted.
                     py::object db = (*d)["pandasSQL_builder"](conn, "schema"_a = py::none());
                     // index=false leaves the frame's index out of the table, so the columns are
                     // exactly those of `df`.
                     py::object table = (*d)["SQLiteTable"](
                         "name"_a = a["table_name"], "frame"_a = a["df"], "pandas_sql_engine"_a = db,
                         "index"_a = false);
                     std::string body;
                     for (py::handle col : table.attr("_get_column_names_and_types")(
                              table.attr("_sql_type_name"))) {
                         py::tuple t = py::reinterpret_borrow<py::tuple>(col);
                         // Each column becomes its quoted name followed by the SQL type pandas
                         // picks. Columns a, b with keys "a" give: quoted a, its type, then quoted
                         // b, its type, then PRIMARY KEY with quoted a.
                         body += (body.empty() ? "" : ", ") + quote(t[0], "column name") + " " + utf8(t[1]);
                     }
                     if (!keys.is_none()) {
                         std::string key_list;
                         for (py::handle k : keys) key_list += (key_list.empty() ? "" : ", ") + quote(k, "key column");
                         body += (body.empty() ? "" : ", ") + std::string("PRIMARY KEY (") + key_list + ")";
                     }
                     // Dropped and created in one transaction: a failed creation
                     // leaves the old table in place.
                     conn.attr("execute")("BEGIN IMMEDIATE");
                     try {
                         conn.attr("execute")("DROP TABLE IF EXISTS " + tq);
                         conn.attr("execute")("CREATE TABLE " + tq + " (" + body + ")");
                         conn.attr("execute")("COMMIT");
                     } catch (...) {
                         conn.attr("execute")("ROLLBACK");
                         throw;
                     }
                     return py::none();
                 });
             },
             "(Re)create `table_name` with the columns and dtypes of `df`, `keys` as primary key.",
             {transaction});

    b.method(Signature("exists").arg("self").arg("table_name"),
             [](const Args& a) -> py::object {
                 quote(a["table_name"], "table name");
                 // The name column is text: SQLite compares an int with it as
                 // its digits, which are bound as text here, so an int of any
                 // size is looked up as it would be within 64 bits.
                 py::object name = a["table_name"];
                 // bool is a subclass of int in Python, so it is excluded here and True is not
                 // looked up as "1".
                 if (PyLong_Check(name.ptr()) && !PyBool_Check(name.ptr())) name = py::str(name);
                 return connection_body(a["self"], [&](py::object conn) -> py::object {
                     py::object row = conn.attr("execute")(
                         "SELECT name FROM sqlite_master WHERE type='table' AND name=?;",
                         py::make_tuple(name)).attr("fetchone")();
                     // fetchone returns None when no row matches, which becomes False.
                     return py::bool_(!row.is_none());
                 });
             },
             "Whether the database holds a table of exactly this name.");

    b.method(Signature("add").arg("self").arg("table_name").arg("data").arg("index", py::bool_(true))
                 .kwonly("async_mode", py::bool_(false)).kwonly("dtype", py::none()),
             [d](const Args& a) -> py::object {
                 py::object self = a["self"];
                 quote(a["table_name"], "table name");
                 require_frame(*d, a["data"], "data");
                 // One append is bound into a partial, so the same call can run here or on the
                 // background writer.
                 py::object unit = (*d)["functools"].attr("partial")(self.attr("_add"), a["table_name"],
                                                                     a["data"], a["index"], "dtype"_a = a["dtype"]);
                 if (!truthy(self.attr("async_save"))) {
                     // Without `async_save`, the append runs synchronously and its errors reach
                     // the caller directly.
                     unit();
                     return py::none();
                 }
                 // The writer is recreated if it is missing, for example after `async_save` was
                 // turned on after construction.
                 if (!truthy(self.attr("_async_executor"))) self.attr("_init_async_executor")();
                 py::object future = self.attr("_async_executor").attr("submit")(unit);
                 // The callback stores the append's failure, because nothing else reads the
                 // future.
                 future.attr("add_done_callback")(self.attr("_handle_async_error"));
                 // Without `async_mode`, `commit` waits for the append just queued and raises its
                 // failure, so the call ends as if it were synchronous.
                 if (!a.truthy("async_mode")) self.attr("commit")();
                 return py::none();
             },
             "Append the rows of `data` to `table_name`, skipping rows whose key is stored.\n"
             "`dtype` maps columns to the SQL types a table made for them declares. With\n"
             "`async_mode` the append may complete in the background; its failure is\n"
             "raised at the next commit, close or save.",
             {transaction});

    b.method(Signature("_add").arg("self").arg("table_name").arg("data").arg("index", py::bool_(true))
                 .kwonly("dtype", py::none()),
             [insert](const Args& a) -> py::object {
                 return connection_body(a["self"], [&](py::object conn) -> py::object {
                     // if_exists="append" makes pandas create the table from the frame, with
                     // `dtype`, when it is missing and add to it otherwise. Rows go through the
                     // INSERT OR IGNORE method.
                     a["data"].attr("to_sql")(a["table_name"], conn, "if_exists"_a = "append",
                                              "index"_a = a["index"], "method"_a = insert, "dtype"_a = a["dtype"]);
                     return py::none();
                 });
             },
             "The append itself, on the calling thread.");

    b.method(Signature("update_data").arg("self").arg("table_name").arg("data"),
             [d](const Args& a) -> py::object {
                 py::object self = a["self"];
                 const std::string tq = quote(a["table_name"], "table name");
                 // The rows are keyed by the index column under its SQL name.
                 py::object key = index_sql_name(self);
                 const std::string kq = quote(key, "index column");
                 py::object data = a["data"];
                 require_frame(*d, data, "data");
                 if (!truthy(data.attr("columns").attr("__contains__")(key))) {
                     raise(PyExc_ValueError, "update_data needs the index column " +
                                                 nimbrel::repr(key) + " among the columns");
                 }
                 std::string cols;
                 // Columns are copied by name in the frame's order, so the target must have a
                 // column for every column of `data`.
                 for (py::handle col : data.attr("columns")) {
                     cols += (cols.empty() ? "" : ",") + quote(col, "column name");
                 }
                 // uuid4 hex gives 32 hex digits, so the staging table name cannot collide with a
                 // table named by other code.
                 const std::string tmp = "table_" + utf8((*d)["uuid"].attr("uuid4")().attr("hex"));
                 const std::string tmpq = quote(py::str(tmp), "table name");
                 // The staging table is filled synchronously through `_add`, without the frame
                 // index, even when `async_save` is on, because the replacement below must see all
                 // its rows.
                 self.attr("_add")(py::str(tmp), data, false);
                 try {
                     connection_body(self, [&](py::object conn) -> py::object {
                         conn.attr("execute")("BEGIN IMMEDIATE");
                         try {
                             // Rows are matched on the key column alone: every stored row whose
                             // key occurs in `data` is deleted, then every row of `data` is
                             // inserted.
                             conn.attr("execute")("DELETE FROM " + tq + " WHERE " + kq + " IN (SELECT " +
                                                  kq + " FROM " + tmpq + ");");
                             conn.attr("execute")("INSERT INTO " + tq + " (" + cols + ") SELECT " + cols +
                                                  " FROM " + tmpq + ";");
                             conn.attr("execute")("COMMIT");
                         } catch (...) {
                             conn.attr("execute")("ROLLBACK");
                             throw;
                         }
                         return py::none();
                     });
                 } catch (...) {
                     // The staging table is dropped on failure too. An error from that drop is
                     // swallowed so it does not hide the first error.
                     try {
                         connection_body(self, [&](py::object conn) -> py::object {
                             return conn.attr("execute")("DROP TABLE IF EXISTS " + tmpq + ";");
                         });
                     } catch (py::error_already_set&) {
                         // The replacement's own error is the one the caller needs.
                     }
                     throw;
                 }
                 // On success the staging table is dropped after the commit, outside the
                 // replacement's transaction.
                 connection_body(self, [&](py::object conn) -> py::object {
                     return conn.attr("execute")("DROP TABLE IF EXISTS " + tmpq + ";");
                 });
                 return py::none();
             },
             "Replace the stored rows whose keys occur in `data` (and insert the others) in one\n"
             "transaction: on failure the table is left as it was.",
             {transaction});

    // Committing is the drain done by `_init_async_executor`: the old writer is shut down, a new
    // one is made, and stored failures are raised. With `async_save` off, it returns at once.
    b.method(Signature("_commit").arg("self"),
             [](const Args& a) -> py::object { return a["self"].attr("_init_async_executor")(); },
             "Wait for every queued append; raise a failure one of them left.")
        .method(Signature("_init_async_executor").arg("self"),
                [d](const Args& a) -> py::object {
                    py::object self = a["self"];
                    if (!truthy(self.attr("async_save"))) return py::none();
                    // Under the table lock, so no append is submitted to a writer
                    // that is being shut down.
                    return with_lock(self.attr("tran_lock"), [&]() -> py::object {
                        py::object old = self.attr("_async_executor");
                        // The docstring's waiting comes from this shutdown of the old writer,
                        // which is meant to wait for its queued appends, whose done callbacks
                        // store any failure before the check below.
                        if (truthy(old)) old.attr("shutdown")();
                        // A fresh writer even when a failure is raised below, so the
                        // appends that follow are not submitted to a stopped one.
                        self.attr("_async_executor") = (*d)["DMThreadPoolExecutor"](
                            "max_workers"_a = 1, "queue_maxsize"_a = self.attr("async_save_queue_maxsize"));
                        self.attr("_check_transaction_errors")();
                        return py::none();
                    });
                },
                "Drain and replace the background writer; raise a stored failure.")
        .method(Signature("_handle_async_error").arg("self").arg("r"),
                [](const Args& a) -> py::object {
                    py::object r = a["r"];
                    // A cancelled future has no result, and calling exception() on it would raise
                    // CancelledError, so it is skipped.
                    if (truthy(r.attr("cancelled")())) return py::none();
                    py::object exc = r.attr("exception")();
                    if (!exc.is_none()) a["self"].attr("_async_errors").attr("append")(exc);
                    return py::none();
                },
                "Keep the failure of a background append.")
        .method(Signature("_check_transaction_errors").arg("self"),
                [](const Args& a) -> py::object {
                    py::object self = a["self"];
                    py::list errors = self.attr("_async_errors");
                    if (py::len(errors) == 0) return py::none();
                    // The list is emptied before raising, so each failure is raised once. Appends
                    // that fail later start a new list.
                    self.attr("_async_errors") = py::list();
                    // The first failure is raised; later ones are named on it, not lost.
                    py::object first = errors[0];
                    const py::ssize_t n = py::len(errors);
                    for (py::ssize_t i = 1; i < n; ++i) {
                        py::object e = errors[static_cast<std::size_t>(i)];
                        // With three failed appends, the first exception is raised carrying two
                        // notes, one for each later failure's type and text.
                        first.attr("add_note")("a later background write failed too: " +
                                               type_name(e) + ": " + str(e));
                    }
                    return raise_stored(first);
                },
                "Raise (and forget) the stored failures of background appends.")
        .method(Signature("_close").arg("self"),
                [](const Args& a) -> py::object { return a["self"].attr("_commit")(); },
                "Wait for queued appends and raise a failure they left; the in-memory\n"
                "database stays open.");

    // Every call returns a new connection, which the caller must close.
    b.method(Signature("_connect").arg("self"), [d](const Args& a) { return connect(*d, a["self"]); },
             "A new connection: autocommit, any thread, write-ahead logging.")
        .method(Signature("_get_connection").arg("self"),
                [](const Args& a) -> py::object {
                    py::object self = a["self"];
                    // The in-memory connection is shared rather than opened again, since a new
                    // in-memory connection would see an empty database.
                    if (truthy(self.attr("in_memory"))) return self.attr("_connector");
                    return self.attr("_connect")();
                },
                "The held in-memory connection, or a new connection to the file.");

    b.method(Signature("_save").arg("self").arg("save_dir"),
             [d](const Args& a) { return save(*d, a["self"], a["save_dir"]); },
             "Copy the database into `save_dir` under the file name of `db_file`, after\n"
             "every queued append; return the copy's SHA-256 (None when nothing was copied).")
        .method(Signature("_get_params").arg("self").arg("results"),
                [](const Args& a) -> py::object {
                    // `_db_file_bk` is set only by a save, so before any save the parameters keep
                    // the schema's own `db_file` and `in_memory`.
                    py::object bk = a["self"].attr("_db_file_bk");
                    if (truthy(bk)) {
                        a["results"]["db_file"] = bk;
                        // The saved copy is a file, so the recorded parameters describe a file
                        // database even for an in-memory manager.
                        a["results"]["in_memory"] = false;
                    }
                    return py::none();
                },
                "Name the saved copy as a file database.")
        .classmethod(Signature("_load").arg("cls").arg("schema").arg("working_directory").arg("load_dir"),
                     [d](const Args& a) { return load(*d, a); },
                     "A manager over a copy, in `working_directory`, of the database saved in `load_dir`;\n"
                     "a saved file whose SHA-256 is not the recorded one is refused.");
    // The class is completed only after every attribute, property and method has been registered
    // on the builder.
    b.build();
}

}  // namespace nimbrel::sql
