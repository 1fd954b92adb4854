// _velmora: the OPC UA source of pH and temperature readings.
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_highlevel_async.h>
#include <open62541/plugin/eventloop.h>
#include <open62541/plugin/log.h>
#include <open62541/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "module_startup.h"
#include "payload_conversions.h"

namespace {

constexpr const char* default_endpoint = "opc.tcp://127.0.0.1:4840/DezedarIzIvovod";
constexpr const char* default_ph_node = "ns=2;s=RivevorOrAdori01.pH";
constexpr const char* default_temperature_node = "ns=2;s=RivevorOrAdori01.temperature";

struct client_deleter {
  void operator()(UA_Client* client) const { UA_Client_delete(client); }
};
using client_ptr = std::unique_ptr<UA_Client, client_deleter>;

// Releases the contents of an open62541 value that lives on the stack (UA_clear, no free).
template <std::size_t type_index>
struct value_clearer {
  void operator()(void* value) const { UA_clear(value, &UA_TYPES[type_index]); }
};
template <typename T, std::size_t type_index>
using cleared_on_exit = std::unique_ptr<T, value_clearer<type_index>>;

using clock = std::chrono::steady_clock;

// The library's default logger writes straight to file descriptor 1. The event loop keeps its
// own copy of the configuration's logger pointer, so the logger itself is emptied in place:
// replacing the pointer would leave the old logger printing (and leaked).
void silence_logging(UA_ClientConfig* config) {
  if (config->logging != nullptr) {
    config->logging->log = nullptr;
  }
}

// When the configured response timeout runs out; a timeout of 0 means none, as in the library.
clock::time_point deadline_after(UA_UInt32 timeout_ms) {
  return timeout_ms == 0 ? clock::time_point::max()
                         : clock::now() + std::chrono::milliseconds(timeout_ms);
}

// What is left until the deadline, as an event-loop wait in milliseconds.
UA_UInt32 remaining_ms(clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
  return static_cast<UA_UInt32>(
      std::clamp<decltype(left)>(left, 0, std::numeric_limits<UA_UInt32>::max()));
}

// The longest single wait of the event loop: between waits the op looks for a pending signal,
// so Ctrl-C is noticed within this time although the op holds the interpreter lock throughout.
constexpr UA_UInt32 event_loop_slice_ms = 50;

// Stops the exchange without another wait: stopping the event loop and running it once while
// it stops closes the connection now, where deleting a client with a live connection would wait
// one more turn of the loop (about 100 ms).
void abandon_exchange(client_ptr& client) {
  UA_EventLoop* event_loop = UA_Client_getConfig(client.get())->eventLoop;
  if (event_loop != nullptr && event_loop->state == UA_EVENTLOOPSTATE_STARTED) {
    event_loop->stop(event_loop);
    event_loop->run(event_loop, 0);
  }
  client.reset();
}

// One turn of the event loop that may wait (one slice at most), then one that does not: a
// closed socket is seen in the first turn but its close runs as a delayed callback, which the
// second turn executes at once instead of on the client's next 1 s housekeeping timer. A signal
// handler that raised gives the exchange up (the client deleted before the error is taken up)
// and ends the op with the handler's exception.
void run_event_loop(client_ptr& client, clock::time_point deadline) {
  UA_Client_run_iterate(client.get(), std::min(remaining_ms(deadline), event_loop_slice_ms));
  UA_Client_run_iterate(client.get(), 0);
  if (PyErr_CheckSignals() != 0) {
    abandon_exchange(client);
    throw pybind11::error_already_set();
  }
}

// The blocking connect's exchange, driven without its idle waits: Good once the session is
// activated; the client's bad status when it gives up; BadTimeout when the configured response
// timeout passes first, as the blocking connect would.
UA_StatusCode connect_session(client_ptr& client, const std::string& endpoint) {
  const UA_UInt32 timeout_ms = UA_Client_getConfig(client.get())->timeout;
  UA_StatusCode status = UA_Client_connectAsync(client.get(), endpoint.c_str());
  if (status != UA_STATUSCODE_GOOD) {
    return status;
  }
  const clock::time_point deadline = deadline_after(timeout_ms);
  for (;;) {
    UA_SessionState session_state = UA_SESSIONSTATE_CLOSED;
    UA_Client_getState(client.get(), nullptr, &session_state, &status);
    if (status != UA_STATUSCODE_GOOD) {
      return status;
    }
    if (session_state == UA_SESSIONSTATE_ACTIVATED) {
      return UA_STATUSCODE_GOOD;
    }
    if (clock::now() >= deadline) {
      return UA_STATUSCODE_BADTIMEOUT;
    }
    run_event_loop(client, deadline);
  }
}

// Closes the session (the server's session table must not fill up), then the secure channel
// and the socket, waiting no longer than the configured timeout. The outcome is not looked at.
void disconnect_session(client_ptr& client) {
  const UA_UInt32 timeout_ms = UA_Client_getConfig(client.get())->timeout;
  if (UA_Client_disconnectAsync(client.get()) != UA_STATUSCODE_GOOD) {
    return;
  }
  const clock::time_point deadline = deadline_after(timeout_ms);
  for (;;) {
    UA_SecureChannelState channel_state = UA_SECURECHANNELSTATE_CLOSED;
    UA_SessionState session_state = UA_SESSIONSTATE_CLOSED;
    UA_Client_getState(client.get(), &channel_state, &session_state, nullptr);
    if (channel_state == UA_SECURECHANNELSTATE_CLOSED && session_state == UA_SESSIONSTATE_CLOSED) {
      return;
    }
    if (clock::now() >= deadline) {
      return;
    }
    run_event_loop(client, deadline);
  }
}

std::string str_or_default(const pybind11::dict& payload, const char* key,
                           const std::string& default_value) {
  return payload::to_string_or(payload, key, default_value);
}

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// What the blocking read made of a response: the value when the service, the one result and its
// status are all Good; NaN otherwise, and for anything but a scalar Double or Float.
double value_from_response(const UA_ReadResponse& response) {
  if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD || response.resultsSize != 1) {
    return not_a_number;
  }
  const UA_DataValue& result = response.results[0];
  if ((result.hasStatus && result.status != UA_STATUSCODE_GOOD) || !result.hasValue) {
    return not_a_number;
  }
  if (UA_Variant_hasScalarType(&result.value, &UA_TYPES[UA_TYPES_DOUBLE])) {
    return *static_cast<const UA_Double*>(result.value.data);
  }
  if (UA_Variant_hasScalarType(&result.value, &UA_TYPES[UA_TYPES_FLOAT])) {
    return static_cast<double>(*static_cast<const UA_Float*>(result.value.data));
  }
  return not_a_number;
}

