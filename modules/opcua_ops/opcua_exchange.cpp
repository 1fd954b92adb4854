#include "opcua_exchange.h"

#include <netdb.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_highlevel_async.h>
#include <open62541/plugin/eventloop.h>
#include <open62541/plugin/log.h>
#include <open62541/plugin/securitypolicy.h>
#include <open62541/types.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace opcua {
namespace {

// Releases the contents of an open62541 value that lives on the stack (UA_clear, no free).
template <std::size_t type_index>
struct value_clearer {
  void operator()(void* value) const { UA_clear(value, &UA_TYPES[type_index]); }
};
template <typename T, std::size_t type_index>
using cleared_on_exit = std::unique_ptr<T, value_clearer<type_index>>;

using clock = std::chrono::steady_clock;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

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

clock::time_point configured_deadline(const client_ptr& client) {
  return deadline_after(UA_Client_getConfig(client.get())->timeout);
}

// What is left until the deadline, as an event-loop wait in milliseconds.
UA_UInt32 remaining_ms(clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
  return static_cast<UA_UInt32>(
      std::clamp<decltype(left)>(left, 0, std::numeric_limits<UA_UInt32>::max()));
}

// The longest single wait of the event loop: between waits the caller's stop check runs, so a
// caller that must notice a signal (Ctrl-C) does so within this time.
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
// second turn executes at once instead of on the client's next 1 s housekeeping timer. A stop
// check that answers true gives the exchange up, the client deleted before the throw.
void run_event_loop(client_ptr& client, clock::time_point deadline, const stop_check& should_stop) {
  UA_Client_run_iterate(client.get(), std::min(remaining_ms(deadline), event_loop_slice_ms));
  UA_Client_run_iterate(client.get(), 0);
  if (should_stop()) {
    abandon_exchange(client);
    throw exchange_stopped();
  }
}

// What the blocking read made of a response: the value when the service, the one result and its
// status are all Good; NaN otherwise, and for anything but a scalar Double or Float, with the
// status that says why.
read_result value_from_response(const UA_ReadResponse& response) {
  read_result read{not_a_number, UA_STATUSCODE_BADTYPEMISMATCH};
  if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
    read.status = response.responseHeader.serviceResult;
    return read;
  }
  if (response.resultsSize != 1) {
    read.status = UA_STATUSCODE_BADUNEXPECTEDERROR;
    return read;
  }
  const UA_DataValue& result = response.results[0];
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

// The server's namespace URIs from the response of a read of its NamespaceArray, in index
// order; the status when it holds no array of strings.
UA_StatusCode uris_from_response(const UA_ReadResponse& response, std::vector<std::string>& uris) {
  if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
    return response.responseHeader.serviceResult;
  }
  if (response.resultsSize != 1) {
    return UA_STATUSCODE_BADUNEXPECTEDERROR;
  }
  const UA_DataValue& result = response.results[0];
  if (result.hasStatus && result.status != UA_STATUSCODE_GOOD) {
    return result.status;
  }
  if (!result.hasValue || UA_Variant_isScalar(&result.value) ||
      result.value.type != &UA_TYPES[UA_TYPES_STRING]) {
    return UA_STATUSCODE_BADTYPEMISMATCH;
  }
  const auto* strings = static_cast<const UA_String*>(result.value.data);
  for (std::size_t index = 0; index < result.value.arrayLength; ++index) {
    uris.emplace_back(reinterpret_cast<const char*>(strings[index].data), strings[index].length);
  }
  return UA_STATUSCODE_GOOD;
}

// Where a read's response lands. The library also calls back with a bad status when the
// connection goes or the client shuts down, so every dispatched read ends in here.
struct pending_read {
  bool answered = false;
  std::function<void(const UA_ReadResponse&)> take;
};

void take_read_response(UA_Client*, void* userdata, UA_UInt32, UA_ReadResponse* response) {
  auto* read = static_cast<pending_read*>(userdata);
  read->answered = true;
  read->take(*response);
}

