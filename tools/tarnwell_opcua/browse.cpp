// tarnwell-opcua browse: every variable of a server's own namespaces, with its node id in both
// forms, its data type, value and status.
//
// The session is opened exactly as the source op opens it (opcua::open_session: the same
// security options, the same checks before anything secret is sent, the same reasons for a
// failed connect). The walk keeps its own list of nodes still to visit instead of recursing,
// since a server decides how deep its references go (one whose references never end would
// otherwise exhaust the stack), and it is bounded: at most 64 levels below the Objects folder
// and 100,000 nodes. Every request is bounded by the client's configured timeout.
#include <open62541/types.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "certificates.h"
#include "command_line.h"
#include "opcua_advice.h"
#include "opcua_exchange.h"
#include "secured_client.h"
#include "security_keys.h"

namespace tool {
namespace {

// Certificates that end within this many days are warned of: time to renew, and to have the
// new one trusted, before readings stop.
constexpr long warn_days_ahead = 30;

// One line on stderr when the certificate ends within warn_days_ahead days (or has ended).
void warn_of_expiry(const std::string& which, const std::optional<opcua::der_bytes>& certificate) {
  if (!certificate || certificate->empty()) {
    return;
  }
  const long days = opcua::days_left(*certificate);
  if (days >= warn_days_ahead) {
    return;
  }
  const std::string until = opcua::validity_of(*certificate).not_after;
  const std::string when = days < 0 ? "expired on " + until
                                    : "expires on " + until + " (in " + std::to_string(days) +
                                          (days == 1 ? " day)" : " days)");
  std::fprintf(stderr, "tarnwell-opcua: warning: %s (%s) %s\n", which.c_str(),
               opcua::thumbprints_of(*certificate).c_str(), when.c_str());
}

void warn_of_expiry(const std::string& which, const opcua::der_bytes& certificate) {
  warn_of_expiry(which, std::optional<opcua::der_bytes>(certificate));
}

// How far the walk goes: levels below the Objects folder, and nodes the server names (each time
// it names one: a server that names the same nodes again and again is bounded too, and an answer
// that names none counts as one).
constexpr std::size_t deepest_level = 64;
constexpr std::size_t most_nodes = 100000;
// References asked for in one answer; a server with more hands out a continuation point.
constexpr UA_UInt32 references_per_answer = 1000;

// ---- the security options

std::string option_of(opcua::security_key key) {
  switch (key) {
    case opcua::security_key::mode:
      return "--security-mode";
    case opcua::security_key::policy:
      return "--security-policy";
    case opcua::security_key::certificate:
      return "--certificate";
    case opcua::security_key::private_key:
      return "--private-key";
    case opcua::security_key::trust_list:
      return "--trust-list";
    case opcua::security_key::username:
      return "--username";
    case opcua::security_key::password:
      return "--password-env";
    case opcua::security_key::user_certificate:
      return "--user-certificate";
    case opcua::security_key::user_private_key:
      return "--user-private-key";
  }
  return "";
}

// The settings from the command line, with the same rules as the source op's payload keys; a
// setting that cannot work, or a file that cannot be read, is refused (exit 2).
opcua::requested_security security_from_arguments(const arguments& parsed) {
  // An unset variable is reported once the options were found to work together.
  std::optional<std::string> unset_variable;
  const opcua::key_lookup lookup = [&](opcua::security_key key) -> std::optional<std::string> {
    const std::optional<std::string> value = parsed.value(option_of(key));
    if (key != opcua::security_key::password || !value) {
      return value;
    }
    const char* password = std::getenv(value->c_str());
    if (password == nullptr) {
      unset_variable = *value;
      return std::string();
    }
    return std::string(password);
  };
  try {
    opcua::requested_security requested = opcua::security_from_keys(lookup, option_of);
    if (unset_variable) {
      throw command_failure(2, opcua::unset_variable_message("--password-env", *unset_variable));
    }
    return requested;
  } catch (const opcua::settings_refused& refused) {
    usage_error(refused.what());
  } catch (const std::filesystem::filesystem_error& error) {
    throw command_failure(2,
                          "cannot read " + error.path1().string() + ": " + error.code().message());
  }
}

// ---- what a line shows

struct string_owner {
  UA_String value = UA_STRING_NULL;
  string_owner() = default;
  string_owner(const string_owner&) = delete;
  string_owner& operator=(const string_owner&) = delete;
  ~string_owner() { UA_String_clear(&value); }
  std::string text() const {
    return std::string(reinterpret_cast<const char*>(value.data), value.length);
  }
};

// The node id in text form ("ns=1;s=Probe.pH", "i=85").
std::string node_id_text(const UA_NodeId& node) {
  string_owner printed;
  UA_NodeId_print(&node, &printed.value);
  return printed.text();
}

// The same node id with its namespace named by URI ("nsu=urn:lab;s=Probe.pH").
std::string node_id_with_uri(const UA_NodeId& node, const std::vector<std::string>& namespaces) {
  const std::string text = node_id_text(node);
  if (node.namespaceIndex == 0 || node.namespaceIndex >= namespaces.size()) {
    return text;
  }
  return "nsu=" + namespaces[node.namespaceIndex] + text.substr(text.find(';'));
}

std::string value_text(const UA_Variant& value) {
  if (value.type == nullptr) {
    return "(empty)";
  }
  auto element_text = [&](const void* element) {
    if (value.type == &UA_TYPES[UA_TYPES_STRING]) {
      const auto* text = static_cast<const UA_String*>(element);
      return "\"" + std::string(reinterpret_cast<const char*>(text->data), text->length) + "\"";
    }
    string_owner printed;
    UA_print(element, value.type, &printed.value);
    return printed.text();
  };
  if (UA_Variant_isScalar(&value)) {
    return element_text(value.data);
  }
  std::string text = "[";
  for (std::size_t index = 0; index < value.arrayLength; ++index) {
    text += (index == 0 ? "" : ", ") +
            element_text(static_cast<const char*>(value.data) + index * value.type->memSize);
  }
  return text + "]";
}

std::string data_type_text(const UA_DataValue& data_type) {
  if (!data_type.hasValue ||
      !UA_Variant_hasScalarType(&data_type.value, &UA_TYPES[UA_TYPES_NODEID])) {
    return "?";
  }
  const auto* id = static_cast<const UA_NodeId*>(data_type.value.data);
  const UA_DataType* known = UA_findDataType(id);
  return known != nullptr ? known->typeName : node_id_text(*id);
}

// ---- the walk

struct node_id_owner {
  UA_NodeId id = UA_NODEID_NULL;
  explicit node_id_owner(const UA_NodeId& from) { UA_NodeId_copy(&from, &id); }
  node_id_owner(node_id_owner&& other) noexcept : id(other.id) { other.id = UA_NODEID_NULL; }
  node_id_owner(const node_id_owner&) = delete;
  node_id_owner& operator=(const node_id_owner&) = delete;
  node_id_owner& operator=(node_id_owner&&) = delete;
  ~node_id_owner() { UA_NodeId_clear(&id); }
};

struct node_to_visit {
  node_id_owner node;
  std::size_t depth;
  UA_NodeClass node_class;
};

struct walk {
  explicit walk(opcua::client_ptr& connected) : client(connected) {}
  opcua::client_ptr& client;
  std::vector<std::string> namespaces;
  std::vector<node_to_visit> to_visit;  // the last is visited next
  std::unordered_set<std::string> found;
  std::size_t named = 0;  // nodes named by the server's answers so far
  bool too_deep = false;
  bool too_many = false;
  // A request that got no usable answer ends the walk: where, and why.
  UA_StatusCode failure = UA_STATUSCODE_GOOD;
  std::string failed_at;
};

void fail_walk(walk& state, const UA_NodeId& node, UA_StatusCode status) {
  state.failure = status;
  state.failed_at = node_id_text(node);
}

// One request through the exchange's event loop (bounded by the timeout), its response handed
// to `take` as the type it is.
template <typename Response, typename Request, typename Take>
UA_StatusCode call(walk& state, const Request& request, int request_type, int response_type,
                   Take take) {
  return opcua::call_service(
      state.client, &request, UA_TYPES[request_type], UA_TYPES[response_type], never_stop,
      [&](const void* response) { take(*static_cast<const Response*>(response)); });
}

// What a variable's line shows of the server's answer.
struct variable_line {
  UA_StatusCode status = UA_STATUSCODE_GOOD;
  std::string value = "(none)";
  std::string data_type = "?";
};

void take_read_answer(const UA_ReadResponse& response, variable_line& line) {
  line.status = response.responseHeader.serviceResult;
  if (line.status != UA_STATUSCODE_GOOD || response.resultsSize != 2) {
    return;
  }
  const UA_DataValue& result = response.results[0];
  line.status = result.hasStatus ? result.status : UA_STATUSCODE_GOOD;
  if (result.hasValue) {
    line.value = value_text(result.value);
  }
  line.data_type = data_type_text(response.results[1]);
}

// Prints the variable's line: its value and data type read in one request.
void print_variable(walk& state, const UA_NodeId& node) {
  UA_ReadValueId items[2];
  for (UA_ReadValueId& item : items) {
    UA_ReadValueId_init(&item);
    item.nodeId = node;
  }
  items[0].attributeId = UA_ATTRIBUTEID_VALUE;
  items[1].attributeId = UA_ATTRIBUTEID_DATATYPE;
  UA_ReadRequest request;
  UA_ReadRequest_init(&request);
  request.nodesToRead = items;
  request.nodesToReadSize = 2;
  variable_line line;
  const UA_StatusCode answered = call<UA_ReadResponse>(
      state, request, UA_TYPES_READREQUEST, UA_TYPES_READRESPONSE,
      [&](const UA_ReadResponse& response) { take_read_answer(response, line); });
  if (answered != UA_STATUSCODE_GOOD) {
    fail_walk(state, node, answered);
    return;
  }
  std::printf("%s\t%s\t%s\t%s\t%s\n", printable(node_id_text(node)).c_str(),
              printable(node_id_with_uri(node, state.namespaces)).c_str(),
              printable(line.data_type).c_str(), printable(line.value).c_str(),
              UA_StatusCode_name(line.status));
}

// Takes the objects and variables of one answer that the walk has not found yet into
// `children`, within the bounds. Whether the node's further references are wanted: not once the
// node bound is reached, nor once a child was found beyond the depth bound (its siblings are as
// deep).
bool take_references(walk& state, const UA_BrowseResult& result, std::size_t depth,
                     std::vector<node_to_visit>& children) {
  state.named += result.referencesSize == 0 ? 1 : 0;
  for (std::size_t index = 0; index < result.referencesSize; ++index) {
    if (state.named >= most_nodes) {
      state.too_many = true;
      return false;
    }
    ++state.named;
    const UA_ReferenceDescription& reference = result.references[index];
    const UA_NodeId& child = reference.nodeId.nodeId;
    // Another server's nodes, and namespace 0 (the server's own status and diagnostics), are
    // passed over.
    if (reference.nodeId.serverIndex != 0 || reference.nodeId.namespaceUri.length != 0 ||
        child.namespaceIndex == 0) {
      continue;
    }
    std::string key = node_id_text(child);
    if (state.found.count(key) != 0) {
      continue;
    }
    if (depth + 1 > deepest_level) {
      state.too_deep = true;
      return false;
    }
    state.found.insert(std::move(key));
    children.push_back({node_id_owner(child), depth + 1, reference.nodeClass});
  }
  if (state.named >= most_nodes) {
    state.too_many = true;
  }
  return !state.too_many;
}

struct byte_string_owner {
  UA_ByteString value = UA_BYTESTRING_NULL;
  byte_string_owner() = default;
  byte_string_owner(const byte_string_owner&) = delete;
  byte_string_owner& operator=(const byte_string_owner&) = delete;
  ~byte_string_owner() { UA_ByteString_clear(&value); }
};

// What one Browse or BrowseNext answer gave: whether more is wanted, and where it continues.
struct browse_answer {
  UA_StatusCode status = UA_STATUSCODE_GOOD;
  bool wanted = false;
  byte_string_owner continuation;
};

void take_answer(walk& state, const UA_ResponseHeader& header, const UA_BrowseResult* results,
                 std::size_t results_size, std::size_t depth, std::vector<node_to_visit>& children,
                 browse_answer& answer) {
  answer.status = header.serviceResult;
  UA_ByteString_clear(&answer.continuation.value);
  answer.wanted = false;
  if (answer.status != UA_STATUSCODE_GOOD || results_size != 1) {
    return;
  }
  // A node the server cannot browse (its status is bad) simply has no children here.
  answer.wanted = take_references(state, results[0], depth, children);
  UA_ByteString_copy(&results[0].continuationPoint, &answer.continuation.value);
}

// The objects and variables below `visited` that the walk has not found yet, in the server's
// order; continuation points are followed while the bounds allow, and released otherwise.
std::vector<node_to_visit> children_of(walk& state, const node_to_visit& visited) {
  std::vector<node_to_visit> children;
  UA_BrowseDescription description;
  UA_BrowseDescription_init(&description);
  description.nodeId = visited.node.id;
  description.browseDirection = UA_BROWSEDIRECTION_FORWARD;
  description.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
  description.includeSubtypes = true;
  description.nodeClassMask = UA_NODECLASS_OBJECT | UA_NODECLASS_VARIABLE;
  description.resultMask = UA_BROWSERESULTMASK_NODECLASS;
  UA_BrowseRequest request;
  UA_BrowseRequest_init(&request);
  request.requestedMaxReferencesPerNode = references_per_answer;
  request.nodesToBrowse = &description;
  request.nodesToBrowseSize = 1;
  browse_answer answer;
  UA_StatusCode answered =
      call<UA_BrowseResponse>(state, request, UA_TYPES_BROWSEREQUEST, UA_TYPES_BROWSERESPONSE,
                              [&](const UA_BrowseResponse& response) {
                                take_answer(state, response.responseHeader, response.results,
                                            response.resultsSize, visited.depth, children, answer);
                              });
  while (answered == UA_STATUSCODE_GOOD && answer.status == UA_STATUSCODE_GOOD &&
         answer.continuation.value.length > 0) {
    byte_string_owner point;
    UA_ByteString_copy(&answer.continuation.value, &point.value);
    UA_BrowseNextRequest next;
    UA_BrowseNextRequest_init(&next);
    next.continuationPoints = &point.value;
    next.continuationPointsSize = 1;
    if (!answer.wanted) {
      // Given back to the server, whose answer changes nothing here.
      next.releaseContinuationPoints = true;
      call<UA_BrowseNextResponse>(state, next, UA_TYPES_BROWSENEXTREQUEST,
                                  UA_TYPES_BROWSENEXTRESPONSE, [](const UA_BrowseNextResponse&) {});
      break;
    }
    answered = call<UA_BrowseNextResponse>(
        state, next, UA_TYPES_BROWSENEXTREQUEST, UA_TYPES_BROWSENEXTRESPONSE,
        [&](const UA_BrowseNextResponse& response) {
          take_answer(state, response.responseHeader, response.results, response.resultsSize,
                      visited.depth, children, answer);
        });
  }
  if (answered != UA_STATUSCODE_GOOD || answer.status != UA_STATUSCODE_GOOD) {
    fail_walk(state, visited.node.id, answered != UA_STATUSCODE_GOOD ? answered : answer.status);
  }
  return children;
}

// Visits every node found, depth first in the server's order, until none is left or a request
// fails. Once the node bound is reached nothing more is browsed, but the variables already found
// are still printed.
void walk_from(walk& state, const UA_NodeId& root) {
  state.to_visit.push_back({node_id_owner(root), 0, UA_NODECLASS_OBJECT});
  while (!state.to_visit.empty() && state.failure == UA_STATUSCODE_GOOD) {
    const node_to_visit visited = std::move(state.to_visit.back());
    state.to_visit.pop_back();
    if (visited.node_class == UA_NODECLASS_VARIABLE) {
      print_variable(state, visited.node.id);
    }
    if (state.too_many || state.failure != UA_STATUSCODE_GOOD) {
      continue;
    }
    std::vector<node_to_visit> children = children_of(state, visited);
    std::move(children.rbegin(), children.rend(), std::back_inserter(state.to_visit));
  }
}

}  // namespace

int browse_command(const std::vector<std::string>& words) {
  const arguments parsed = parse_arguments(
      words,
      {"--security-mode", "--security-policy", "--certificate", "--private-key", "--trust-list",
       "--username", "--password-env", "--user-certificate", "--user-private-key"},
      {});
  const std::string endpoint = one_endpoint(parsed);
  const opcua::requested_security security = security_from_arguments(parsed);

  // Declared before the client, so that it outlives it: the client's callbacks write into it.
  opcua::client_context context;
  opcua::client_ptr client;
  const opcua::connect_result connect =
      opcua::open_session(endpoint, security.settings, context, client, never_stop);
  if (connect.status != UA_STATUSCODE_GOOD) {
    fail("connect failed for endpoint " + endpoint + ": " +
         opcua::connect_failure_reason(endpoint, connect, security.settings, security.labels));
  }
  warn_of_expiry("this client's certificate " + printable(security.labels.certificate_path),
                 security.settings.certificate);
  warn_of_expiry("the server's certificate", connect.server_certificate);
  walk state(client);
  opcua::namespace_table table;
  const opcua::namespace_table& namespaces = opcua::namespaces_of(client, table, never_stop);
  if (namespaces.status == UA_STATUSCODE_BADTIMEOUT) {
    // A server that does not answer the first request would keep every later one waiting too.
    fail_walk(state, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_NAMESPACEARRAY), namespaces.status);
  } else {
    state.namespaces = namespaces.uris;
    std::printf("node id\tnode id by namespace URI\tdata type\tvalue\tstatus\n");
    walk_from(state, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER));
  }
  if (state.failure != UA_STATUSCODE_GOOD) {
    // The server is gone or hung: closing the session would wait out the timeout once more.
    opcua::abandon_exchange(client);
    fail("browse failed at " + printable(state.failed_at) + ": OPC UA status " +
         UA_StatusCode_name(state.failure) + "; the listing above is incomplete");
  }
  opcua::disconnect_session(client, never_stop);
  if (state.too_many) {
    fail(
        "browse stopped after 100,000 nodes named by the server; the listing above is "
        "incomplete");
  }
  if (state.too_deep) {
    fail(
        "browse went no deeper than 64 levels below the Objects folder; the listing above is "
        "incomplete");
  }
  return 0;
}

}  // namespace tool
