// Construction and rebuild of NimbrelConfiguration: the inputs of every
// construction call accumulate, and each rebuild lists the records of all six
// sources, highest priority first.
#include "configuration.hpp"

namespace nimbrel::configuration {

namespace {

// "aws__region" files under section "aws", name "region"; parts after the second
// are dropped; a name without "__" goes to section "default".  Letter case is kept.
void append_param(py::list& records, py::handle full_name, py::handle value) {
    py::list parts = py::reinterpret_borrow<py::object>(full_name).attr("split")("__");
    if (py::len(parts) >= 2) {
        records.append(make_record(parts[0], parts[1], value));
    } else {
        records.append(make_record(py::str("default"), full_name, value));
    }
}

bool is_nonempty_text(py::handle v) { return PyUnicode_Check(v.ptr()) && py::len(v) > 0; }

// The file or directory named by the object's path, else by the path variable.
py::object configured_path(const Imports& d, py::handle self, const FileNames& names) {
    py::object own = self.attr("config_file_path");
    if (is_nonempty_text(own)) return own;
    py::object environ = d["os"].attr("environ");
    if (environ.contains(names.path_var)) return environ[names.path_var];
    return py::none();
}

void build_configs(const Imports& d, py::handle self, py::handle config_dict, py::dict params) {
    self.attr("init_params").attr("update")(params);
    if (truthy(config_dict)) self.attr("init_config_dict").attr("update")(config_dict);

    const FileNames names = file_names(d);
    // Records are appended to the object's own list, so a source that fails leaves
    // the records of the sources before it in place.
    py::list records;
    self.attr("config_as_list") = records;
    py::object path = configured_path(d, self, names);

    for (auto item : py::dict(self.attr("init_params"))) {
        append_param(records, item.first, item.second);
    }
    py::object init_config_dict = self.attr("init_config_dict");
    if (truthy(init_config_dict)) parse_dict(d, init_config_dict, records);

    // Variables in the order the environment lists them; the prefix is compared with
    // its letter case and removed once, the rest lower-cased.
    const std::size_t prefix_len = py::len(names.prefix);
    for (py::handle item : d["os"].attr("environ").attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object key = kv[0];
        if (!truthy(key.attr("startswith")(names.prefix))) continue;
        py::object rest = key[py::slice(static_cast<py::ssize_t>(prefix_len), py::len(key), 1)];
        append_param(records, rest.attr("lower")(), kv[1]);
    }

    if (is_nonempty_text(path)) {
        py::object file = truthy(d["os_path"].attr("isfile")(path))
                              ? path
                              : d["os_path"].attr("join")(path, names.config_file);
        records.attr("extend")(parse_file(d, file));
    }
    records.attr("extend")(parse_file(d, cwd_config_file(d, names)));
    records.attr("extend")(parse_file(d, home_config_file(d, names)));
}

}  // namespace

void add_sources(ClassBuilder& cls, const ImportsPtr& d) {
    cls.method(Signature("__init__")
                   .arg("self")
                   .arg("config_file_path", py::none(), "Optional[str]")
                   .arg("config_dict", py::none(), "Optional[dict]")
                   .varkw("config_params"),
               [](const Args& a) -> py::object {
                   py::object self = a["self"];
                   py::dict params = a["config_params"];
                   self.attr("init_params") = py::dict(params);
                   self.attr("init_config_dict") =
                       a.truthy("config_dict") ? a["config_dict"] : py::dict();
                   self.attr("config_as_list") = py::list();
                   self.attr("config_file_path") = a["config_file_path"];
                   self.attr("build_configs")(a["config_dict"], **params);
                   return py::none();
               });
    cls.method(Signature("build_configs")
                   .arg("self")
                   .arg("config_dict", py::none(), "Optional[dict]")
                   .varkw("config_params"),
               [d](const Args& a) -> py::object {
                   build_configs(*d, a["self"], a["config_dict"], a["config_params"]);
                   return py::none();
               },
               "Merge the given parameters and dictionary, then rebuild ``config_as_list`` "
               "from every source.");
    cls.method(Signature("add_params")
                   .arg("self")
                   .arg("config_file_path", py::none(), "Optional[str]")
                   .arg("config_dict", py::none(), "Optional[dict]")
                   .varkw("config_params"),
               [](const Args& a) -> py::object {
                   py::object self = a["self"];
                   self.attr("init_params").attr("update")(a["config_params"]);
                   self.attr("build_configs")(a["config_dict"]);
                   // The rebuild above still used the path stored before; a new one
                   // counts from the next rebuild on.
                   if (is_nonempty_text(a["config_file_path"])) {
                       self.attr("config_file_path") = a["config_file_path"];
                   }
                   return py::none();
               },
               "add/update params without destroying existing");
}

}  // namespace nimbrel::configuration
