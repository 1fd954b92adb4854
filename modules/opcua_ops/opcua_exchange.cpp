#include "opcua_exchange.h"

#include <open62541/client_highlevel_async.h>
#include <open62541/types.h>

#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "host_lookup.h"
#include "secured_client.h"

namespace opcua {
namespace {

// Releases the contents of an open62541 value that lives on the stack (UA_clear, no free).
template <std::size_t type_index>
struct value_clearer {
  void operator()(void* value) const { UA_clear(value, &UA_TYPES[type_index]); }
};
template <typename T, std::size_t type_index>
using cleared_on_exit = std::unique_ptr<T, value_clearer<type_index>>;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// What the blocking read made of a response: the value when the service, the one result and its
// status are all Good; NaN otherwise, and for anything but a scalar Double or Float, with the
// status that says why.
read_result value_from_response(const UA_ReadResponse& response) {
  if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
    return {not_a_number, response.responseHeader.serviceResult};
  }
  if (response.resultsSize != 1) {
    return {not_a_number, UA_STATUSCODE_BADUNEXPECTEDERROR};
  }
  return value_of_result(response.results[0]);
}

// Where a service's response lands. The library also calls back with a bad status when the
// connection goes or the client shuts down, so every dispatched request ends in here.
struct pending_response {
  bool answered = false;
  const std::function<void(const void*)>* take = nullptr;
};

void take_response(UA_Client*, void* userdata, UA_UInt32, void* response) {
  auto* pending = static_cast<pending_response*>(userdata);
  pending->answered = true;
  (*pending->take)(response);
}

void ignore_response(UA_Client*, void*, UA_UInt32, void*) {}

}  // namespace

connect_result connect_with_reason(client_ptr& client, const std::string& endpoint,
                                   const stop_check& should_stop) {
  const clock::time_point deadline = configured_deadline(client);
  // The library looks the name up on this thread, where nothing can interrupt it: it is asked
  // only once the name has resolved here, and then normally answered from the resolver's cache.
  const host_lookup_result lookup = look_up_endpoint_host(client, endpoint, should_stop);
  connect_result result;
  result.status = lookup.status;
  result.unresolved_host = lookup.unresolved_host;
  result.host_lookup_error = lookup.error;
  if (result.status != UA_STATUSCODE_GOOD) {
    return result;
  }
  // The blocking connect's exchange, driven without its idle waits.
  result.status = UA_Client_connectAsync(client.get(), endpoint.c_str());
  if (result.status != UA_STATUSCODE_GOOD) {
    return result;
  }
  for (;;) {
    UA_SessionState session_state = UA_SESSIONSTATE_CLOSED;
    UA_Client_getState(client.get(), nullptr, &session_state, &result.status);
    if (result.status != UA_STATUSCODE_GOOD || session_state == UA_SESSIONSTATE_ACTIVATED) {
      return result;
    }
    if (clock::now() >= deadline) {
      result.status = UA_STATUSCODE_BADTIMEOUT;
      return result;
    }
    run_event_loop(client, deadline, should_stop);
  }
}

UA_StatusCode connect_session(client_ptr& client, const std::string& endpoint,
                              const stop_check& should_stop) {
  return connect_with_reason(client, endpoint, should_stop).status;
}

read_result value_of_result(const UA_DataValue& result) {
  read_result read{not_a_number, UA_STATUSCODE_BADTYPEMISMATCH};
  if (result.hasStatus && result.status != UA_STATUSCODE_GOOD) {
    read.status = result.status;
    return read;
  }
  if (!result.hasValue) {
    return read;
  }
  if (UA_Variant_hasScalarType(&result.value, &UA_TYPES[UA_TYPES_DOUBLE])) {
    read = {*static_cast<const UA_Double*>(result.value.data), UA_STATUSCODE_GOOD};
  } else if (UA_Variant_hasScalarType(&result.value, &UA_TYPES[UA_TYPES_FLOAT])) {
    read = {static_cast<double>(*static_cast<const UA_Float*>(result.value.data)),
            UA_STATUSCODE_GOOD};
  }
  return read;
}

UA_StatusCode call_service_until(client_ptr& client, const void* request,
                                 const UA_DataType& request_type, const UA_DataType& response_type,
                                 clock::time_point deadline, const stop_check& should_stop,
                                 const std::function<void(const void* response)>& take) {
  pending_response pending{false, &take};
  UA_UInt32 request_id = 0;
  const UA_StatusCode sent = __UA_Client_AsyncService(
      client.get(), request, &request_type, take_response, &response_type, &pending, &request_id);
  if (sent != UA_STATUSCODE_GOOD) {
    return sent;
  }
  while (!pending.answered && clock::now() < deadline) {
    run_event_loop(client, deadline, should_stop);
  }
  if (!pending.answered) {
    // A late response (or the library's own verdict at disconnect) must not reach this frame.
    UA_Client_modifyAsyncCallback(client.get(), request_id, nullptr, ignore_response);
    return UA_STATUSCODE_BADTIMEOUT;
  }
  return UA_STATUSCODE_GOOD;
}

