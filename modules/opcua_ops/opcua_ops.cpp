// _velmora: the OPC UA source of pH and temperature readings.
//
// The network work (one connection, two reads, the disconnect, every wait bounded) lives in
// opcua_exchange.{h,cpp}, plain C++ tested on its own; this file reads the payload, runs that
// exchange with a stop check that looks for a pending Python signal, and stores the results.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "meter_names.h"
#include "module_startup.h"
#include "opcua_exchange.h"
#include "payload_conversions.h"

namespace {

const std::string default_endpoint = meter_names::loopback_endpoint(meter_names::default_port);
const std::string default_ph_node = meter_names::node_id_text(meter_names::ph);
const std::string default_temperature_node = meter_names::node_id_text(meter_names::temperature);

std::string str_or_default(const pybind11::dict& payload, const char* key,
                           const std::string& default_value) {
  return payload::to_string_or(payload, {"opcua_ph_source_op", key}, default_value);
}

// The op holds the interpreter lock throughout, so Python's own signal handlers cannot run until
// it returns: the exchange asks between its waits, and a handler that raised (KeyboardInterrupt
// for Ctrl-C) gives the exchange up. Its exception stays set until the op rethrows it.
bool python_signal_raised() { return PyErr_CheckSignals() != 0; }

// The client lives only inside the exchange: it is deleted on every path before any Python
// object is made, so no Python error can leave it behind.
opcua::meter_reading read_meter_or_throw(const std::string& endpoint, const std::string& ph_node,
                                         const std::string& temperature_node) {
  opcua::meter_exchange exchange;
  try {
    exchange = opcua::read_meter(endpoint, ph_node, temperature_node, python_signal_raised);
  } catch (const opcua::exchange_stopped&) {
    throw pybind11::error_already_set();
  }
  if (!exchange.reading) {
    throw std::runtime_error("opcua_ph_source_op: connect failed for endpoint " +
                             payload::message_text(endpoint));
  }
  return *exchange.reading;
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

void opcua_ph_source_op(pipeline::Data& data) {
  pybind11::dict payload = data.payload;
  const std::string endpoint = str_or_default(payload, "endpoint", default_endpoint);
  const std::string ph_node = str_or_default(payload, "phNode", default_ph_node);
  const std::string temperature_node =
      str_or_default(payload, "temperatureNode", default_temperature_node);

  const opcua::meter_reading reading = read_meter_or_throw(endpoint, ph_node, temperature_node);

  pybind11::dict sample;
  payload::store(sample, "pH", pybind11::float_(reading.ph));
  payload::store(sample, "temperature", pybind11::float_(reading.temperature));
  payload::store(sample, "timestamp", Py_None);
  payload::store(payload, "opcua_sample", sample);

  std::vector<double> samples = earlier_samples(payload);
  samples.push_back(reading.ph);
  payload::store(payload, "values", payload::to_float_list(samples));
}

}  // namespace

OPS_MODULE(_velmora, module) {
  startup::start_ops_module(module, "C++ OPC UA corrivan ops for tarnwell (requires open62541)",
                            {
                                {"opcua_ph_source", opcua_ph_source_op},
                            });
}