void ignore_read_response(UA_Client*, void*, UA_UInt32, void*) {}

// One host-name lookup on a thread of its own. The resolver cannot be interrupted and may wait
// far longer than the exchange's timeout (a name server that never answers), so the caller waits
// in slices and may leave; the thread then finishes alone. Its only state is this block, which
// it shares with the caller and which holds its own copy of the name.
struct host_lookup {
  std::mutex mutex;
  std::condition_variable answered_signal;
  bool answered = false;
  int error = 0;  // getaddrinfo's result: 0 when the name resolved
  const std::string host;

  explicit host_lookup(std::string name) : host(std::move(name)) {}
};

void look_up(const std::shared_ptr<host_lookup>& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int error = getaddrinfo(lookup->host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) {
    freeaddrinfo(found);
  }
  {
    const std::lock_guard<std::mutex> guard(lookup->mutex);
    lookup->answered = true;
    lookup->error = error;
  }
  lookup->answered_signal.notify_all();
}

// The host part of an "opc.tcp://" endpoint when it is a name to look up; empty for an address
// written as digits (nothing to wait for), and for text the library will refuse by itself.
std::string host_name_of(const std::string& endpoint) {
  const UA_String url{endpoint.size(),
                      reinterpret_cast<UA_Byte*>(const_cast<char*>(endpoint.data()))};
  UA_String host = UA_STRING_NULL;
  UA_UInt16 port = 0;
  UA_String path = UA_STRING_NULL;
  if (UA_parseEndpointUrl(&url, &host, &port, &path) != UA_STATUSCODE_GOOD || host.length == 0) {
    return {};
  }
  std::string name(reinterpret_cast<const char*>(host.data), host.length);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* numeric = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &numeric) == 0) {
    freeaddrinfo(numeric);
    return {};
  }
  return name;
}

enum class lookup_outcome { resolved, failed, timed_out };

// Waits for the endpoint's host name to resolve, in slices with the stop check between them, no
// later than the deadline; on `failed`, `reason` gets the resolver's words.
lookup_outcome wait_for_host_lookup(client_ptr& client, const std::string& host,
                                    clock::time_point deadline, const stop_check& should_stop,
                                    std::string& reason) {
  auto lookup = std::make_shared<host_lookup>(host);
  std::thread([lookup] { look_up(lookup); }).detach();
  std::unique_lock<std::mutex> guard(lookup->mutex);
  for (;;) {
    const auto slice =
        std::min(deadline, clock::now() + std::chrono::milliseconds(event_loop_slice_ms));
    lookup->answered_signal.wait_until(guard, slice, [&] { return lookup->answered; });
    if (lookup->answered) {
      if (lookup->error == 0) {
        return lookup_outcome::resolved;
      }
      reason = gai_strerror(lookup->error);
      return lookup_outcome::failed;
    }
    guard.unlock();
    if (should_stop()) {
      abandon_exchange(client);
      throw exchange_stopped();
    }
    if (clock::now() >= deadline) {
      return lookup_outcome::timed_out;
    }
    guard.lock();
  }
}

client_context& context_of(UA_Client* client) {
  return *static_cast<client_context*>(UA_Client_getContext(client));
}

// Without a configured endpoint the library asks for the server's endpoints over a None channel,
// closes it and connects again on the secured policy; noReconnect (one connection per call)
// would stop it there. So a secured client may reconnect once: from the first channel that
// opens to the next connection, which again may not.
void follow_connection_states(UA_Client* client, UA_SecureChannelState channel_state,
                              UA_SessionState session_state, UA_StatusCode) {
  client_context& context = context_of(client);
  UA_ClientConfig* config = UA_Client_getConfig(client);
  if (session_state >= UA_SESSIONSTATE_CREATE_REQUESTED) {
    context.session_requested = true;
  }
  if (!context.secured) {
    return;
  }
  if (channel_state == UA_SECURECHANNELSTATE_OPEN && !context.reconnect_allowed &&
      !context.session_requested) {
    context.reconnect_allowed = true;
    config->noReconnect = false;
  } else if (channel_state == UA_SECURECHANNELSTATE_CONNECTING && context.reconnect_allowed) {
    config->noReconnect = true;
  }
}

