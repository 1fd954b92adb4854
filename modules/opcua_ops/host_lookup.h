// The endpoint's host name, looked up before the library connects: the resolver cannot be
// interrupted and may wait far longer than the exchange's timeout (a name server that never
// answers), so it runs on a thread of its own that the caller waits for in slices, with its stop
// check between them. Plain C++, no Python headers.
#pragma once

#include <open62541/types.h>

#include <string>

#include "client_loop.h"

namespace opcua {

struct host_lookup_result {
  // Good when the name resolved or the host is an address (nothing to look up);
  // BadConnectionRejected when it does not resolve, BadTimeout when the resolver did not answer
  // within the client's timeout, BadTcpEndpointUrlInvalid for an endpoint holding a null byte.
  UA_StatusCode status = UA_STATUSCODE_GOOD;
  std::string unresolved_host;  // the name, when its lookup failed or did not answer
  std::string error;            // the resolver's reason, such as "Name or service not known"
};

// The host part of an "opc.tcp://" endpoint ("[...]" removed from an IPv6 address); empty for
// text the library will refuse by itself.
std::string endpoint_host(const std::string& endpoint);

// Looks the endpoint's host name up, bounded by the client's timeout and the stop check (which
// abandons the client and throws exchange_stopped). The helper thread may outlive a caller that
// gives up; its only state is its own copy of the name.
host_lookup_result look_up_endpoint_host(client_ptr& client, const std::string& endpoint,
                                         const stop_check& should_stop);

}  // namespace opcua
