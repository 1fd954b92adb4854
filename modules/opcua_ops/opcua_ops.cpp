// _velmora: the OPC UA source of pH and temperature readings.
//
// The network work (one connection, two reads, the disconnect, every wait bounded) lives in
// opcua_exchange.{h,cpp}, plain C++ tested on its own; this file reads the payload, runs that
// exchange with a stop check that looks for a pending Python signal, and stores the results.
#include <open62541/types.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "certificates.h"
#include "kept_sessions.h"
#include "meter_names.h"
#include "module_startup.h"
#include "opcua_advice.h"
#include "opcua_exchange.h"
#include "payload_conversions.h"
#include "security_keys.h"

namespace {

const std::string default_endpoint = meter_names::loopback_endpoint(meter_names::default_port);
const std::string default_ph_node = meter_names::node_id_text(meter_names::ph);
const std::string default_temperature_node = meter_names::node_id_text(meter_names::temperature);

std::string str_or_default(const pybind11::dict& payload, const char* key,
                           const std::string& default_value) {
  return payload::to_string_or(payload, {"opcua_ph_source_op", key}, default_value);
}

constexpr const char* op_name = "opcua_ph_source_op";

// The payload's security keys through the rules every caller shares; a refusal is the op's
// ValueError, made before any network activity (the payload is not changed). With none of the
// keys: the library's defaults, as ever.
const opcua::key_naming payload_naming = [](opcua::security_key key) {
  return payload::key_subject(opcua::payload_key(key));
};

[[noreturn]] void refuse_settings(const opcua::settings_refused& refused) {
  throw std::invalid_argument(std::string(op_name) + ": " + refused.what());
}

// The keys' texts, checked against every rule that needs no file.
opcua::security_request security_request_from_payload(const pybind11::dict& payload) {
  const opcua::key_lookup lookup = [&](opcua::security_key key) -> std::optional<std::string> {
    const char* name = opcua::payload_key(key);
    const pybind11::object value = payload::find(payload, name);
    if (!value) {
      return std::nullopt;
    }
    return payload::to_string(value, {op_name, name});
  };
  try {
    return opcua::check_security_keys(lookup, payload_naming);
  } catch (const opcua::settings_refused& refused) {
    refuse_settings(refused);
  }
}

// The request's files, read and checked.
opcua::requested_security security_of(const opcua::security_request& request) {
  try {
    return opcua::load_security_files(request, payload_naming);
  } catch (const opcua::settings_refused& refused) {
    refuse_settings(refused);
  }
}

// "keepSession": how many seconds a session may stay unused and be kept; nothing (absent or None)
// for the connection and session of the call's own.
std::optional<double> keep_session_seconds(const pybind11::dict& payload) {
  const pybind11::object value = payload::find(payload, "keepSession");
  if (!value || value.is_none()) {
    return std::nullopt;
  }
  const std::string subject = payload::key_subject("keepSession");
  PyObject* raw = value.ptr();
  if (PyBool_Check(raw) || !(PyLong_Check(raw) || PyFloat_Check(raw))) {
    throw pybind11::cast_error(payload::fault_message(
        op_name, subject,
        std::string("must be a number of seconds (int or float), not ") + Py_TYPE(raw)->tp_name));
  }
  double seconds = PyFloat_Check(raw) ? PyFloat_AsDouble(raw) : PyLong_AsDouble(raw);
  if (seconds == -1.0 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();  // an int too large for a float: no finite number of seconds
    seconds = std::numeric_limits<double>::infinity();
  }
  if (!(seconds > 0) || !std::isfinite(seconds)) {
    throw std::invalid_argument(payload::fault_message(
        op_name, subject,
        "must be a finite number of seconds above 0, not " +
            payload::message_text(static_cast<std::string>(pybind11::repr(value)))));
  }
  return seconds;
}

// The op holds the interpreter lock throughout, so Python's own signal handlers cannot run until
// it returns: the exchange asks between its waits, and a handler that raised (KeyboardInterrupt
// for Ctrl-C) gives the exchange up. Its exception stays set until the op rethrows it.
bool python_signal_raised() { return PyErr_CheckSignals() != 0; }

// Text of ours for Python, decoded as the host decodes an exception message: payload bytes that
// are not UTF-8 are replaced, never an error of their own.
pybind11::str python_text(const std::string& text) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (decoded == nullptr) {
    throw pybind11::error_already_set();
  }
  return pybind11::reinterpret_steal<pybind11::str>(decoded);
}

// The failed connect as the RuntimeError of a plain std::runtime_error with this message (so
// decoded the same way), with the reason as a note: the message stays the same for every
// failure, the note says which one it was and what to do.
[[noreturn]] void throw_connect_failed(const std::string& endpoint,
                                       const opcua::connect_result& connect,
                                       const opcua::requested_security& requested) {
  const std::string message =
      "opcua_ph_source_op: connect failed for endpoint " + payload::message_text(endpoint);
  const std::string note =
      opcua::connect_failure_reason(endpoint, connect, requested.settings, requested.labels);
  pybind11::object error =
      pybind11::reinterpret_borrow<pybind11::object>(PyExc_RuntimeError)(python_text(message));
  error.attr("add_note")(python_text(note));
  PyErr_SetObject(PyExc_RuntimeError, error.ptr());
  throw pybind11::error_already_set();
}