// The library's verification of the server's certificate, keeping what it rejected: the library
// hands back only the status, and a user needs the certificate's thumbprint to decide on it.
UA_StatusCode verify_and_keep_rejected(const UA_CertificateVerification* verification,
                                       const UA_ByteString* certificate) {
  // The verification is a member of the client's configuration, which points to our context.
  const auto* config =
      reinterpret_cast<const UA_ClientConfig*>(reinterpret_cast<const char*>(verification) -
                                               offsetof(UA_ClientConfig, certificateVerification));
  client_context& context = *static_cast<client_context*>(config->clientContext);
  const UA_StatusCode status = context.verify_certificate(verification, certificate);
  if (status != UA_STATUSCODE_GOOD) {
    context.rejected_certificate =
        der_bytes(certificate->data, certificate->data + certificate->length);
    UA_String subject = UA_STRING_NULL;
    if (verification->getSubjectName != nullptr &&
        verification->getSubjectName(&subject, const_cast<UA_ByteString*>(certificate)) ==
            UA_STATUSCODE_GOOD) {
      context.rejected_subject.assign(reinterpret_cast<const char*>(subject.data), subject.length);
    }
    UA_String_clear(&subject);
  }
  return status;
}

// The library would ask for a key's password on the terminal; keys are checked before (only
// unencrypted ones pass), so any question is refused.
UA_StatusCode refuse_key_password(UA_ClientConfig*, UA_ByteString*) {
  return UA_STATUSCODE_BADSECURITYCHECKSFAILED;
}

UA_ByteString byte_string_of(const der_bytes& bytes) {
  return UA_ByteString{bytes.size(), const_cast<UA_Byte*>(bytes.data())};
}

UA_MessageSecurityMode message_security_mode(security_mode mode) {
  switch (mode) {
    case security_mode::none:
      return UA_MESSAGESECURITYMODE_NONE;
    case security_mode::sign:
      return UA_MESSAGESECURITYMODE_SIGN;
    case security_mode::sign_and_encrypt:
      return UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
    case security_mode::unchanged:
      break;
  }
  return UA_MESSAGESECURITYMODE_INVALID;
}

constexpr const char* none_policy_uri = "http://opcfoundation.org/UA/SecurityPolicy#None";

}  // namespace

