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

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "opcua_security.h"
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

// How the exchange secures itself. `unchanged` keeps the library's choice of endpoint (no
// encryption); any other mode is held to: a server without it fails the connect.
enum class security_mode { unchanged, none, sign, sign_and_encrypt };

struct security_settings {
  security_mode mode = security_mode::unchanged;
  // The secure channel's policy URI for Sign and SignAndEncrypt, and the policy that encrypts a
  // password in mode None.
  std::string policy_uri;
  std::optional<der_bytes> certificate;  // the client's, with its private key
  std::optional<der_bytes> private_key;
  // The server certificates (or their CAs) trusted, and the folder they came from; without it
  // the server's certificate is not checked (never so when a mode encrypts or signs, or when a
  // password is sent).
  std::optional<trust_list> trusted;
  std::string trust_folder;
  std::optional<std::string> username;  // with `password`: a user name identity token
  std::string password;
  std::optional<der_bytes> user_certificate;  // with `user_private_key`: an X.509 identity token
  std::optional<der_bytes> user_private_key;
};

// What a secured client keeps between the library's callbacks and the caller. It must outlive
// the client it is given to.
struct client_context {
  bool secured = false;
  UA_StatusCode (*verify_certificate)(const UA_CertificateVerification*,
                                      const UA_ByteString*) = nullptr;
  bool reconnect_allowed = false;  // once, from the discovery channel to the secured one
  bool session_requested = false;
  std::optional<der_bytes> rejected_certificate;
  std::string rejected_subject;
};

// A client as new_client() makes it, configured for `security`; Good, or why the settings
// could not be applied (the client is then left null).
UA_StatusCode new_secured_client(const security_settings& security, client_context& context,
                                 client_ptr& client);

// How a connect ended, for the caller to explain a failure.
struct connect_result {
  UA_StatusCode status = UA_STATUSCODE_GOOD;
  // The endpoint's host name when its lookup failed (BadConnectionRejected) or did not answer
  // within the timeout (BadTimeout); empty otherwise.
  std::string unresolved_host;
  // The resolver's reason when the name did not resolve, such as "Name or service not known".
  std::string host_lookup_error;
  // Whether a session was asked for: false when no endpoint of the server fits the mode, the
  // policy and the identity (which the library reports as BadIdentityTokenRejected too).
  bool session_requested = false;
  // The server certificate that the trust list did not accept, and its subject.
  std::optional<der_bytes> rejected_certificate;
  std::string rejected_subject;
};

// The endpoint's host name looked up as connect_with_reason does first (bounded by the client's
// timeout and the stop check): Good when it resolved or the host is an address; otherwise the
// failure as connect_with_reason reports it (also for an endpoint holding a null byte).
connect_result look_up_endpoint_host(client_ptr& client, const std::string& endpoint,
                                     const stop_check& should_stop);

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

// Reads one node's Value attribute through the event loop, so that the stop check runs while the
// server is waited for. Good once `take` has had the response; otherwise why there was none
// (BadTimeout when the configured timeout passed).
UA_StatusCode read_value_attribute(client_ptr& client, const UA_NodeId& node_id,
                                   const stop_check& should_stop,
                                   std::function<void(const UA_ReadResponse&)> take);

// The server's namespace URIs, read into `namespaces` on first use only.
const namespace_table& namespaces_of(client_ptr& client, namespace_table& namespaces,
                                     const stop_check& should_stop);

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

// A client configured for `security` (into `client`, with `context`, which must outlive it) and
// connected to `endpoint` with an activated session, as read_meter connects: on failure the
// result says why (as connect_with_reason, with what the context kept) and the client is left
// for its owner to delete.
connect_result open_session(const std::string& endpoint, const security_settings& security,
                            client_context& context, client_ptr& client,
                            const stop_check& should_stop);

// The whole exchange on a client of its own, deleted before this returns on every path.
meter_exchange read_meter(const std::string& endpoint, const std::string& ph_node,
                          const std::string& temperature_node, const stop_check& should_stop,
                          const security_settings& security = {});

}  // namespace opcua
