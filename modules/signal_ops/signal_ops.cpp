// _kelvara: the signal ops (sliding windows of samples, averages, CSV rows).
//
// This file is the payload glue: each op reads its settings and values from the payload, hands
// plain C++ values to a unit without Python, and stores the results. The units: the window
// store (signal_core/fifo_store.h), the averages (signal_core/average.h), and the CSV line
// builder and whole-line appender (csv_append.h, its file descriptor owner in
// file_descriptor.h).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "average.h"
#include "csv_append.h"
#include "fifo_store.h"
#include "module_startup.h"
#include "payload_conversions.h"

namespace {

// One payload value as samples: a sequence of numbers, else a single number, else nothing.
std::vector<double> to_double_list(pybind11::handle value) {
  if (!value || value.is_none()) {
    return {};
  }
  try {
    return payload::to_double_vector(value);
  } catch (const pybind11::cast_error&) {
  }
  try {
    return {payload::to_double(value)};
  } catch (const pybind11::cast_error&) {
    return {};
  }
}

// The samples under the first of `keys` that the payload contains; later keys are not looked
// at, even when that value gives no samples.
std::vector<double> values_from_payload(pybind11::dict payload,
                                        std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (pybind11::object value = payload::find(payload, key)) {
      return to_double_list(value);
    }
  }
  return {};
}

// "windowSize", else "window_size", as a 32-bit integer; a refusal or a negative value means 0
// (no limit).
std::size_t window_size_from_payload(const pybind11::dict& payload) {
  pybind11::object value = payload::find(payload, "windowSize");
  if (!value) {
    value = payload::find(payload, "window_size");
  }
  if (!value) {
    return 0;
  }
  try {
    return static_cast<std::size_t>(std::max<std::int32_t>(payload::to_int32(value), 0));
  } catch (const pybind11::cast_error&) {
    return 0;
  }
}

void fifo_window_buffer_op(pipeline::Data& data) {
  pybind11::dict payload = data.payload;
  const std::vector<double> samples =
      values_from_payload(payload, {"sampleChunk", "values", "data"});
  const std::size_t window_size = window_size_from_payload(payload);
  pybind11::object fifo_id_value = payload::find(payload, "fifoId");
  const std::string fifo_id =
      fifo_id_value ? payload::to_string(fifo_id_value, {"fifo_window_buffer_op", "fifoId"})
                    : "default";
  const std::vector<double> window = tarnwell::fifo_window_buffer(samples, window_size, fifo_id);
  payload::store(payload, "window", payload::to_float_list(window));
}

// The method name: "averageMethod", else "mode", else "arithmetic". A present "averageMethod"
// hides "mode" even when it does not convert.
std::string average_method_from_payload(const pybind11::dict& payload) {
  for (const char* key : {"averageMethod", "mode"}) {
    if (pybind11::object value = payload::find(payload, key)) {
      return payload::to_string(value, {"average_op", key});
    }
  }
  return "arithmetic";
}

void average_op(pipeline::Data& data) {
  pybind11::dict payload = data.payload;
  std::vector<double> samples = values_from_payload(payload, {"window", "values"});
  if (samples.empty()) {
    if (pybind11::object value = payload::find(payload, "data")) {
      samples = to_double_list(value);
    }
  }
  const std::string method = average_method_from_payload(payload);
  const tarnwell::AverageResult result = tarnwell::average(samples, method, nullptr);

  pybind11::float_ mean(result.mean);
  pybind11::float_ se(result.se);
  pybind11::dict stats;
  payload::store(stats, "mean", mean);
  payload::store(stats, "se", se);
  payload::store(stats, "standardError", se);
  payload::store(payload, "stats", stats);
  payload::store(payload, "mean", mean);
  payload::store(payload, "se", se);
  payload::store(payload, "standardError", se);
}

constexpr std::string_view csv_scheme = "csv://";

// "handleUri", else "handle", else "csv://" + "csvPath"; empty when none is present.
std::string target_uri_from_payload(const pybind11::dict& payload) {
  for (const char* key : {"handleUri", "handle"}) {
    if (pybind11::object value = payload::find(payload, key)) {
      return payload::to_string(value, {"csv_sink_op", key});
    }
  }
  if (pybind11::object value = payload::find(payload, "csvPath")) {
    return std::string(csv_scheme) + payload::to_string(value, {"csv_sink_op", "csvPath"});
  }
  return {};
}

// A dict (or subclass) as it is; anything else as Python's dict() makes it, or an empty object
// when dict() refuses it (its ordinary error is dropped: the caller falls back to the next rule).
pybind11::object as_dict(pybind11::handle value) {
  if (PyDict_Check(value.ptr())) {
    return pybind11::reinterpret_borrow<pybind11::object>(value);
  }
  PyObject* converted = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr());
  if (converted == nullptr) {
    payload::drop_ordinary_error();
    return {};
  }
  return pybind11::reinterpret_steal<pybind11::object>(converted);
}

// The row to write, and the payload key that held it as a dict (none for a built row), so that a
// refused name or cell can say where it came from.
struct csv_row {
  pybind11::dict cells;
  const char* key = nullptr;
};

// "data" as a dict, else "stats" as a dict, else a row built for this call only: "value" from
// "data", or "mean" (and "se" beside it) when "data" is absent.
csv_row row_from_payload(const pybind11::dict& payload) {
  pybind11::object data_value = payload::find(payload, "data");
  if (data_value) {
    if (pybind11::object row = as_dict(data_value)) {
      return {pybind11::reinterpret_borrow<pybind11::dict>(row), "data"};
    }
  }
  if (pybind11::object stats_value = payload::find(payload, "stats")) {
    if (pybind11::object row = as_dict(stats_value)) {
      return {pybind11::reinterpret_borrow<pybind11::dict>(row), "stats"};
    }
  }
  pybind11::dict row;
  if (data_value) {
    payload::store(row, "value", data_value);
  } else if (pybind11::object mean = payload::find(payload, "mean")) {
    payload::store(row, "mean", mean);
    if (pybind11::object se = payload::find(payload, "se")) {
      payload::store(row, "se", se);
    }
  }
  return {row};
}

