// _dornick: the table-store ops (checkpoint of samples and payload into DuckDB, SQL over a
// stored table). Each op reads and checks its payload, calls the database units, and stores its
// results; the database work itself is plain C++ beside this file, without Python:
//   checkpoint_store   the checkpoint's one-transaction write (data rows and state row)
//   statement_runner   SQL run statement by statement, stoppable between tasks; DuckDB's
//                      readable error messages; the rollback guard of an open transaction
//   open_file_check    the refusal of a file that this process already holds open; the
//                      removal of the files a call made when it committed nothing
#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint_store.h"
#include "duckdb.hpp"
#include "module_startup.h"
#include "open_file_check.h"
#include "payload_conversions.h"
#include "statement_runner.h"

namespace {

std::string get_str_or(const pybind11::dict& payload, const char* key,
                       const std::string& fallback) {
  return payload::to_string_or(payload, {"duckdb_checkpoint_cpp", key}, fallback);
}

std::string sanitize_identifier(const std::string& raw) {
  static const std::regex re("[^A-Za-z0-9_]", std::regex::ECMAScript);
  std::string sanitized = std::regex_replace(raw, re, "_");
  return sanitized.empty() ? "table" : sanitized;
}

// Replaces every occurrence from left to right; inserted text is not searched again.
void replace_all(std::string& text, const std::string& placeholder,
                 const std::string& replacement) {
  if (placeholder.empty()) {
    return;
  }
  std::string::size_type position = 0;
  while ((position = text.find(placeholder, position)) != std::string::npos) {
    text.replace(position, placeholder.size(), replacement);
    position += replacement.size();
  }
}

std::string payload_fault(const char* op, const char* key, const char* fault) {
  return payload::fault_message(op, payload::key_subject(key), fault);
}

// DuckDB takes its texts as C strings, ending each at its first null byte: a path would name
// another file than the payload does, and a SQL text would run cut short yet report success.
void refuse_null_byte(const std::string& text, const char* op, const char* key) {
  if (text.find('\0') != std::string::npos) {
    throw std::runtime_error(payload_fault(op, key, "contains a null byte"));
  }
}

// An empty path or one beginning with ":memory:" is a database that lives only while the op has
// it open: whatever the op writes there is gone when it returns, yet would be reported as stored.
void refuse_database_that_vanishes(const std::string& path, const char* op) {
  refuse_null_byte(path, op, "duckdb_path");
  if (path.empty()) {
    throw std::runtime_error(payload_fault(op, "duckdb_path", "is empty"));
  }
  if (path.rfind(":memory:", 0) == 0) {
    throw std::runtime_error(payload_fault(op, "duckdb_path", "names an in-memory database"));
  }
}

// Runs `work`, the database part of an op, and hands it a "should stop?" check that runs
// Python's signal handlers: the ops keep the interpreter lock while DuckDB works, so the handlers
// (Ctrl-C) run only when asked. A failure leaves as std::runtime_error of `prefix` and DuckDB's
// readable message, except those with a message of their own (a database file open elsewhere in
// this process, a transaction left open) and those that must pass on as they are: std::bad_alloc,
// and a signal handler's exception, as it was raised.
template <typename Work>
void with_readable_errors(const char* op, const std::string& prefix, Work&& work) {
  std::optional<pybind11::error_already_set> handler_error;
  const tarnwell::stop_check signal_handler_raised = [&handler_error] {
    if (PyErr_CheckSignals() == 0) {
      return false;
    }
    // Taken at once: the handler's exception must not sit in the interpreter while DuckDB winds
    // down, and it is what the op ends with.
    handler_error.emplace();
    return true;
  };
  try {
    work(signal_handler_raised);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const pybind11::error_already_set&) {
    throw;
  } catch (const table_store::statement_interrupted&) {
    if (handler_error) {
      throw *handler_error;
    }
    throw;
  } catch (const table_store::database_file_open_elsewhere& refused) {
    throw std::runtime_error(
        std::string(op) + ": the database file is already open in this process: " + refused.path);
  } catch (const table_store::transaction_left_open&) {
    throw std::runtime_error(std::string(op) +
                             ": the SQL text left a transaction open; it was rolled back");
  } catch (const std::exception& error) {
    throw std::runtime_error(prefix + table_store::readable_message(error));
  }
}

// A str key that reads "password" in any letter case. Only ASCII letters fold to these: no other
// character's lower case is one of them.
bool is_password_key(pybind11::handle key) {
  constexpr std::string_view password = "password";
  if (!PyUnicode_Check(key.ptr()) ||
      PyUnicode_GET_LENGTH(key.ptr()) != static_cast<Py_ssize_t>(password.size())) {
    return false;
  }
  for (std::size_t i = 0; i < password.size(); ++i) {
    const Py_UCS4 letter = PyUnicode_READ_CHAR(key.ptr(), static_cast<Py_ssize_t>(i));
    if (letter >= 128 || std::tolower(static_cast<int>(letter)) != password[i]) {
      return false;
    }
  }
  return true;
}

// One level deeper into the payload, counted against the interpreter's recursion limit as
// json.dumps counts it: a payload nested deeper than json.dumps allows fails here with the
// RecursionError that json.dumps would raise, never by overflowing the stack.
class nesting_level {
 public:
  nesting_level() {
    if (Py_EnterRecursiveCall(" while encoding a JSON object") != 0) {
      throw pybind11::error_already_set();
    }
  }
  ~nesting_level() { Py_LeaveRecursiveCall(); }
  nesting_level(const nesting_level&) = delete;
  nesting_level& operator=(const nesting_level&) = delete;
};

// The containers on the way from the snapshot down to the one being walked: a container met again
// on its own path (a cycle) is left as it is, for json.dumps to refuse.
class container_path {
 public:
  bool holds(PyObject* container) const {
    return std::find(containers_.begin(), containers_.end(), container) != containers_.end();
  }
  // Scope-bound: the container leaves the path when the walk of it ends, however it ends.
  class step {
   public:
    step(container_path& path, PyObject* container) : path_(path) {
      path_.containers_.push_back(container);
    }
    ~step() { path_.containers_.pop_back(); }
    step(const step&) = delete;
    step& operator=(const step&) = delete;

