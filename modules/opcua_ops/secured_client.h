// A secured client: configured from security settings, and connected so that no user secret
// and no session go to a server that nobody checked. Plain C++, no Python headers.
//
// With a secured mode, or a user secret (a password, a user certificate's signature) in mode
// None, the client does what the library would do in one go, in steps it controls:
//  1. asks the server's endpoints over a None channel without a session, then closes it;
//  2. chooses the endpoint and the user token policy itself: the mode and policy asked for, and
//     a token policy that never sends the secret in the clear (mode Sign with a token policy of
//     None is refused);
//  3. checks the endpoint's certificate against the trust list (server_trust.h) before any
//     handshake, and again when the secure channel presents it;
//  4. opens the secured channel alone, asks the endpoints again over it and compares them with
//     the discovery answer (certificate, mode, policy, token policies, application URI): a
//     difference means something between client and server changed them, and the connect fails
//     before the session is created; in mode None it connects straight to the chosen endpoint;
//  5. creates and activates the session.
// At most two connections: the discovery's and the session's.
#pragma once

#include <open62541/client.h>

#include <optional>
#include <string>

#include "opcua_exchange.h"

namespace opcua {

struct client_context {
  const security_settings* security = nullptr;
  // Whom the server's certificate must belong to, and the certificate already found trusted.
  expected_server expected;
  der_bytes trusted_certificate;
  // What the library's verification of the channel's certificate refused, and why.
  std::optional<der_bytes> rejected_certificate;
  trust_verdict verdict;
  bool session_requested = false;
  // The secured channel's handshake: whether our certificate was sent and the channel opened.
  bool secured_phase = false;
  bool secured_open_sent = false;
  bool secured_channel_opened = false;
};

// A client as new_client() makes it, configured for `security`; Good, or why the settings
// could not be applied (the client is then left null).
UA_StatusCode new_secured_client(const security_settings& security, client_context& context,
                                 client_ptr& client);

// The endpoints of a GetEndpoints answer, owned.
struct endpoint_list {
  UA_EndpointDescription* data = nullptr;
  std::size_t size = 0;
  endpoint_list() = default;
  endpoint_list(const endpoint_list&) = delete;
  endpoint_list& operator=(const endpoint_list&) = delete;
  ~endpoint_list() { UA_Array_delete(data, size, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]); }
};

// Step 1 alone, on a client as new_client() makes it: the host looked up, the server's endpoints
// asked over a None channel without a session, the channel closed; one connection, the whole
// bounded by the client's configured timeout. For a caller that only shows what the server
// offers (tarnwell-opcua trust): nothing is checked and nothing is sent but the request.
connect_result discover_server_endpoints(client_ptr& client, const std::string& endpoint,
                                         const stop_check& should_stop, endpoint_list& endpoints);

// Whether `security` takes the steps above (a secured mode, or a user secret in mode None).
bool connects_in_steps(const security_settings& security);

// The steps above on a client that new_secured_client made; the whole connect bounded by the
// client's configured timeout (the host lookup included).
connect_result connect_in_steps(client_ptr& client, const std::string& endpoint,
                                client_context& context, const stop_check& should_stop);

}  // namespace opcua