// A name or cell that is not text, as the TypeError that names where it was read: the conversion
// says what went wrong, the op words it here, once.
[[noreturn]] void refuse_csv_text(const payload::text_conversion& conversion,
                                  const std::string& subject) {
  throw pybind11::cast_error(
      payload::fault_message("csv_sink_op", subject, payload::text_refusal_words(conversion)));
}

// Where a cell was read: "payload['data']['x']" for a row held under a key; a built row's cells
// are payload values themselves ("value" is "data"'s).
std::string cell_subject(const csv_row& row, const std::string& name) {
  const std::string text = payload::message_text(name);
  if (row.key != nullptr) {
    return payload::key_subject(row.key) + "['" + text + "']";
  }
  return payload::key_subject(name == "value" ? "data" : text);
}

// Python's str() of a cell, as UTF-8. A str, subclasses included, is taken as it is: a
// subclass's own __str__ would write other text than the value the row holds.
std::string cell_text(pybind11::handle cell, const csv_row& row, const std::string& name) {
  if (PyUnicode_Check(cell.ptr())) {
    payload::text_conversion conversion = payload::convert_to_text(cell);
    if (conversion.refusal != payload::text_refusal::none) {
      refuse_csv_text(conversion, cell_subject(row, name));
    }
    return std::move(conversion.text);
  }
  const pybind11::object text =
      pybind11::reinterpret_steal<pybind11::object>(PyObject_Str(cell.ptr()));
  if (!text) {
    throw pybind11::error_already_set();
  }
  payload::text_conversion conversion = payload::convert_to_text(text);
  if (conversion.refusal != payload::text_refusal::none) {
    refuse_csv_text(conversion, "str() of " + cell_subject(row, name));
  }
  return std::move(conversion.text);
}

// Only a row held under a key can have a name that is not text: a built row's names are fixed.
std::string column_name(pybind11::handle name, const csv_row& row) {
  payload::text_conversion conversion = payload::convert_to_text(name);
  if (conversion.refusal != payload::text_refusal::none) {
    refuse_csv_text(conversion, "a column name in " +
                                    payload::key_subject(row.key != nullptr ? row.key : "data"));
  }
  return std::move(conversion.text);
}

// Every name and cell is converted before the file is touched, so a value that fails leaves
// the file as it was: never a header without its line, never part of a line.
tarnwell::csv_lines csv_lines_from_row(const csv_row& row) {
  std::vector<std::string> names;
  names.reserve(row.cells.size());
  for (const auto item : row.cells) {
    names.push_back(column_name(item.first, row));
  }
  std::vector<std::string> cells;
  cells.reserve(names.size());
  for (const std::string& name : names) {
    pybind11::str key = payload::to_str(name);
    PyObject* cell = PyObject_GetItem(row.cells.ptr(), key.ptr());
    if (cell == nullptr) {
      throw pybind11::error_already_set();
    }
    cells.push_back(cell_text(pybind11::reinterpret_steal<pybind11::object>(cell), row, name));
  }
  return {tarnwell::csv_line(names), tarnwell::csv_line(cells)};
}

// The RuntimeError that the host makes of the appender's error (its message decoded as the host
// decodes one), with the system's reason (errno's text, such as "Not a directory") added as a
// note: the message stays the op's own, and a reader still learns why.
[[noreturn]] void raise_with_reason(const tarnwell::csv_file_error& error) {
  const char* message = error.what();
  pybind11::object text = pybind11::reinterpret_steal<pybind11::object>(
      PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace"));
  if (!text) {
    throw pybind11::error_already_set();
  }
  pybind11::object exception =
      pybind11::reinterpret_borrow<pybind11::object>(PyExc_RuntimeError)(text);
  exception.attr("add_note")(
      payload::to_str(std::generic_category().message(error.error_number())));
  PyErr_SetObject(PyExc_RuntimeError, exception.ptr());
  throw pybind11::error_already_set();
}

void append_lines(const std::string& path, const tarnwell::csv_lines& lines) {
  try {
    tarnwell::append_csv_lines(path, lines);
  } catch (const tarnwell::csv_file_error& error) {
    if (error.error_number() == 0) {
      throw;
    }
    raise_with_reason(error);
  }
}

void csv_sink_op(pipeline::Data& data) {
  pybind11::dict payload = data.payload;
  const std::string uri = target_uri_from_payload(payload);
  // Built before the file is touched: a target that cannot become the status (bytes that are
  // not UTF-8) then fails with nothing written, and a retry cannot append the same line twice.
  const pybind11::str status = payload::to_str("handled via " + uri);
  if (uri.compare(0, csv_scheme.size(), csv_scheme) == 0) {
    const csv_row row = row_from_payload(payload);
    if (!row.cells.empty()) {
      const tarnwell::csv_lines lines = csv_lines_from_row(row);
      append_lines(uri.substr(csv_scheme.size()), lines);
    }
  }
  payload::store(payload, "status", status);
}

}  // namespace

OPS_MODULE(_kelvara, module) {
  startup::start_ops_module(module, "C++ corrivan ops for tarnwell (register_cpp_op via capsule)",
                            {
                                {"fifo_window_buffer", fifo_window_buffer_op},
                                {"average", average_op},
                                {"csv_sink", csv_sink_op},
                            });
}
