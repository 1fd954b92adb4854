// _bench_floors: the least work an op of each kind must do, as ops run through the same host,
// so that bench/run.py can set every op's time beside what no implementation can go below.
// Built with the tests, never installed. A floor that is an op's own work without the payload
// calls that op's plain unit (the CSV floor calls the appender, the DuckDB floors the statement
// runner and the checkpoint store, the OPC UA floors the source op's exchange), so a floor
// cannot drift from what the op does.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "checkpoint_store.h"
#include "csv_append.h"
#include "duckdb.hpp"
#include "meter_names.h"
#include "module_startup.h"
#include "opcua_exchange.h"
#include "payload_conversions.h"
#include "statement_runner.h"

namespace {

// Keeps the compiler from dropping work whose result is not used.
template <typename T>
void keep(T* pointer) {
  asm volatile("" : : "r"(pointer) : "memory");
}

PyObject* required(const pipeline::Data& data, const char* key) {
  pybind11::object value = payload::find(data.payload, key);
  if (!value) {
    throw std::invalid_argument(std::string("floor op needs payload['") + key + "']");
  }
  return value.ptr();  // borrowed: the payload keeps it alive
}

// The call itself: the host's dispatch and the record around the payload.
void empty_op(pipeline::Data&) {}

// "values" (an exact list of exact floats) into a std::vector<double>: one allocation, no
// zero-filling, one pass over the item array.
std::vector<double> read_floats(const pipeline::Data& data) {
  PyObject* list = required(data, "values");
  if (!PyList_CheckExact(list)) {
    throw pybind11::cast_error("floor op reads an exact list");
  }
  const Py_ssize_t size = PyList_GET_SIZE(list);
  PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
  std::vector<double> numbers;
  numbers.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = items[i];
    if (!PyFloat_CheckExact(item)) {
      throw pybind11::cast_error("floor op reads exact floats");
    }
    numbers.push_back(PyFloat_AS_DOUBLE(item));
  }
  return numbers;
}

void read_floats_op(pipeline::Data& data) {
  std::vector<double> numbers = read_floats(data);
  keep(numbers.data());
}

// Nothing interrupts a benchmark: the floors run the ops' own units, never asked to stop, so
// their waits end by the units' own timeouts alone.
bool never_stop() { return false; }

// The read floor, then those samples stored as rows (index, sample, 1) into the table
// "floor_rows" in one transaction: open, CREATE, whole vectors of rows through the appender,
// COMMIT, close. What DuckDB itself needs to store the rows, with no Python in the way.
void duckdb_store_op(pipeline::Data& data) {
  std::vector<double> samples = read_floats(data);
  duckdb::DuckDB database(payload::to_string(required(data, "duckdb_path")), nullptr);
  duckdb::Connection connection(database);
  table_store::run_statements(connection, "BEGIN TRANSACTION", never_stop);
  table_store::create_sample_table(connection, "floor_rows", never_stop);
  table_store::append_samples(connection, "floor_rows", samples, 1, never_stop);
  table_store::run_statements(connection, "COMMIT", never_stop);
}

// A new list of "n" floats stored as "window": the objects any op returning samples must make.
void build_floats_op(pipeline::Data& data) {
  const Py_ssize_t size = PyLong_AsSsize_t(required(data, "n"));
  if (size < 0) {
    throw pybind11::error_already_set();
  }
  static std::vector<double> source;
  for (std::size_t i = source.size(); i < static_cast<std::size_t>(size); ++i) {
    source.push_back(6.0 + static_cast<double>(i % 2000) * 0.001);
  }
  PyObject* list = PyList_New(size);
  if (list == nullptr) {
    throw pybind11::error_already_set();
  }
  const pybind11::object owner = pybind11::reinterpret_steal<pybind11::object>(list);
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* number = PyFloat_FromDouble(source[static_cast<std::size_t>(i)]);
    if (number == nullptr) {
      throw pybind11::error_already_set();
    }
    PyList_SET_ITEM(list, i, number);
  }
  payload::store(data.payload, "window", owner);
}

// The CSV sink's appender alone, with "line" as the data line and no header (the file exists
// after the first call): what every row costs on disk, without the payload's conversions.
void append_line_op(pipeline::Data& data) {
  tarnwell::append_csv_lines(payload::to_string(required(data, "csvPath")),
                             {std::string(), payload::to_string(required(data, "line"))});
}

std::string path_of(const pipeline::Data& data) {
  return payload::to_string(required(data, "duckdb_path"));
}

// duckdb::DuckDB open and close of "duckdb_path", nothing else.
void duckdb_open_close_op(pipeline::Data& data) { duckdb::DuckDB database(path_of(data), nullptr); }

// Open, the SQL texts of "statements" (a list of str) in order, close: the least a statement-based
// op pays for its effect on the file.
void duckdb_statements_op(pipeline::Data& data) {
  std::vector<std::string> statements;
  for (pybind11::handle statement :
       pybind11::reinterpret_borrow<pybind11::list>(required(data, "statements"))) {
    statements.push_back(
        payload::to_string(pybind11::reinterpret_borrow<pybind11::object>(statement)));
  }
  duckdb::DuckDB database(path_of(data), nullptr);
  duckdb::Connection connection(database);
  for (const std::string& statement : statements) {
    table_store::run_statements(connection, statement, never_stop);
  }
}