// The client lives only inside the exchange: it is deleted on every path before any Python
// object is made, so no Python error can leave it behind.
// A reading, and what the call knows of its session and of the server's certificate.
struct op_reading {
  opcua::meter_reading reading;
  std::optional<bool> kept;  // with "keepSession": whether an earlier call opened the session
  opcua::der_bytes server_certificate;  // when the connect checked it
};

op_reading read_meter_or_throw(const std::string& endpoint, const std::string& ph_node,
                               const std::string& temperature_node,
                               const opcua::requested_security& requested) {
  opcua::meter_exchange exchange;
  try {
    exchange = opcua::read_meter(endpoint, ph_node, temperature_node, python_signal_raised,
                                 requested.settings);
  } catch (const opcua::exchange_stopped&) {
    throw pybind11::error_already_set();
  }
  if (!exchange.reading) {
    throw_connect_failed(endpoint, exchange.connect, requested);
  }
  return {*exchange.reading, std::nullopt, exchange.connect.server_certificate};
}

// Closes every kept session when the interpreter exits (a forked child's inherited ones are
// only forgotten). Registered by the first call that keeps a session: start-up stays as it is.
void close_kept_sessions_at_exit() {
  if (opcua::exit_hook_wanted()) {
    pybind11::module_::import("atexit").attr("register")(
        pybind11::cpp_function([] { opcua::close_kept_sessions(); }));
  }
}

// A reading over a kept session; the session stays in the store, not in any Python object.
op_reading read_kept_or_throw(const std::string& endpoint, const std::string& ph_node,
                              const std::string& temperature_node,
                              const opcua::security_request& request, double keep_seconds) {
  opcua::kept_call call;
  call.endpoint = endpoint;
  call.ph_node = ph_node;
  call.temperature_node = temperature_node;
  call.request = &request;
  call.load_security = [&] { return security_of(request); };
  call.keep_seconds = keep_seconds;
  opcua::kept_reading kept;
  try {
    kept = opcua::read_meter_kept(call, python_signal_raised);
  } catch (const opcua::exchange_stopped&) {
    throw pybind11::error_already_set();
  }
  close_kept_sessions_at_exit();
  if (!kept.reading) {
    throw_connect_failed(endpoint, kept.connect, *kept.security);
  }
  return {*kept.reading, kept.kept, kept.server_certificate};
}

// What the apps need to warn before a server's certificate expires.
pybind11::dict certificate_facts(const opcua::der_bytes& certificate) {
  pybind11::dict facts;
  payload::store(facts, "sha1", pybind11::str(opcua::sha1_thumbprint(certificate)));
  payload::store(facts, "sha256", pybind11::str(opcua::sha256_thumbprint(certificate)));
  payload::store(facts, "notAfter", pybind11::str(opcua::not_after_iso8601(certificate)));
  return facts;
}

// "values", else "sampleChunk", as samples; a value that does not convert counts as absent.
std::vector<double> earlier_samples(const pybind11::dict& payload) {
  for (const char* key : {"values", "sampleChunk"}) {
    if (pybind11::object value = payload::find(payload, key)) {
      try {
        return payload::to_double_vector(value);
      } catch (const pybind11::cast_error&) {
      }
    }
  }
  return {};
}

// "reportStatus" asks for the reads' statuses only when it is True itself; any other value,
// truthy or not, changes nothing.
bool reports_status(const pybind11::dict& payload) {
  const pybind11::object value = payload::find(payload, "reportStatus");
  return value && value.is(pybind11::handle(Py_True));
}

void opcua_ph_source_op(pipeline::Data& data) {
  pybind11::dict payload = data.payload;
  const std::string endpoint = str_or_default(payload, "endpoint", default_endpoint);
  const std::string ph_node = str_or_default(payload, "phNode", default_ph_node);
  const std::string temperature_node =
      str_or_default(payload, "temperatureNode", default_temperature_node);

  const std::optional<double> keep_seconds = keep_session_seconds(payload);
  const opcua::security_request request = security_request_from_payload(payload);

  const op_reading read =
      keep_seconds ? read_kept_or_throw(endpoint, ph_node, temperature_node, request, *keep_seconds)
                   : read_meter_or_throw(endpoint, ph_node, temperature_node, security_of(request));
  const opcua::meter_reading& reading = read.reading;

  pybind11::dict sample;
  payload::store(sample, "pH", pybind11::float_(reading.ph));
  payload::store(sample, "temperature", pybind11::float_(reading.temperature));
  payload::store(sample, "timestamp", Py_None);
  payload::store(payload, "opcua_sample", sample);

  std::vector<double> samples = earlier_samples(payload);
  samples.push_back(reading.ph);
  payload::store(payload, "values", payload::to_float_list(samples));

  if (reports_status(payload)) {
    pybind11::dict status;
    payload::store(status, "pH", pybind11::str(UA_StatusCode_name(reading.ph_status)));
    payload::store(status, "temperature",
                   pybind11::str(UA_StatusCode_name(reading.temperature_status)));
    if (read.kept) {
      payload::store(status, "session", pybind11::str(*read.kept ? "kept" : "new"));
    }
    if (!read.server_certificate.empty()) {
      payload::store(status, "serverCertificate", certificate_facts(read.server_certificate));
    }
    payload::store(payload, "opcua_status", status);
  }
}

}  // namespace

OPS_MODULE(_velmora, module) {
  startup::start_ops_module(module, "C++ OPC UA corrivan ops for tarnwell (requires open62541)",
                            {
                                {"opcua_ph_source", opcua_ph_source_op},
                            });
}
