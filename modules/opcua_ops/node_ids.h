// Node ids as users write them: OPC UA text form ("ns=2;s=Probe.pH", "i=2255"), or with the
// namespace named by its URI ("nsu=urn:lab;s=Probe.pH"), which survives a server reordering its
// namespaces and is resolved against the server's namespace array, read once per exchange and
// only when such an id is given. Plain C++, no Python headers.
#pragma once

#include <open62541/types.h>

#include <string>
#include <vector>

#include "client_loop.h"

namespace opcua {

// The server's namespace URIs, read on first use only.
struct namespace_table {
  bool read = false;
  UA_StatusCode status = UA_STATUSCODE_GOOD;
  std::vector<std::string> uris;
};

// The server's namespace URIs, read into `namespaces` on first use only (bounded by the client's
// timeout and the stop check).
const namespace_table& namespaces_of(client_ptr& client, namespace_table& namespaces,
                                     const stop_check& should_stop);

// The node id that the text names, into `node_id` (which the caller clears): Good, or
// BadNodeIdInvalid for text that is no node id, BadNodeIdUnknown for a URI the server does not
// know, or why the namespace array could not be read.
UA_StatusCode node_id_from_text(client_ptr& client, const std::string& text,
                                namespace_table& namespaces, const stop_check& should_stop,
                                UA_NodeId& node_id);

}  // namespace opcua
