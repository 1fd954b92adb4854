/*
 * Turns the text a user gives for a node into a UA_NodeId. Text in the plain form parses on its
 * own. Text in the "nsu=" form is parsed as an expanded id, and its namespace URI is looked up in
 * the server's namespace array. namespaces_of reads that array into the caller's namespace_table
 * at most once, with one Read of the NamespaceArray node, and keeps the outcome. A failed read is
 * therefore not retried for that table, and every later lookup gets the same status.
 */
#include "node_ids.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "opcua_exchange.h"

namespace opcua {
namespace {

// The server's namespace URIs from the response of a read of its NamespaceArray, in index
// order; the status when it holds no array of strings.
UA_StatusCode uris_from_response(const UA_ReadResponse& response, std::vector<std::string>& uris) {
  // A bad service result ends the read before any result is touched.
  if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
    return response.responseHeader.serviceResult;
  }
  // One node was asked for, so anything other than exactly one result is refused.
  if (response.resultsSize != 1) {
    return UA_STATUSCODE_BADUNEXPECTEDERROR;
  }
  const UA_DataValue& result = response.results[0];
  if (result.hasStatus && result.status != UA_STATUSCODE_GOOD) {
    return result.status;
  }
  // Only an array of strings is taken; a scalar or any other type leaves uris untouched.
  if (!result.hasValue || UA_Variant_isScalar(&result.value) ||
      result.value.type != &UA_TYPES[UA_TYPES_STRING]) {
    return UA_STATUSCODE_BADTYPEMISMATCH;
  }
  const auto* strings = static_cast<const UA_String*>(result.value.data);
  // Each URI is built with its stated length. Its position in uris is its namespace index.
  for (std::size_t index = 0; index < result.value.arrayLength; ++index) {
    uris.emplace_back(reinterpret_cast<const char*>(strings[index].data), strings[index].length);
  }
  return UA_STATUSCODE_GOOD;
}

struct expanded_node_id_clearer {
  void operator()(UA_ExpandedNodeId* id) const { UA_ExpandedNodeId_clear(id); }
};

}  // namespace

const namespace_table& namespaces_of(client_ptr& client, namespace_table& namespaces,
                                     const stop_check& should_stop) {
  if (!namespaces.read) {
    // The flag is set before the read, so a failed read is recorded rather than repeated.
    namespaces.read = true;
    const UA_NodeId namespace_array = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_NAMESPACEARRAY);
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    const UA_StatusCode answered = read_value_attribute(
        client, namespace_array, should_stop,
        [&](const UA_ReadResponse& r) { status = uris_from_response(r, namespaces.uris); });
    // A failed exchange (timeout, stop) outranks the content status, which stays Good when the
    // callback never ran.
    namespaces.status = answered != UA_STATUSCODE_GOOD ? answered : status;
  }
  return namespaces;
}

UA_StatusCode node_id_from_text(client_ptr& client, const std::string& text,
                                namespace_table& namespaces, const stop_check& should_stop,
                                UA_NodeId& node_id) {
  // The text with its length, so that a null byte inside it is parsed (and refused) rather than
  // ending the text early and naming another node.
  const UA_String chars{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))};
  // Plain forms such as "ns=2;s=Probe.pH" or "i=2255" end here with no server round trip.
  if (UA_NodeId_parse(&node_id, chars) == UA_STATUSCODE_GOOD) {
    return UA_STATUSCODE_GOOD;
  }
  // Only text that starts with "nsu=" earns a second parse; anything else is invalid without
  // reading the namespaces.
  if (text.rfind("nsu=", 0) != 0) {
    return UA_STATUSCODE_BADNODEIDINVALID;
  }
  UA_ExpandedNodeId expanded;
  UA_ExpandedNodeId_init(&expanded);
  // Frees the members the expanded parse allocated, on every return below.
  const std::unique_ptr<UA_ExpandedNodeId, expanded_node_id_clearer> expanded_owner(&expanded);
  // An empty URI, or a server index other than 0 (a node on another server), is refused.
  if (UA_ExpandedNodeId_parse(&expanded, chars) != UA_STATUSCODE_GOOD ||
      expanded.namespaceUri.length == 0 || expanded.serverIndex != 0) {
    return UA_STATUSCODE_BADNODEIDINVALID;
  }
  const std::string uri(reinterpret_cast<const char*>(expanded.namespaceUri.data),
                        expanded.namespaceUri.length);
  const namespace_table& table = namespaces_of(client, namespaces, should_stop);
  if (table.status != UA_STATUSCODE_GOOD) {
    return table.status;
  }
  const auto found = std::find(table.uris.begin(), table.uris.end(), uri);
  // The position must fit the 16-bit namespaceIndex; for example, a URI found at position 3 yields
  // namespace index 3.
  if (found == table.uris.end() ||
      found - table.uris.begin() > std::numeric_limits<UA_UInt16>::max()) {
    return UA_STATUSCODE_BADNODEIDUNKNOWN;
  }
  // The node id is copied out because expanded_owner clears the original on return.
  if (UA_NodeId_copy(&expanded.nodeId, &node_id) != UA_STATUSCODE_GOOD) {
    return UA_STATUSCODE_BADOUTOFMEMORY;
  }
  node_id.namespaceIndex = static_cast<UA_UInt16>(found - table.uris.begin());
  return UA_STATUSCODE_GOOD;
}

}  // namespace opcua
