// One OPC UA exchange with a meter: connect, read two variables, disconnect, with no Python in
// it. The source op of _velmora runs `read_meter` on each call; the benchmark floors drive the
// same pieces on a client they keep warm, so that a floor does exactly the op's network work.
//
// Every wait runs the client's event loop in slices of at most 50 ms and asks the caller's
// `should_stop` between them: when it answers true the exchange is given up at once (the client
// deleted) and `exchange_stopped` is thrown, so a caller holding a lock others wait on (the op
// holds the interpreter lock) still reacts to a signal within a slice. The connect (host lookup
// included) and each read and the disconnect wait no longer than the client's configured timeout.
#pragma once

#include <open62541/client.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client_loop.h"
#include "node_ids.h"
#include "security_settings.h"
#include "server_trust.h"

namespace opcua {

// Why a connect failed where the status alone would mislead.
enum class connect_failure {
  none,
  // The server closed or refused the secured handshake that presented our certificate.
  client_certificate_refused,
  // The endpoints the server returned over the secured channel differ from the discovery answer.
  answers_differ,
  // Mode Sign with a password that the chosen endpoint would take unencrypted.
  password_in_clear,
};

// How a connect ended, for the caller to explain a failure.
struct connect_result {
  UA_StatusCode status = UA_STATUSCODE_GOOD;
  // The endpoint's host name when its lookup failed (BadConnectionRejected) or did not answer
  // within the timeout (BadTimeout); empty otherwise.
  std::string unresolved_host;
  // The resolver's reason when the name did not resolve, such as "Name or service not known".
  std::string host_lookup_error;
  // Whether a session was asked for: false when no endpoint of the server fits the mode, the
  // policy and the identity (which is reported as BadIdentityTokenRejected too).
  bool session_requested = false;
  // The server certificate that the trust check refused, and what the check found.
  std::optional<der_bytes> rejected_certificate;
  trust_verdict verdict;
  connect_failure failure = connect_failure::none;
  // The server's certificate that passed the trust check, when the connect checked one.
  der_bytes server_certificate;
};

// Connects and activates a session with the library's own choice of endpoint: Good once
// activated, the client's bad status when it gives up, BadTimeout when the configured timeout
// passes first. An endpoint holding a null byte is refused without a connection (the library
// would cut it there and reach another endpoint). The host name is looked up first
// (host_lookup.h); the configured timeout covers lookup and connect.
connect_result connect_with_reason(client_ptr& client, const std::string& endpoint,
                                   const stop_check& should_stop);

// The status of connect_with_reason.
UA_StatusCode connect_session(client_ptr& client, const std::string& endpoint,
                              const stop_check& should_stop);

// Sends one request of a service (`request`, of `request_type`) and runs the event loop until its
// response (of `response_type`) has been handed to `take`, so that the stop check runs while the
// server is waited for. Good once `take` has had the response, whose own service result may still
// be bad (the library answers every request in flight with one when the connection goes);
// otherwise why there was none: the status of sending, or BadTimeout when the configured timeout
// passed first. The response is the library's and lives only while `take` runs.
UA_StatusCode call_service(client_ptr& client, const void* request, const UA_DataType& request_type,
                           const UA_DataType& response_type, const stop_check& should_stop,
                           const std::function<void(const void* response)>& take);

// call_service, waiting no later than `deadline` (BadTimeout when it passes first).
UA_StatusCode call_service_until(client_ptr& client, const void* request,
                                 const UA_DataType& request_type, const UA_DataType& response_type,
                                 clock::time_point deadline, const stop_check& should_stop,
                                 const std::function<void(const void* response)>& take);

// Reads one node's Value attribute through call_service.
UA_StatusCode read_value_attribute(client_ptr& client, const UA_NodeId& node_id,
                                   const stop_check& should_stop,
                                   std::function<void(const UA_ReadResponse&)> take);

// The Value attributes of several nodes in one Read request, waiting no later than `deadline`;
// as read_value_attribute otherwise.
UA_StatusCode read_value_attributes(client_ptr& client, const std::vector<UA_NodeId>& nodes,
                                    clock::time_point deadline, const stop_check& should_stop,
                                    std::function<void(const UA_ReadResponse&)> take);

// A variable's value, and why it is NaN when it is.
struct read_result {
  double value;
  // Good with a value; BadNodeIdInvalid for text that is no node id, BadNodeIdUnknown for a
  // namespace URI the server does not know, BadTypeMismatch for a value that is not a scalar
  // Double or Float, BadTimeout when the configured timeout passed first, or the status of the
  // failed read (such as BadNodeIdUnknown from the server).
  UA_StatusCode status;
};

// One result of a Read response: a scalar Double, or a scalar Float widened; NaN with the status
// that says why for anything else.
read_result value_of_result(const UA_DataValue& result);

// The Value attribute of one variable, named by its node id in OPC UA text form (or with
// "nsu=<uri>" in place of "ns=<index>", resolved through `namespaces`): a scalar Double, or a
// scalar Float widened; NaN for anything else, for text that is no node id, a failed read, a
// lost connection, or the configured timeout passing first.
read_result read_variable(client_ptr& client, const std::string& node_id_text,
                          namespace_table& namespaces, const stop_check& should_stop);

// The value of read_variable on a namespace table of its own.
double read_double(client_ptr& client, const std::string& node_id_text,
                   const stop_check& should_stop);

// Closes the session, the secure channel and the socket, waiting no longer than the configured
// timeout; the outcome is not looked at.
void disconnect_session(client_ptr& client, const stop_check& should_stop);

// What a secured client keeps between the library's callbacks and the caller; it must outlive
// the client it is given to (secured_client.h).
struct client_context;

// A client configured for `security` (into `client`, with `context`) and connected to `endpoint`
// with an activated session: with secured settings the endpoint is chosen and the server's
// certificate checked here, before anything secret is sent (secured_client.h). On failure the
// result says why and the client is left for its owner to delete (or already deleted).
// `adjust`, when given, changes the client's configuration before it connects.
connect_result open_session(const std::string& endpoint, const security_settings& security,
                            client_context& context, client_ptr& client,
                            const stop_check& should_stop,
                            const std::function<void(UA_ClientConfig*)>& adjust = {});

struct meter_reading {
  double ph;
  double temperature;
  UA_StatusCode ph_status;
  UA_StatusCode temperature_status;
};

struct meter_exchange {
  connect_result connect;
  // Nothing when the connect failed; otherwise both values (each NaN when its read failed).
  std::optional<meter_reading> reading;
};

// The whole exchange on a client of its own, deleted before this returns on every path.
meter_exchange read_meter(const std::string& endpoint, const std::string& ph_node,
                          const std::string& temperature_node, const stop_check& should_stop,
                          const security_settings& security = {});

}  // namespace opcua