UA_StatusCode new_secured_client(const security_settings& security, client_context& context,
                                 client_ptr& client) {
  client = new_client();
  if (security.mode == security_mode::unchanged && !security.certificate && !security.username &&
      !security.user_certificate) {
    return UA_STATUSCODE_GOOD;
  }
  UA_ClientConfig* config = UA_Client_getConfig(client.get());
  config->clientContext = &context;
  config->stateCallback = follow_connection_states;
  context.secured =
      security.mode == security_mode::sign || security.mode == security_mode::sign_and_encrypt;
  UA_StatusCode status = UA_STATUSCODE_GOOD;
  if (security.certificate && security.private_key) {
    config->privateKeyPasswordCallback = refuse_key_password;
    std::vector<UA_ByteString> trusted;
    std::vector<UA_ByteString> revoked;
    if (security.trusted) {
      for (const der_bytes& certificate : security.trusted->certificates) {
        trusted.push_back(byte_string_of(certificate));
      }
      for (const der_bytes& list : security.trusted->revocation_lists) {
        revoked.push_back(byte_string_of(list));
      }
    }
    // Applies the library's defaults again (the logger and the event loop are kept) with the
    // three policies that encrypt: Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss.
    status = UA_ClientConfig_setDefaultEncryption(
        config, byte_string_of(*security.certificate), byte_string_of(*security.private_key),
        trusted.data(), trusted.size(), revoked.data(), revoked.size());
    silence_logging(config);
    config->noReconnect = true;
    config->clientContext = &context;
    config->stateCallback = follow_connection_states;
    if (status != UA_STATUSCODE_GOOD) {
      client.reset();
      return status;
    }
    if (security.trusted) {
      context.verify_certificate = config->certificateVerification.verifyCertificate;
      config->certificateVerification.verifyCertificate = verify_and_keep_rejected;
    }
    // The client presents the application URI written in its certificate; the library's own
    // default would not match it. (config->applicationUri is a filter on the server's URI.)
    const std::string application_uri = application_uri_of(*security.certificate);
    UA_String_clear(&config->clientDescription.applicationUri);
    config->clientDescription.applicationUri = UA_STRING_ALLOC(application_uri.c_str());
  }
  config->securityMode = message_security_mode(security.mode);
  UA_String_clear(&config->securityPolicyUri);
  if (context.secured) {
    config->securityPolicyUri = UA_STRING_ALLOC(security.policy_uri.c_str());
  } else if (security.mode == security_mode::none) {
    config->securityPolicyUri = UA_STRING_ALLOC(none_policy_uri);
    if (security.certificate) {
      // A password is encrypted for the server's certificate with this policy, never sent as
      // it is.
      UA_String_clear(&config->authSecurityPolicyUri);
      config->authSecurityPolicyUri = UA_STRING_ALLOC(security.policy_uri.c_str());
    }
  }
  if (security.username) {
    status = UA_ClientConfig_setAuthenticationUsername(config, security.username->c_str(),
                                                       security.password.c_str());
  } else if (security.user_certificate && security.user_private_key) {
    status =
        UA_ClientConfig_setAuthenticationCert(config, byte_string_of(*security.user_certificate),
                                              byte_string_of(*security.user_private_key));
  }
  if (status != UA_STATUSCODE_GOOD) {
    client.reset();
  }
  return status;
}

client_ptr new_client() {
  client_ptr client(UA_Client_new());
  UA_ClientConfig* config = UA_Client_getConfig(client.get());
  UA_ClientConfig_setDefault(config);
  silence_logging(config);
  // Left to itself, the client reconnects at once whenever a server closes the connection
  // before the session is up, opening connection after connection until the timeout (a flood a
  // real device may not survive). Without reconnecting, such a close is a failed connect.
  config->noReconnect = true;
  return client;
}

connect_result look_up_endpoint_host(client_ptr& client, const std::string& endpoint,
                                     const stop_check& should_stop) {
  connect_result result;
  if (endpoint.find('\0') != std::string::npos) {
    result.status = UA_STATUSCODE_BADTCPENDPOINTURLINVALID;
    return result;
  }
  const std::string host = host_name_of(endpoint);
  if (host.empty()) {
    return result;
  }
  switch (wait_for_host_lookup(client, host, configured_deadline(client), should_stop,
                               result.host_lookup_error)) {
    case lookup_outcome::resolved:
      break;
    case lookup_outcome::failed:
      result.unresolved_host = host;
      result.status = UA_STATUSCODE_BADCONNECTIONREJECTED;
      break;
    case lookup_outcome::timed_out:
      result.unresolved_host = host;
      result.status = UA_STATUSCODE_BADTIMEOUT;
      break;
  }
  return result;
}

