// _dornick: the table-store ops (checkpoint of samples and payload into DuckDB, SQL over a
// stored table).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/common/local_file_system.hpp"
#include "module_startup.h"
#include "payload_conversions.h"

namespace {

// The value under `key` through the string conversion, or a copy of `fallback` when the payload
// does not contain the key (a present None is converted, and refused).
std::string get_str_or(pybind11::dict payload, const char* key, const std::string& fallback) {
  if (pybind11::object value = payload::find(payload, key)) {
    return payload::to_string(value);
  }
  return fallback;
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
  return std::string(op) + ": payload['" + key + "'] " + fault;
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

// Another DuckDB engine in this process (the Python package, say) does not see our engine's file
// lock, nor we its: both would write the file, and one's checkpoint would drop the other's
// tables. So a file that any descriptor of this process refers to is refused; comparing device
// and inode catches every spelling of the path (relative, through a symbolic link, with "./"),
// once DuckDB's own spellings ("~/", "file://") are resolved as DuckDB resolves them.
void refuse_file_open_in_this_process(const std::string& path, const char* op) {
  const std::string file =
      duckdb::LocalFileSystem::NormalizeLocalPath(duckdb::FileSystem::ExpandPath(path, nullptr));
  struct stat target {};
  if (::stat(file.c_str(), &target) != 0) {
    return;  // a file that does not exist yet is open nowhere
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> descriptors(::opendir("/proc/self/fd"), ::closedir);
  if (!descriptors) {
    return;  // no /proc: nothing to compare against
  }
  const int listing = ::dirfd(descriptors.get());
  while (const dirent* entry = ::readdir(descriptors.get())) {
    const int descriptor = std::atoi(entry->d_name);
    struct stat open_file {};
    // fstat of our own descriptor costs far less than a stat through /proc. One closed since the
    // listing was read fails and is skipped.
    if (entry->d_name[0] == '.' || descriptor == listing || ::fstat(descriptor, &open_file) != 0) {
      continue;
    }
    if (open_file.st_dev == target.st_dev && open_file.st_ino == target.st_ino) {
      throw std::runtime_error(std::string(op) +
                               ": the database file is already open in this process: " + path);
    }
  }
}

// DuckDB's exceptions carry a JSON text in what(); users get DuckDB's own readable message.
std::string readable_message(const std::exception& error) {
  return duckdb::ErrorData(error).Message();
}

// The ops keep the interpreter lock while DuckDB works, so Python's signal handlers (Ctrl-C) run
// only when asked. A statement therefore runs task by task on this thread, asking every
// signal_check_interval; when a handler raises, the statement is interrupted, an open transaction
// rolled back, and the handler's exception ends the op.
constexpr std::chrono::milliseconds signal_check_interval{20};
// Other threads of DuckDB's pool hold the work: wait a little instead of spinning against them.
constexpr std::chrono::microseconds idle_wait{100};
// After an interrupt, how long the statement gets to wind down before it is dropped as it is.
constexpr std::chrono::seconds interrupt_grace{2};

bool idle(duckdb::PendingExecutionResult state) {
  return state == duckdb::PendingExecutionResult::NO_TASKS_AVAILABLE ||
         state == duckdb::PendingExecutionResult::BLOCKED;
}

[[noreturn]] void give_up_interrupted(duckdb::Connection& connection,
                                      duckdb::PendingQueryResult& pending) {
  // Taken at once: the handler's exception must not sit in the interpreter while DuckDB winds
  // down, and it is what the op ends with.
  pybind11::error_already_set interrupted;
  connection.Interrupt();
  const auto deadline = std::chrono::steady_clock::now() + interrupt_grace;
  try {
    duckdb::PendingExecutionResult state = pending.ExecuteTask();
    while (!duckdb::PendingQueryResult::IsExecutionFinished(state) &&
           std::chrono::steady_clock::now() < deadline) {
      if (idle(state)) {
        std::this_thread::sleep_for(idle_wait);
      }
      state = pending.ExecuteTask();
    }
    if (connection.HasActiveTransaction()) {
      connection.Rollback();
    }
  } catch (const std::exception&) {
    // The interrupt is what counts; uncommitted work goes with the connection in any case.
  }
  throw interrupted;
}

// Runs a pending statement to its end. A failed statement does not throw in DuckDB: its result
// carries the error, thrown here as the DuckDB exception it stands for.
void finish(duckdb::Connection& connection, duckdb::PendingQueryResult& pending) {
  if (pending.HasError()) {
    pending.GetErrorObject().Throw();
  }
  auto next_signal_check = std::chrono::steady_clock::now() + signal_check_interval;
  duckdb::PendingExecutionResult state = pending.ExecuteTask();
  while (!duckdb::PendingQueryResult::IsExecutionFinished(state)) {
    if (idle(state)) {
      std::this_thread::sleep_for(idle_wait);
    }
    if (std::chrono::steady_clock::now() >= next_signal_check) {
      if (PyErr_CheckSignals() != 0) {
        give_up_interrupted(connection, pending);
      }
      next_signal_check = std::chrono::steady_clock::now() + signal_check_interval;
    }
    state = pending.ExecuteTask();
  }
  if (state == duckdb::PendingExecutionResult::EXECUTION_ERROR) {
    pending.GetErrorObject().Throw();
  }
  const std::unique_ptr<duckdb::QueryResult> result = pending.Execute();
  if (result->HasError()) {
    result->GetErrorObject().Throw();
  }
}

// Connection::Query adds the text's location to a parse failure once more (so that DuckDB's
// message shows it twice); done here too, so that the message reads as it always has.
duckdb::vector<duckdb::unique_ptr<duckdb::SQLStatement>> parse_statements(
    duckdb::Connection& connection, const std::string& text) {
  try {
    return connection.ExtractStatements(text);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    duckdb::ErrorData parse_error(error);
    parse_error.AddErrorLocation(text);
    parse_error.Throw();
  }
}

// Every statement of `text` in turn, as Connection::Query runs them: those before a failing one
// stay done, those after it do not run.
void run_statements(duckdb::Connection& connection, const std::string& text) {
  for (auto& statement : parse_statements(connection, text)) {
    const std::unique_ptr<duckdb::PendingQueryResult> pending =
        connection.PendingQuery(std::move(statement), false);
    finish(connection, *pending);
  }
}

// The rows (index, sample, sample_id). A table of exactly the columns the checkpoint creates
// takes whole vectors of rows; any other table takes them value by value, so that DuckDB casts
// each value, or refuses the row, exactly as it always has.
void append_samples(duckdb::Connection& connection, const std::string& table,
                    const std::vector<double>& samples, std::int64_t sample_id) {
  duckdb::Appender appender(connection, table);
  const duckdb::vector<duckdb::LogicalType> row_types{
      duckdb::LogicalType::BIGINT, duckdb::LogicalType::DOUBLE, duckdb::LogicalType::BIGINT};
  if (appender.GetActiveTypes() == row_types) {
    duckdb::DataChunk chunk;
    chunk.Initialize(duckdb::Allocator::DefaultAllocator(), row_types);
    for (std::size_t start = 0; start < samples.size(); start += STANDARD_VECTOR_SIZE) {
      const std::size_t count = std::min<std::size_t>(STANDARD_VECTOR_SIZE, samples.size() - start);
      chunk.Reset();
      auto* indexes = duckdb::FlatVector::GetData<std::int64_t>(chunk.data[0]);
      auto* values = duckdb::FlatVector::GetData<double>(chunk.data[1]);
      auto* ids = duckdb::FlatVector::GetData<std::int64_t>(chunk.data[2]);
      for (std::size_t i = 0; i < count; ++i) {
        indexes[i] = static_cast<std::int64_t>(start + i);
        values[i] = samples[start + i];
        ids[i] = sample_id;
      }
      chunk.SetCardinality(count);
      appender.AppendDataChunk(chunk);
    }
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      appender.BeginRow();
      appender.Append(static_cast<std::int64_t>(i));
      appender.Append(samples[i]);
      appender.Append(sample_id);
      appender.EndRow();
    }
  }
  appender.Close();
}

// Everything the checkpoint writes to the database, in one transaction: either all of it is
// committed or none of it. Failures leave as DuckDB's exceptions.
void write_checkpoint(const std::string& path, const std::string& table,
                      const std::vector<double>& samples, std::int64_t sample_id,
                      const std::string& run_id, const std::string& step,
                      const std::string& payload_json) {
  duckdb::DuckDB database(path, nullptr);
  duckdb::Connection connection(database);

  run_statements(connection, "BEGIN TRANSACTION;");
  // Runs before the connection closes on a failure path, so that what was written is dropped
  // explicitly rather than by whatever closing the connection happens to do.
  const auto roll_back_unless_committed = [](duckdb::Connection* open_connection) {
    try {
      if (open_connection->HasActiveTransaction()) {
        open_connection->Rollback();
      }
    } catch (...) {
      // Nothing to report from here: the error that unwinds is the one that counts, and the
      // uncommitted work goes with the connection in any case.
    }
  };
  const std::unique_ptr<duckdb::Connection, decltype(roll_back_unless_committed)> rollback_guard(
      &connection, roll_back_unless_committed);

  run_statements(connection, "CREATE TABLE IF NOT EXISTS " + table +
                                 " (idx BIGINT, value DOUBLE, sample_id BIGINT);");
  append_samples(connection, table, samples, sample_id);
  run_statements(connection,
                 "CREATE TABLE IF NOT EXISTS pipeline_state (  run_id       TEXT,  step         "
                 "TEXT,  duckdb_path  TEXT,  data_table   TEXT,  payload_json TEXT);");

  const std::unique_ptr<duckdb::PreparedStatement> insert = connection.Prepare(
      "INSERT INTO pipeline_state (run_id, step, duckdb_path, data_table, "
      "payload_json) VALUES (?, ?, ?, ?, ?);");
  if (insert->HasError()) {
    insert->GetErrorObject().Throw();
  }
  // Text parameters as VARCHAR values: Value::CreateValue of a std::string makes a BLOB, which
  // the TEXT columns would turn into escaped bytes (a quote stored as \x22) or refuse outright
  // (any non-ASCII character, or a backslash as in JSON's escapes).
  duckdb::vector<duckdb::Value> parameters{duckdb::Value(run_id), duckdb::Value(step),
                                           duckdb::Value(path), duckdb::Value(table),
                                           duckdb::Value(payload_json)};
  finish(connection, *insert->PendingQuery(parameters, false));

  run_statements(connection, "COMMIT;");
}

void duckdb_checkpoint_cpp(pipeline::Data& data) {
  pybind11::dict payload = data.payload;

  pybind11::object run_id_value = payload::find(payload, "run_id");
  if (!run_id_value) {
    throw std::runtime_error("duckdb_checkpoint_cpp requires payload['run_id']");
  }
  const std::string run_id = payload::to_string(run_id_value);
  const std::string step = get_str_or(payload, "step", "C");
  const std::string path = get_str_or(payload, "duckdb_path", "work.duckdb");
  refuse_database_that_vanishes(path, "duckdb_checkpoint_cpp");

  std::vector<double> samples;
  pybind11::object values = payload::find(payload, "values");
  if (values && !values.is_none()) {
    try {
      samples = payload::to_double_vector(values);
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
  const std::int64_t sample_id = sample_id_value ? payload::to_int64(sample_id_value) : 0;

  const std::string table = "data_" + sanitize_identifier(run_id) + "_" + sanitize_identifier(step);

  // Every Python step that can fail comes before the database is touched, so that a failure
  // leaves both the file and the payload as they were.
  pybind11::dict snapshot = pybind11::reinterpret_steal<pybind11::dict>(PyDict_Copy(payload.ptr()));
  if (!snapshot) {
    throw pybind11::error_already_set();
  }
  if (values && PyDict_DelItemString(snapshot.ptr(), "values") != 0) {
    throw pybind11::error_already_set();
  }
  const std::string payload_json =
      payload::to_string(pybind11::module_::import("json").attr("dumps")(snapshot));
  pybind11::str path_str = payload::to_str(path);
  pybind11::str table_str = payload::to_str(table);

  refuse_file_open_in_this_process(path, "duckdb_checkpoint_cpp");
  try {
    write_checkpoint(path, table, samples, sample_id, run_id, step, payload_json);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const pybind11::error_already_set&) {
    throw;  // a signal handler's exception, as it was raised
  } catch (const std::exception& error) {
    throw std::runtime_error("duckdb_checkpoint_cpp failed: " + readable_message(error));
  }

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
  const std::string path = payload::to_string(payload::find(payload, "duckdb_path"));
  const std::string in_table = payload::to_string(payload::find(payload, "data_table"));
  const std::string sql = payload::to_string(payload::find(payload, "sql"));
  const std::string out_table = payload::to_string(payload::find(payload, "out_table"));
  refuse_database_that_vanishes(path, "duckdb_sql_cpp");
  refuse_null_byte(in_table, "duckdb_sql_cpp", "data_table");
  refuse_null_byte(sql, "duckdb_sql_cpp", "sql");
  refuse_null_byte(out_table, "duckdb_sql_cpp", "out_table");

  std::string text = sql;
  replace_all(text, "{in_table}", in_table);
  replace_all(text, "{out_table}", out_table);

  refuse_file_open_in_this_process(path, "duckdb_sql_cpp");
  {
    std::unique_ptr<duckdb::DuckDB> database;
    std::unique_ptr<duckdb::Connection> connection;
    try {
      database = std::make_unique<duckdb::DuckDB>(path, nullptr);
      connection = std::make_unique<duckdb::Connection>(*database);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& error) {
      throw std::runtime_error(readable_message(error));
    }

    try {
      run_statements(*connection, text);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const pybind11::error_already_set&) {
      throw;  // a signal handler's exception, as it was raised
    } catch (const std::exception& error) {
      throw std::runtime_error("duckdb_sql_cpp failed: " + readable_message(error));
    }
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
