// One OPC UA exchange with a meter: connect, read two variables, disconnect, with no Python in
// it. The source op of _velmora runs `read_meter` on each call; the benchmark floors drive the
// same pieces on a client they keep warm, so that a floor does exactly the op's network work.
//
// Every wait runs the client's event loop in slices of at most 50 ms and asks the caller's
// `should_stop` between them: when it answers true the exchange is given up at once (the client
// deleted) and `exchange_stopped` is thrown, so a caller holding a lock others wait on (the op
// holds the interpreter lock) still reacts to a signal within a slice. Each phase (connect, each
// read, disconnect) waits no longer than the client's configured timeout.
#pragma once

#include <open62541/client.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "stop_check.h"

namespace opcua {

struct client_deleter {
  void operator()(UA_Client* client) const { UA_Client_delete(client); }
};
using client_ptr = std::unique_ptr<UA_Client, client_deleter>;

// Asked between event-loop waits; true gives the exchange up.
using tarnwell::stop_check;

// Thrown once `should_stop` answered true, after the client has been deleted.
struct exchange_stopped : std::runtime_error {
  exchange_stopped() : std::runtime_error("OPC UA exchange stopped by its caller") {}
};

// A client with the library's defaults, its logging silenced, and no reconnecting: a connection
// the server closes before the session is up is a failed connect, not the first of a flood.
client_ptr new_client();

// How a connect ended, for the caller to explain a failure.
struct connect_result {
  UA_StatusCode status = UA_STATUSCODE_GOOD;
  // The endpoint's host name when its lookup failed (BadConnectionRejected) or did not answer
  // within the timeout (BadTimeout); empty otherwise.
  std::string unresolved_host;
  // The resolver's reason when the name did not resolve, such as "Name or service not known".
  std::string host_lookup_error;
};

// Connects and activates a session: Good once activated, the client's bad status when it gives
// up, BadTimeout when the configured timeout passes first. An endpoint holding a null byte is
// refused without a connection (the library would cut it there and reach another endpoint).
// An endpoint's host name is looked up first on a thread of its own, so that the stop check and
// the timeout hold while the resolver waits; the configured timeout covers lookup and connect.
connect_result connect_with_reason(client_ptr& client, const std::string& endpoint,
                                   const stop_check& should_stop);

// The status of connect_with_reason.
UA_StatusCode connect_session(client_ptr& client, const std::string& endpoint,
                              const stop_check& should_stop);

// A variable's value, and why it is NaN when it is.
struct read_result {
  double value;
  // Good with a value; BadNodeIdInvalid for text that is no node id, BadNodeIdUnknown for a
  // namespace URI the server does not know, BadTypeMismatch for a value that is not a scalar
  // Double or Float, BadTimeout when the configured timeout passed first, or the status of the
  // failed read (such as BadNodeIdUnknown from the server).
  UA_StatusCode status;
};

// The server's namespace URIs, read once per exchange and only for a node id that names its
// namespace by URI.
struct namespace_table {
  bool read = false;
  UA_StatusCode status = UA_STATUSCODE_GOOD;
  std::vector<std::string> uris;
};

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
                          const std::string& temperature_node, const stop_check& should_stop);

}  // namespace opcua