   private:
    container_path& path_;
  };

 private:
  std::vector<PyObject*> containers_;
};

pybind11::object without_passwords(pybind11::handle value, container_path& path);

// `dict` with the value of every password key replaced by "<redacted>", and its values walked: a
// new dict where something was replaced, `dict` itself where nothing was.
pybind11::object dict_without_passwords(pybind11::handle dict, container_path& path) {
  pybind11::dict copy;
  bool replaced = false;
  for (const auto& [key, value] : pybind11::reinterpret_borrow<pybind11::dict>(dict)) {
    const pybind11::object held_key = pybind11::reinterpret_borrow<pybind11::object>(key);
    pybind11::object kept = pybind11::reinterpret_borrow<pybind11::object>(value);
    if (is_password_key(held_key)) {
      kept = pybind11::str("<redacted>");
      replaced = true;
    } else {
      const pybind11::object held_value = kept;
      kept = without_passwords(held_value, path);
      replaced = replaced || kept.ptr() != held_value.ptr();
    }
    copy[held_key] = kept;
  }
  return replaced ? pybind11::object(copy) : pybind11::reinterpret_borrow<pybind11::object>(dict);
}

// The item at `index` of a list or tuple as stored (as json.dumps reads them), or a null object
// past the end: nothing here runs Python code, yet a list's size is read afresh for each item.
pybind11::object stored_item(pybind11::handle sequence, Py_ssize_t index) {
  PyObject* const container = sequence.ptr();
  const bool is_list = PyList_Check(container);
  if (index >= (is_list ? PyList_GET_SIZE(container) : PyTuple_GET_SIZE(container))) {
    return {};
  }
  return pybind11::reinterpret_borrow<pybind11::object>(
      is_list ? PyList_GET_ITEM(container, index) : PyTuple_GET_ITEM(container, index));
}

// A list or tuple with its items walked: a new one of its kind where an item changed (json.dumps
// writes both as an array), `sequence` itself where none did.
pybind11::object sequence_without_passwords(pybind11::handle sequence, container_path& path) {
  pybind11::list copy;
  bool replaced = false;
  for (Py_ssize_t index = 0;; ++index) {
    const pybind11::object item = stored_item(sequence, index);
    if (!item) {
      break;
    }
    pybind11::object kept = without_passwords(item, path);
    replaced = replaced || kept.ptr() != item.ptr();
    copy.append(kept);
  }
  if (!replaced) {
    return pybind11::reinterpret_borrow<pybind11::object>(sequence);
  }
  return PyList_Check(sequence.ptr()) ? pybind11::object(copy)
                                      : pybind11::object(pybind11::tuple(copy));
}

// `value` with every password key in it, in the dicts, lists and tuples it holds at any depth,
// given the value "<redacted>"; the objects of the payload are never changed.
pybind11::object without_passwords(pybind11::handle value, container_path& path) {
  const bool is_dict = PyDict_Check(value.ptr());
  if ((!is_dict && !PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) ||
      path.holds(value.ptr())) {
    return pybind11::reinterpret_borrow<pybind11::object>(value);
  }
  const nesting_level deeper;
  const container_path::step on_path(path, value.ptr());
  return is_dict ? dict_without_passwords(value, path) : sequence_without_passwords(value, path);
}

// The state row's JSON: the payload without "values", a password nowhere in it (a stored file
// would keep it in plain text). Without a password key it is json.dumps of exactly the payload's
// own objects.
std::string payload_snapshot(const pybind11::dict& payload, bool has_values) {
  pybind11::dict snapshot = pybind11::reinterpret_steal<pybind11::dict>(PyDict_Copy(payload.ptr()));
  if (!snapshot) {
    throw pybind11::error_already_set();
  }
  if (has_values && PyDict_DelItemString(snapshot.ptr(), "values") != 0) {
    throw pybind11::error_already_set();
  }
  container_path path;
  const pybind11::object safe = without_passwords(snapshot, path);
  return payload::to_string(pybind11::module_::import("json").attr("dumps")(safe));
}

void duckdb_checkpoint_cpp(pipeline::Data& data) {
  pybind11::dict payload = data.payload;

  pybind11::object run_id_value = payload::find(payload, "run_id");
  if (!run_id_value) {
    throw std::runtime_error("duckdb_checkpoint_cpp requires payload['run_id']");
  }
  table_store::checkpoint contents;
  contents.run_id = payload::to_string(run_id_value, {"duckdb_checkpoint_cpp", "run_id"});
  contents.step = get_str_or(payload, "step", "C");
  contents.path = get_str_or(payload, "duckdb_path", "work.duckdb");
  refuse_database_that_vanishes(contents.path, "duckdb_checkpoint_cpp");

  pybind11::object values = payload::find(payload, "values");
  if (values && !values.is_none()) {
    try {
      contents.samples = payload::to_double_vector(values);
    } catch (const std::exception& error) {
      if (payload::passes_on(error)) {
        throw;
      }
      throw std::runtime_error(
          std::string("duckdb_checkpoint_cpp: payload['values'] must be a sequence of floats: ") +
          error.what());
    }
  }

  pybind11::object sample_id_value = payload::find(payload, "sample_id");
  contents.sample_id =
      sample_id_value ? payload::to_int64(sample_id_value, {"duckdb_checkpoint_cpp", "sample_id"})
                      : 0;

  contents.table =
      "data_" + sanitize_identifier(contents.run_id) + "_" + sanitize_identifier(contents.step);

  // Every Python step that can fail comes before the database is touched, so that a failure
  // leaves both the file and the payload as they were.
  contents.payload_json = payload_snapshot(payload, static_cast<bool>(values));
  pybind11::str path_str = payload::to_str(contents.path);
  pybind11::str table_str = payload::to_str(contents.table);

  table_store::refuse_file_open_in_this_process(contents.path, "duckdb_checkpoint_cpp");
  with_readable_errors("duckdb_checkpoint_cpp",
                       "duckdb_checkpoint_cpp failed: ", [&](const tarnwell::stop_check& stop) {
                         table_store::write_checkpoint(contents, stop);
                       });

  if (values) {
    payload.attr("pop")("values", pybind11::none());
  }
  payload::store(payload, "duckdb_path", path_str);
  payload::store(payload, "data_table", table_str);
  data.payload = payload;
}

void duckdb_sql_cpp(pipeline::Data& data) {
  pybind11::dict payload = data.payload;

  for (const char* key : {"duckdb_path", "data_table", "sql", "out_table"}) {
    if (!payload.contains(key)) {
      throw std::runtime_error(std::string("duckdb_sql_cpp requires payload['") + key + "']");
    }
  }
  const auto text_under = [&payload](const char* key) {
    return payload::to_string(payload::find(payload, key), {"duckdb_sql_cpp", key});
  };
  const std::string path = text_under("duckdb_path");
  const std::string in_table = text_under("data_table");
  const std::string sql = text_under("sql");
  const std::string out_table = text_under("out_table");
  refuse_database_that_vanishes(path, "duckdb_sql_cpp");
  refuse_null_byte(in_table, "duckdb_sql_cpp", "data_table");
  refuse_null_byte(sql, "duckdb_sql_cpp", "sql");
  refuse_null_byte(out_table, "duckdb_sql_cpp", "out_table");

  std::string text = sql;
  replace_all(text, "{in_table}", in_table);
  replace_all(text, "{out_table}", out_table);

  table_store::refuse_file_open_in_this_process(path, "duckdb_sql_cpp");
  {
    // Opening failures read as DuckDB's message alone; the statements' as the op's failure.
    std::unique_ptr<table_store::exclusive_database> database;
    with_readable_errors("duckdb_sql_cpp", "", [&](const tarnwell::stop_check&) {
      database = table_store::open_exclusive_database(path);
    });
    with_readable_errors("duckdb_sql_cpp",
                         "duckdb_sql_cpp failed: ", [&](const tarnwell::stop_check& stop) {
                           table_store::run_text(*database, text, stop);
                         });
  }

  payload::store(payload, "data_table", payload::to_str(out_table));
  data.payload = payload;
}

}  // namespace

OPS_MODULE(_dornick, module) {
  startup::start_ops_module(module, "C++ DuckDB ops for tarnwell (register_cpp_op via capsule)",
                            {
                                {"duckdb_checkpoint_cpp", duckdb_checkpoint_cpp},
                                {"duckdb_sql_cpp", duckdb_sql_cpp},
                            },
                            startup::interpreter_lock::acquire_scoped);
}