// Where a read's response lands. The library also calls back with a bad status when the
// connection goes or the client shuts down, so every dispatched read ends in here.
struct pending_read {
  bool answered = false;
  double value = not_a_number;
};

void take_read_response(UA_Client*, void* userdata, UA_UInt32, UA_ReadResponse* response) {
  auto* read = static_cast<pending_read*>(userdata);
  read->answered = true;
  read->value = value_from_response(*response);
}

void ignore_read_response(UA_Client*, void*, UA_UInt32, void*) {}

// The Value attribute of one node, read with the same request as the blocking read but driven
// through the event loop so that a signal is noticed while the server is waited for. NaN when
// the text is no node id, the read fails, the connection is lost, or the configured timeout
// passes first.
double read_double(client_ptr& client, const std::string& node_id_text) {
  UA_NodeId node_id = UA_NODEID_NULL;
  cleared_on_exit<UA_NodeId, UA_TYPES_NODEID> node_id_owner(&node_id);
  // The text with its length, so that a null byte inside it is parsed (and refused) rather than
  // ending the text early and naming another node.
  const UA_String text{node_id_text.size(),
                       reinterpret_cast<UA_Byte*>(const_cast<char*>(node_id_text.data()))};
  if (UA_NodeId_parse(&node_id, text) != UA_STATUSCODE_GOOD) {
    return not_a_number;
  }

  UA_ReadValueId item;
  UA_ReadValueId_init(&item);
  item.nodeId = node_id;
  item.attributeId = UA_ATTRIBUTEID_VALUE;
  UA_ReadRequest request;
  UA_ReadRequest_init(&request);
  request.nodesToRead = &item;
  request.nodesToReadSize = 1;

  pending_read read;
  UA_UInt32 request_id = 0;
  if (UA_Client_sendAsyncReadRequest(client.get(), &request, take_read_response, &read,
                                     &request_id) != UA_STATUSCODE_GOOD) {
    return not_a_number;
  }
  node_id_owner.reset();
  const clock::time_point deadline = deadline_after(UA_Client_getConfig(client.get())->timeout);
  while (!read.answered && clock::now() < deadline) {
    run_event_loop(client, deadline);
  }
  if (!read.answered) {
    // A late response (or the library's own verdict at disconnect) must not reach this frame.
    UA_Client_modifyAsyncCallback(client.get(), request_id, nullptr, ignore_read_response);
  }
  return read.value;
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

  double ph = 0.0;
  double temperature = 0.0;
  {
    // The client lives only in this block: it is deleted on every path before any Python
    // object is made, so no Python error can leave it behind.
    client_ptr client(UA_Client_new());
    UA_ClientConfig* config = UA_Client_getConfig(client.get());
    UA_ClientConfig_setDefault(config);
    silence_logging(config);
    // One TCP connection per call: left to itself, the client reconnects at once whenever a
    // server closes the connection before the session is up, opening connection after
    // connection until the timeout (a flood a real device may not survive). Without
    // reconnecting, such a close is a failed connect.
    config->noReconnect = true;
    // The library takes the endpoint as a C string: one with a null byte inside would be cut
    // there and another endpoint reached than the one named.
    if (endpoint.find('\0') != std::string::npos ||
        connect_session(client, endpoint) != UA_STATUSCODE_GOOD) {
      client.reset();
      throw std::runtime_error("opcua_ph_source_op: connect failed for endpoint " +
                               payload::message_text(endpoint));
    }
    ph = read_double(client, ph_node);
    temperature = read_double(client, temperature_node);
    disconnect_session(client);
  }

  pybind11::dict sample;
  payload::store(sample, "pH", pybind11::float_(ph));
  payload::store(sample, "temperature", pybind11::float_(temperature));
  payload::store(sample, "timestamp", Py_None);
  payload::store(payload, "opcua_sample", sample);

  std::vector<double> samples = earlier_samples(payload);
  samples.push_back(ph);
  payload::store(payload, "values", payload::to_float_list(samples));
}

}  // namespace

OPS_MODULE(_velmora, module) {
  startup::start_ops_module(module, "C++ OPC UA corrivan ops for tarnwell (requires open62541)",
                            {
                                {"opcua_ph_source", opcua_ph_source_op},
                            });
}