connect_result connect_with_reason(client_ptr& client, const std::string& endpoint,
                                   const stop_check& should_stop) {
  const clock::time_point deadline = configured_deadline(client);
  // The library looks the name up on this thread, where nothing can interrupt it: it is asked
  // only once the name has resolved here, and then normally answered from the resolver's cache.
  connect_result result = look_up_endpoint_host(client, endpoint, should_stop);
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

UA_StatusCode read_value_attribute(client_ptr& client, const UA_NodeId& node_id,
                                   const stop_check& should_stop,
                                   std::function<void(const UA_ReadResponse&)> take) {
  UA_ReadValueId item;
  UA_ReadValueId_init(&item);
  item.nodeId = node_id;
  item.attributeId = UA_ATTRIBUTEID_VALUE;
  UA_ReadRequest request;
  UA_ReadRequest_init(&request);
  request.nodesToRead = &item;
  request.nodesToReadSize = 1;

  pending_read read{false, std::move(take)};
  UA_UInt32 request_id = 0;
  const UA_StatusCode sent = UA_Client_sendAsyncReadRequest(client.get(), &request,
                                                            take_read_response, &read, &request_id);
  if (sent != UA_STATUSCODE_GOOD) {
    return sent;
  }
  const clock::time_point deadline = configured_deadline(client);
  while (!read.answered && clock::now() < deadline) {
    run_event_loop(client, deadline, should_stop);
  }
  if (!read.answered) {
    // A late response (or the library's own verdict at disconnect) must not reach this frame.
    UA_Client_modifyAsyncCallback(client.get(), request_id, nullptr, ignore_read_response);
    return UA_STATUSCODE_BADTIMEOUT;
  }
  return UA_STATUSCODE_GOOD;
}

const namespace_table& namespaces_of(client_ptr& client, namespace_table& namespaces,
                                     const stop_check& should_stop) {
  if (!namespaces.read) {
    namespaces.read = true;
    const UA_NodeId namespace_array = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_NAMESPACEARRAY);
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    const UA_StatusCode answered = read_value_attribute(
        client, namespace_array, should_stop,
        [&](const UA_ReadResponse& r) { status = uris_from_response(r, namespaces.uris); });
    namespaces.status = answered != UA_STATUSCODE_GOOD ? answered : status;
  }
  return namespaces;
}

namespace {

// The node id that the text names: OPC UA text form ("ns=2;s=...", "i=2255"), or with a
// namespace URI in place of the index ("nsu=urn:lab;s=...", which survives the server reordering
// its namespaces), resolved against the server's namespace array. BadNodeIdInvalid for text that
// is no node id, BadNodeIdUnknown for a URI the server does not know.
UA_StatusCode node_id_from_text(client_ptr& client, const std::string& text,
                                namespace_table& namespaces, const stop_check& should_stop,
                                UA_NodeId& node_id) {
  // The text with its length, so that a null byte inside it is parsed (and refused) rather than
  // ending the text early and naming another node.
  const UA_String chars{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))};
  if (UA_NodeId_parse(&node_id, chars) == UA_STATUSCODE_GOOD) {
    return UA_STATUSCODE_GOOD;
  }
  if (text.rfind("nsu=", 0) != 0) {
    return UA_STATUSCODE_BADNODEIDINVALID;
  }
  UA_ExpandedNodeId expanded;
  UA_ExpandedNodeId_init(&expanded);
  const cleared_on_exit<UA_ExpandedNodeId, UA_TYPES_EXPANDEDNODEID> expanded_owner(&expanded);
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
  if (found == table.uris.end() ||
      found - table.uris.begin() > std::numeric_limits<UA_UInt16>::max()) {
    return UA_STATUSCODE_BADNODEIDUNKNOWN;
  }
  if (UA_NodeId_copy(&expanded.nodeId, &node_id) != UA_STATUSCODE_GOOD) {
    return UA_STATUSCODE_BADOUTOFMEMORY;
  }
  node_id.namespaceIndex = static_cast<UA_UInt16>(found - table.uris.begin());
  return UA_STATUSCODE_GOOD;
}

}  // namespace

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
                            const stop_check& should_stop) {
  connect_result connect;
  connect.status = new_secured_client(security, context, client);
  if (connect.status != UA_STATUSCODE_GOOD) {
    return connect;
  }
  connect = connect_with_reason(client, endpoint, should_stop);
  connect.session_requested = context.session_requested;
  connect.rejected_certificate = std::move(context.rejected_certificate);
  connect.rejected_subject = std::move(context.rejected_subject);
  if (connect.status != UA_STATUSCODE_GOOD && context.secured) {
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
