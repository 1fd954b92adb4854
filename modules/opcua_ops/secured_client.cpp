#include "secured_client.h"

#include <open62541/client_config_default.h>
#include <open62541/plugin/securitypolicy.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "host_lookup.h"

namespace opcua {
namespace {

client_context& context_of(UA_Client* client) {
  return *static_cast<client_context*>(UA_Client_getContext(client));
}

std::string text_of(const UA_String& text) {
  return std::string(reinterpret_cast<const char*>(text.data), text.length);
}

der_bytes bytes_of(const UA_ByteString& bytes) {
  return der_bytes(bytes.data, bytes.data + bytes.length);
}

UA_ByteString byte_string_of(const der_bytes& bytes) {
  return UA_ByteString{bytes.size(), const_cast<UA_Byte*>(bytes.data())};
}

void follow_connection_states(UA_Client* client, UA_SecureChannelState channel_state,
                              UA_SessionState session_state, UA_StatusCode) {
  client_context& context = context_of(client);
  if (session_state >= UA_SESSIONSTATE_CREATE_REQUESTED) {
    context.session_requested = true;
  }
  if (context.secured_phase && channel_state == UA_SECURECHANNELSTATE_OPN_SENT) {
    context.secured_open_sent = true;
  }
  if (context.secured_phase && channel_state == UA_SECURECHANNELSTATE_OPEN) {
    context.secured_channel_opened = true;
  }
}

// The library's verification of the certificate a secure channel presents: the one already
// found trusted for this endpoint passes; anything else is checked as the endpoint's was, and
// kept when refused (the library hands back only the status, a user needs the certificate).
UA_StatusCode verify_server_certificate(const UA_CertificateVerification* verification,
                                        const UA_ByteString* certificate) {
  // The verification is a member of the client's configuration, which points to our context.
  const auto* config =
      reinterpret_cast<const UA_ClientConfig*>(reinterpret_cast<const char*>(verification) -
                                               offsetof(UA_ClientConfig, certificateVerification));
  client_context& context = *static_cast<client_context*>(config->clientContext);
  const der_bytes presented = bytes_of(*certificate);
  const der_bytes leaf = leaf_certificate(presented);
  if (!leaf.empty() && leaf == context.trusted_certificate) {
    return UA_STATUSCODE_GOOD;
  }
  const trust_list nothing_trusted;
  const trust_verdict verdict = check_server_certificate(
      presented, context.security->trusted ? *context.security->trusted : nothing_trusted,
      context.expected);
  if (verdict.status != UA_STATUSCODE_GOOD) {
    context.rejected_certificate = leaf;
    context.verdict = verdict;
  }
  return verdict.status;
}

// The library would ask for a key's password on the terminal; keys are checked before (only
// unencrypted ones pass), so any question is refused.
UA_StatusCode refuse_key_password(UA_ClientConfig*, UA_ByteString*) {
  return UA_STATUSCODE_BADSECURITYCHECKSFAILED;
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

bool is_secured(security_mode mode) {
  return mode == security_mode::sign || mode == security_mode::sign_and_encrypt;
}

// ---- choosing the endpoint

UA_UserTokenType token_type_of(const security_settings& security) {
  return security.username           ? UA_USERTOKENTYPE_USERNAME
         : security.user_certificate ? UA_USERTOKENTYPE_CERTIFICATE
                                     : UA_USERTOKENTYPE_ANONYMOUS;
}

bool is_policy_we_sign_with(const std::string& uri) {
  for (const char* name : policy_names) {
    if (uri == std::string(policy_uri_prefix) + name) {
      return true;
    }
  }
  return false;
}

// Whether a token policy whose effective policy (its own, or the endpoint's when it names none)
// is `policy` may carry the identity: a password or a user certificate's signature goes only
// over SignAndEncrypt, or encrypted by a policy of ours; in mode None with the policy asked for.
bool token_policy_fits(const std::string& policy, const security_settings& security) {
  const bool none = policy == none_policy_uri;
  if (token_type_of(security) == UA_USERTOKENTYPE_ANONYMOUS) {
    return none || is_policy_we_sign_with(policy);
  }
  switch (security.mode) {
    case security_mode::sign_and_encrypt:
      return none || is_policy_we_sign_with(policy);
    case security_mode::sign:
      return is_policy_we_sign_with(policy);
    default:
      return policy == security.policy_uri;
  }
}

const UA_String binary_transport =
    UA_STRING_STATIC("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");

struct endpoint_choice {
  const UA_EndpointDescription* endpoint = nullptr;
  const UA_UserTokenPolicy* token_policy = nullptr;
  // An endpoint fitted the mode and policy but would take the password unencrypted over a
  // channel that is only signed.
  bool secret_in_clear = false;
};

// The endpoint of the mode and policy asked for with a token policy that fits the identity; of
// several, the one with the highest security level, as the library would choose.
endpoint_choice choose_endpoint(const endpoint_list& endpoints, const security_settings& security) {
  const UA_MessageSecurityMode mode = message_security_mode(security.mode);
  const std::string policy = is_secured(security.mode) ? security.policy_uri : none_policy_uri;
  const UA_UserTokenType token_type = token_type_of(security);
  endpoint_choice choice;
  bool refused_for_clear_secret = false;
  for (std::size_t index = 0; index < endpoints.size; ++index) {
    const UA_EndpointDescription& endpoint = endpoints.data[index];
    if ((endpoint.transportProfileUri.length != 0 &&
         !UA_String_equal(&endpoint.transportProfileUri, &binary_transport)) ||
        endpoint.securityMode != mode || text_of(endpoint.securityPolicyUri) != policy) {
      continue;
    }
    for (std::size_t token = 0; token < endpoint.userIdentityTokensSize; ++token) {
      const UA_UserTokenPolicy& candidate = endpoint.userIdentityTokens[token];
      if (candidate.tokenType != token_type) {
        continue;
      }
      const std::string effective = candidate.securityPolicyUri.length > 0
                                        ? text_of(candidate.securityPolicyUri)
                                        : text_of(endpoint.securityPolicyUri);
      if (!token_policy_fits(effective, security)) {
        refused_for_clear_secret =
            refused_for_clear_secret ||
            (security.mode == security_mode::sign && effective == none_policy_uri);
        continue;
      }
      if (choice.endpoint == nullptr || endpoint.securityLevel > choice.endpoint->securityLevel) {
        choice.endpoint = &endpoint;
        choice.token_policy = &candidate;
      }
      break;
    }
  }
  choice.secret_in_clear = choice.endpoint == nullptr && refused_for_clear_secret;
  return choice;
}

// Whether the secured answer offers the endpoint chosen from the discovery answer exactly:
// the same certificate, mode, policy, application and token policies.
bool offered_again(const endpoint_list& answer, const UA_EndpointDescription& chosen) {
  for (std::size_t index = 0; index < answer.size; ++index) {
    const UA_EndpointDescription& endpoint = answer.data[index];
    bool same = endpoint.securityMode == chosen.securityMode &&
                UA_String_equal(&endpoint.securityPolicyUri, &chosen.securityPolicyUri) &&
                UA_ByteString_equal(&endpoint.serverCertificate, &chosen.serverCertificate) &&
                UA_String_equal(&endpoint.server.applicationUri, &chosen.server.applicationUri) &&
                endpoint.userIdentityTokensSize == chosen.userIdentityTokensSize;
    for (std::size_t token = 0; same && token < chosen.userIdentityTokensSize; ++token) {
      same = UA_equal(&endpoint.userIdentityTokens[token], &chosen.userIdentityTokens[token],
                      &UA_TYPES[UA_TYPES_USERTOKENPOLICY]);
    }
    if (same) {
      return true;
    }
  }
  return false;
}

// ---- the steps' waits

// A GetEndpoints request in flight; the answer lands in `into`. When the secured answer must be
// compared, `chosen` is the discovery's choice and a match lets the session go out.
struct pending_endpoints {
  bool answered = false;
  UA_StatusCode status = UA_STATUSCODE_GOOD;
  endpoint_list* into = nullptr;
  const UA_EndpointDescription* chosen = nullptr;
  bool differ = false;
};

void take_endpoints(UA_Client* client, void* userdata, UA_UInt32, void* response) {
  auto& pending = *static_cast<pending_endpoints*>(userdata);
  auto& answer = *static_cast<UA_GetEndpointsResponse*>(response);
  pending.answered = true;
  pending.status = answer.responseHeader.serviceResult;
  if (pending.status != UA_STATUSCODE_GOOD) {
    return;
  }
  pending.into->data = answer.endpoints;
  pending.into->size = answer.endpointsSize;
  answer.endpoints = nullptr;
  answer.endpointsSize = 0;
  if (pending.chosen != nullptr) {
    pending.differ = !offered_again(*pending.into, *pending.chosen);
    // The session is created right after this callback, on the channel just compared.
    if (!pending.differ) {
      UA_Client_getConfig(client)->noSession = false;
    }
  }
}

void ignore_response(UA_Client*, void*, UA_UInt32, void*) {}

using state_test = std::function<bool(UA_SecureChannelState, UA_SessionState)>;

// Runs the event loop until `reached` holds (Good), the client fails (its status), `also` says
// so (Good: the caller looks at why), or the deadline passes (BadTimeout).
UA_StatusCode wait_until(
    client_ptr& client, clock::time_point deadline, const stop_check& should_stop,
    const state_test& reached, const std::function<bool()>& also = [] { return false; }) {
  for (;;) {
    UA_SecureChannelState channel_state = UA_SECURECHANNELSTATE_CLOSED;
    UA_SessionState session_state = UA_SESSIONSTATE_CLOSED;
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    UA_Client_getState(client.get(), &channel_state, &session_state, &status);
    if (also()) {
      return UA_STATUSCODE_GOOD;
    }
    if (status != UA_STATUSCODE_GOOD) {
      return status;
    }
    if (reached(channel_state, session_state)) {
      return UA_STATUSCODE_GOOD;
    }
    if (clock::now() >= deadline) {
      return UA_STATUSCODE_BADTIMEOUT;
    }
    run_event_loop(client, deadline, should_stop);
  }
}

bool channel_open(UA_SecureChannelState channel, UA_SessionState) {
  return channel == UA_SECURECHANNELSTATE_OPEN;
}

bool session_activated(UA_SecureChannelState, UA_SessionState session) {
  return session == UA_SESSIONSTATE_ACTIVATED;
}

// Asks for the endpoints on the open channel and waits for the answer. A request still in
// flight when this returns is left to a callback that touches nothing of this frame.
UA_StatusCode ask_endpoints(client_ptr& client, const std::string& endpoint,
                            clock::time_point deadline, const stop_check& should_stop,
                            pending_endpoints& pending) {
  UA_GetEndpointsRequest request;
  UA_GetEndpointsRequest_init(&request);
  request.endpointUrl =
      UA_String{endpoint.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(endpoint.data()))};
  UA_UInt32 request_id = 0;
  UA_StatusCode status = __UA_Client_AsyncService(
      client.get(), &request, &UA_TYPES[UA_TYPES_GETENDPOINTSREQUEST], take_endpoints,
      &UA_TYPES[UA_TYPES_GETENDPOINTSRESPONSE], &pending, &request_id);
  if (status != UA_STATUSCODE_GOOD) {
    return status;
  }
  status = wait_until(
      client, deadline, should_stop, [](UA_SecureChannelState, UA_SessionState) { return false; },
      [&] { return pending.answered; });
  if (!pending.answered && client) {
    UA_Client_modifyAsyncCallback(client.get(), request_id, nullptr, ignore_response);
  }
  return pending.answered ? pending.status : status;
}

// Step 1: the server's endpoints over a None channel without a session; the channel is closed
// before this returns.
UA_StatusCode discover_endpoints(client_ptr& client, const std::string& endpoint,
                                 clock::time_point deadline, const stop_check& should_stop,
                                 endpoint_list& endpoints) {
  UA_ClientConfig* config = UA_Client_getConfig(client.get());
  // With an endpoint configured the library asks for none itself, and opens this one.
  UA_EndpointDescription_clear(&config->endpoint);
  config->endpoint.endpointUrl = UA_STRING_ALLOC(endpoint.c_str());
  config->endpoint.securityMode = UA_MESSAGESECURITYMODE_NONE;
  config->endpoint.securityPolicyUri = UA_STRING_ALLOC(none_policy_uri);
  UA_StatusCode status = UA_Client_connectSecureChannelAsync(client.get(), endpoint.c_str());
  if (status == UA_STATUSCODE_GOOD) {
    status = wait_until(client, deadline, should_stop, channel_open);
  }
  if (status == UA_STATUSCODE_GOOD) {
    pending_endpoints pending;
    pending.into = &endpoints;
    status = ask_endpoints(client, endpoint, deadline, should_stop, pending);
  }
  if (status != UA_STATUSCODE_GOOD) {
    return status;
  }
  return close_channel(client, deadline, should_stop) ? UA_STATUSCODE_GOOD
                                                      : UA_STATUSCODE_BADTIMEOUT;
}

// Step 2's outcome, set into the configuration: exactly this endpoint and token policy.
UA_StatusCode configure_endpoint(UA_ClientConfig* config, const endpoint_choice& choice) {
  UA_EndpointDescription_clear(&config->endpoint);
  UA_UserTokenPolicy_clear(&config->userTokenPolicy);
  UA_String_clear(&config->authSecurityPolicyUri);
  UA_String_clear(&config->securityPolicyUri);
  config->securityMode = choice.endpoint->securityMode;
  UA_StatusCode status = UA_EndpointDescription_copy(choice.endpoint, &config->endpoint);
  status |= UA_UserTokenPolicy_copy(choice.token_policy, &config->userTokenPolicy);
  status |= UA_String_copy(&choice.endpoint->securityPolicyUri, &config->securityPolicyUri);
  return status;
}

bool is_closed_connection(UA_StatusCode status) {
  return status == UA_STATUSCODE_BADNOTCONNECTED || status == UA_STATUSCODE_BADCONNECTIONCLOSED ||
         status == UA_STATUSCODE_BADSECURECHANNELCLOSED;
}

// Steps 4 and 5 over the chosen endpoint: a secured channel compared before the session, or in
// mode None the session straight away.
UA_StatusCode open_chosen_endpoint(client_ptr& client, const std::string& endpoint,
                                   const endpoint_choice& choice, clock::time_point deadline,
                                   const stop_check& should_stop, connect_result& result) {
  client_context& context = context_of(client.get());
  if (choice.endpoint->securityMode == UA_MESSAGESECURITYMODE_NONE) {
    const UA_StatusCode status = UA_Client_connectAsync(client.get(), endpoint.c_str());
    return status != UA_STATUSCODE_GOOD
               ? status
               : wait_until(client, deadline, should_stop, session_activated);
  }
  context.secured_phase = true;
  UA_StatusCode status = UA_Client_connectSecureChannelAsync(client.get(), endpoint.c_str());
  if (status == UA_STATUSCODE_GOOD) {
    status = wait_until(client, deadline, should_stop, channel_open);
  }
  if (status != UA_STATUSCODE_GOOD) {
    return status;
  }
  endpoint_list answer;
  pending_endpoints pending;
  pending.into = &answer;
  pending.chosen = choice.endpoint;
  status = ask_endpoints(client, endpoint, deadline, should_stop, pending);
  if (status != UA_STATUSCODE_GOOD) {
    return status;
  }
  if (pending.differ) {
    result.failure = connect_failure::answers_differ;
    return UA_STATUSCODE_BADSECURITYCHECKSFAILED;
  }
  return wait_until(client, deadline, should_stop, session_activated);
}

void copy_lookup(const host_lookup_result& lookup, connect_result& result) {
  result.status = lookup.status;
  result.unresolved_host = lookup.unresolved_host;
  result.host_lookup_error = lookup.error;
}

}  // namespace

UA_StatusCode new_secured_client(const security_settings& security, client_context& context,
                                 client_ptr& client) {
  client = new_client();
  if (security.mode == security_mode::unchanged && !security.certificate && !security.username &&
      !security.user_certificate) {
    return UA_STATUSCODE_GOOD;
  }
  context.security = &security;
  UA_ClientConfig* config = UA_Client_getConfig(client.get());
  UA_StatusCode status = UA_STATUSCODE_GOOD;
  if (security.certificate && security.private_key) {
    config->privateKeyPasswordCallback = refuse_key_password;
    // Applies the library's defaults again (the logger and the event loop are kept) with the
    // policies that sign and encrypt. The server's certificate is checked by our own verifier,
    // so the library is given no trust list.
    status = UA_ClientConfig_setDefaultEncryption(config, byte_string_of(*security.certificate),
                                                  byte_string_of(*security.private_key), nullptr, 0,
                                                  nullptr, 0);
    silence_logging(config);
    bound_messages(config);
    config->noReconnect = true;
    if (status != UA_STATUSCODE_GOOD) {
      client.reset();
      return status;
    }
    config->certificateVerification.verifyCertificate = verify_server_certificate;
    // The client presents the application URI written in its certificate; the library's own
    // default would not match it. (config->applicationUri is a filter on the server's URI.)
    const std::string application_uri = application_uri_of(*security.certificate);
    UA_String_clear(&config->clientDescription.applicationUri);
    config->clientDescription.applicationUri = UA_STRING_ALLOC(application_uri.c_str());
  }
  config->clientContext = &context;
  config->stateCallback = follow_connection_states;
  config->securityMode = message_security_mode(security.mode);
  UA_String_clear(&config->securityPolicyUri);
  config->securityPolicyUri =
      UA_STRING_ALLOC(is_secured(security.mode) ? security.policy_uri.c_str() : none_policy_uri);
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

connect_result discover_server_endpoints(client_ptr& client, const std::string& endpoint,
                                         const stop_check& should_stop, endpoint_list& endpoints) {
  const clock::time_point deadline = configured_deadline(client);
  connect_result result;
  copy_lookup(look_up_endpoint_host(client, endpoint, should_stop), result);
  if (result.status == UA_STATUSCODE_GOOD) {
    result.status = discover_endpoints(client, endpoint, deadline, should_stop, endpoints);
  }
  return result;
}

bool connects_in_steps(const security_settings& security) {
  return is_secured(security.mode) ||
         (security.mode == security_mode::none &&
          (security.username.has_value() || security.user_certificate.has_value()));
}

connect_result connect_in_steps(client_ptr& client, const std::string& endpoint,
                                client_context& context, const stop_check& should_stop) {
  const clock::time_point deadline = configured_deadline(client);
  connect_result result;
  copy_lookup(look_up_endpoint_host(client, endpoint, should_stop), result);
  if (result.status != UA_STATUSCODE_GOOD) {
    return result;
  }
  endpoint_list endpoints;
  result.status = discover_endpoints(client, endpoint, deadline, should_stop, endpoints);
  if (result.status != UA_STATUSCODE_GOOD) {
    return result;
  }
  const security_settings& security = *context.security;
  const endpoint_choice choice = choose_endpoint(endpoints, security);
  if (choice.endpoint == nullptr) {
    result.status = UA_STATUSCODE_BADIDENTITYTOKENREJECTED;
    result.failure =
        choice.secret_in_clear ? connect_failure::password_in_clear : connect_failure::none;
    return result;
  }
  // Nothing secret and no handshake of ours before the server's certificate passed.
  context.expected = {endpoint_host(endpoint), text_of(choice.endpoint->server.applicationUri)};
  const der_bytes presented = bytes_of(choice.endpoint->serverCertificate);
  const trust_list nothing_trusted;
  const trust_verdict verdict = check_server_certificate(
      presented, security.trusted ? *security.trusted : nothing_trusted, context.expected);
  if (verdict.status != UA_STATUSCODE_GOOD) {
    result.status = verdict.status;
    result.rejected_certificate = leaf_certificate(presented);
    result.verdict = verdict;
    return result;
  }
  context.trusted_certificate = leaf_certificate(presented);
  result.status = configure_endpoint(UA_Client_getConfig(client.get()), choice);
  if (result.status == UA_STATUSCODE_GOOD) {
    result.status = open_chosen_endpoint(client, endpoint, choice, deadline, should_stop, result);
  }
  result.session_requested = context.session_requested;
  if (result.status == UA_STATUSCODE_GOOD) {
    result.server_certificate = context.trusted_certificate;
    return result;
  }
  if (context.rejected_certificate) {
    result.rejected_certificate = std::move(context.rejected_certificate);
    result.verdict = context.verdict;
  } else if (context.secured_open_sent && !context.secured_channel_opened) {
    // The server closed or refused the handshake that presented our certificate.
    result.failure = connect_failure::client_certificate_refused;
    if (is_closed_connection(result.status)) {
      result.status = UA_STATUSCODE_BADSECURITYCHECKSFAILED;
    }
  }
  return result;
}

}  // namespace opcua