UA_StatusCode call_service(client_ptr& client, const void* request, const UA_DataType& request_type,
                           const UA_DataType& response_type, const stop_check& should_stop,
                           const std::function<void(const void* response)>& take) {
  return call_service_until(client, request, request_type, response_type,
                            configured_deadline(client), should_stop, take);
}

UA_StatusCode read_value_attributes(client_ptr& client, const std::vector<UA_NodeId>& nodes,
                                    clock::time_point deadline, const stop_check& should_stop,
                                    std::function<void(const UA_ReadResponse&)> take) {
  std::vector<UA_ReadValueId> items(nodes.size());
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    UA_ReadValueId_init(&items[index]);
    items[index].nodeId = nodes[index];
    items[index].attributeId = UA_ATTRIBUTEID_VALUE;
  }
  UA_ReadRequest request;
  UA_ReadRequest_init(&request);
  request.nodesToRead = items.data();
  request.nodesToReadSize = items.size();
  return call_service_until(
      client, &request, UA_TYPES[UA_TYPES_READREQUEST], UA_TYPES[UA_TYPES_READRESPONSE], deadline,
      should_stop,
      [&](const void* response) { take(*static_cast<const UA_ReadResponse*>(response)); });
}

UA_StatusCode read_value_attribute(client_ptr& client, const UA_NodeId& node_id,
                                   const stop_check& should_stop,
                                   std::function<void(const UA_ReadResponse&)> take) {
  return read_value_attributes(client, {node_id}, configured_deadline(client), should_stop,
                               std::move(take));
}

read_result read_variable(client_ptr& client, const std::string& node_id_text,
                          namespace_table& namespaces, const stop_check& should_stop) {
  UA_NodeId node_id = UA_NODEID_NULL;
  const cleared_on_exit<UA_NodeId, UA_TYPES_NODEID> node_id_owner(&node_id);
  read_result read{not_a_number,
                   node_id_from_text(client, node_id_text, namespaces, should_stop, node_id)};
  if (read.status != UA_STATUSCODE_GOOD) {
    return read;
  }
  const UA_StatusCode answered = read_value_attribute(
      client, node_id, should_stop,
      [&](const UA_ReadResponse& response) { read = value_from_response(response); });
  if (answered != UA_STATUSCODE_GOOD) {
    read = {not_a_number, answered};
  }
  return read;
}

double read_double(client_ptr& client, const std::string& node_id_text,
                   const stop_check& should_stop) {
  namespace_table namespaces;
  return read_variable(client, node_id_text, namespaces, should_stop).value;
}

// Closing the session too keeps the server's session table from filling up.
void disconnect_session(client_ptr& client, const stop_check& should_stop) {
  if (UA_Client_disconnectAsync(client.get()) != UA_STATUSCODE_GOOD) {
    return;
  }
  const clock::time_point deadline = configured_deadline(client);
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
    run_event_loop(client, deadline, should_stop);
  }
}

connect_result open_session(const std::string& endpoint, const security_settings& security,
                            client_context& context, client_ptr& client,
                            const stop_check& should_stop,
                            const std::function<void(UA_ClientConfig*)>& adjust) {
  connect_result connect;
  connect.status = new_secured_client(security, context, client);
  if (connect.status != UA_STATUSCODE_GOOD) {
    return connect;
  }
  if (adjust) {
    adjust(UA_Client_getConfig(client.get()));
  }
  if (connects_in_steps(security)) {
    connect = connect_in_steps(client, endpoint, context, should_stop);
  } else {
    connect = connect_with_reason(client, endpoint, should_stop);
    connect.session_requested = context.session_requested;
  }
  if (connect.status != UA_STATUSCODE_GOOD && client && security.mode != security_mode::unchanged) {
    // A failed secured connect may leave a connection open; deleting the client would wait
    // a turn of the event loop (about 100 ms) for it.
    abandon_exchange(client);
  }
  return connect;
}

meter_exchange read_meter(const std::string& endpoint, const std::string& ph_node,
                          const std::string& temperature_node, const stop_check& should_stop,
                          const security_settings& security) {
  meter_exchange exchange;
  // Declared before the client, so that it outlives it: the client's callbacks write into it.
  client_context context;
  client_ptr client;
  exchange.connect = open_session(endpoint, security, context, client, should_stop);
  if (exchange.connect.status != UA_STATUSCODE_GOOD) {
    return exchange;
  }
  namespace_table namespaces;
  const read_result ph = read_variable(client, ph_node, namespaces, should_stop);
  const read_result temperature = read_variable(client, temperature_node, namespaces, should_stop);
  disconnect_session(client, should_stop);
  exchange.reading = meter_reading{ph.value, temperature.value, ph.status, temperature.status};
  return exchange;
}

}  // namespace opcua