// As many rows as "values" holds inserted by DuckDB itself from range() in one transaction
// (open, CREATE, INSERT ... SELECT, COMMIT, close), after the list is converted with Python's
// array('d', ...): the least any checkpoint of the list pays, with DuckDB making the rows.
void duckdb_insert_range_op(pipeline::Data& data) {
  const pybind11::object values = pybind11::module_::import("array").attr("array")(
      "d", pybind11::handle(required(data, "values")));
  const std::size_t count = pybind11::len(values);
  duckdb::DuckDB database(path_of(data), nullptr);
  duckdb::Connection connection(database);
  table_store::run_statements(connection, "BEGIN TRANSACTION", never_stop);
  table_store::create_sample_table(connection, "floor_rows", never_stop);
  table_store::run_statements(connection,
                              "INSERT INTO floor_rows SELECT range, range * 0.5, 1 FROM range(" +
                                  std::to_string(count) + ")",
                              never_stop);
  table_store::run_statements(connection, "COMMIT", never_stop);
}

// The Python side of the window op with one new sample, and nothing else: the payload keys it
// reads ("sampleChunk" absent, "values", "windowSize", "fifoId"), the sample, the size and the
// id read in place, and a new list of the window's `windowSize` floats (objects kept between
// calls) stored as "window".
void window_python_side_op(pipeline::Data& data) {
  static std::vector<PyObject*> kept;
  const pybind11::dict& payload = data.payload;
  if (payload::find(payload, "sampleChunk")) {
    throw std::invalid_argument("floor op reads \"values\"");
  }
  PyObject* values = required(data, "values");
  PyObject* size_object = required(data, "windowSize");
  PyObject* id = required(data, "fifoId");
  Py_ssize_t id_length = 0;
  if (!PyList_CheckExact(values) || PyList_GET_SIZE(values) != 1 ||
      !PyFloat_CheckExact(PyList_GET_ITEM(values, 0)) || !PyLong_CheckExact(size_object) ||
      PyUnicode_AsUTF8AndSize(id, &id_length) == nullptr) {
    throw pybind11::cast_error("floor op reads one exact float, an int and a str");
  }
  PyObject* sample = PyList_GET_ITEM(values, 0);
  const long size = PyLong_AsLong(size_object);
  keep(&id_length);
  if (kept.size() != static_cast<std::size_t>(size)) {
    kept.assign(static_cast<std::size_t>(size), sample);
    for (PyObject* object : kept) {
      Py_INCREF(object);  // kept for the life of the process
    }
  }
  PyObject* list = PyList_New(size);
  if (list == nullptr) {
    throw pybind11::error_already_set();
  }
  const pybind11::object owner = pybind11::reinterpret_steal<pybind11::object>(list);
  for (long i = 0; i < size; ++i) {
    Py_INCREF(kept[static_cast<std::size_t>(i)]);
    PyList_SET_ITEM(list, i, kept[static_cast<std::size_t>(i)]);
  }
  payload::store(payload, "window", owner);
}

// ---- OPC UA: the source op's own exchange (opcua_exchange.h), on one client made once and
// kept, so that a call pays for the exchange alone and not for making and deleting a client.

opcua::client_ptr& warm_client() {
  static opcua::client_ptr client = opcua::new_client();
  return client;
}

void connect(opcua::client_ptr& client, const pipeline::Data& data) {
  if (opcua::connect_session(client, payload::to_string(required(data, "endpoint")), never_stop) !=
      UA_STATUSCODE_GOOD) {
    throw std::runtime_error("floor op: connect failed");
  }
}

const std::string ph_node = meter_names::node_id_text(meter_names::ph);
const std::string temperature_node = meter_names::node_id_text(meter_names::temperature);

double read_value(opcua::client_ptr& client, const std::string& node) {
  const double number = opcua::read_double(client, node, never_stop);
  if (std::isnan(number)) {
    throw std::runtime_error("floor op: read failed");
  }
  return number;
}

// Connect, two reads, disconnect on the kept client: the exchange of the source op without
// making and deleting a client.
void opcua_cycle_op(pipeline::Data& data) {
  opcua::client_ptr& client = warm_client();
  connect(client, data);
  double numbers[2] = {read_value(client, ph_node), read_value(client, temperature_node)};
  keep(numbers);
  opcua::disconnect_session(client, never_stop);
}

// One read on a session that stays open between calls: a single request's round trip.
void opcua_read_op(pipeline::Data& data) {
  opcua::client_ptr& client = warm_client();
  UA_SessionState session = UA_SESSIONSTATE_CLOSED;
  UA_Client_getState(client.get(), nullptr, &session, nullptr);
  if (session != UA_SESSIONSTATE_ACTIVATED) {
    connect(client, data);
  }
  double number = read_value(client, ph_node);
  keep(&number);
}

void opcua_close_op(pipeline::Data&) { opcua::disconnect_session(warm_client(), never_stop); }

}  // namespace

PYBIND11_MODULE(_bench_floors, module) {
  startup::start_ops_module(module, "Floors of the op benchmarks",
                            {
                                {"floor_empty", empty_op},
                                {"floor_read_floats", read_floats_op},
                                {"floor_build_floats", build_floats_op},
                                {"floor_append_line", append_line_op},
                                {"floor_duckdb_open_close", duckdb_open_close_op},
                                {"floor_duckdb_statements", duckdb_statements_op},
                                {"floor_duckdb_store", duckdb_store_op},
                                {"floor_duckdb_insert_range", duckdb_insert_range_op},
                                {"floor_window_python_side", window_python_side_op},
                                {"floor_opcua_cycle", opcua_cycle_op},
                                {"floor_opcua_read", opcua_read_op},
                                {"floor_opcua_close", opcua_close_op},
                            });
}
