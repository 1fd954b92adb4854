#include "opcua_advice.h"

#include <open62541/types.h>

#include "message_text.h"

namespace opcua {
namespace {

using payload::message_text;

// What to do about a refused secured session; empty when the status is none of those.
std::string security_advice(const std::string& endpoint, const connect_result& connect,
                            const security_settings& security, const security_labels& labels) {
  if (connect.rejected_certificate) {
    std::string text = "the server's certificate (SHA-256 " +
                       sha256_thumbprint(*connect.rejected_certificate) + ", subject " +
                       message_text(connect.rejected_subject) + ")";
    if (connect.status == UA_STATUSCODE_BADCERTIFICATETIMEINVALID ||
        connect.status == UA_STATUSCODE_BADCERTIFICATEISSUERTIMEINVALID) {
      const validity_dates dates = validity_of(*connect.rejected_certificate);
      return text + " is not valid now (valid from " + dates.not_before + " to " + dates.not_after +
             "); the server needs a new certificate, which then goes into " +
             message_text(security.trust_folder);
    }
    if (connect.status == UA_STATUSCODE_BADCERTIFICATEREVOKED) {
      return text + " is revoked by a revocation list in " + message_text(security.trust_folder);
    }
    return text + " is not in " + message_text(security.trust_folder) +
           "; if that is the server's thumbprint, trust it with: tarnwell-opcua trust " +
           message_text(endpoint) + " --trust-list " + message_text(security.trust_folder) +
           " --yes (or copy the server's certificate file, DER or PEM, into that folder)";
  }
  switch (connect.status) {
    case UA_STATUSCODE_BADUSERACCESSDENIED:
    case UA_STATUSCODE_BADIDENTITYTOKENINVALID:
      return security.username           ? "the server refused the user name or password"
             : security.user_certificate ? "the server refused the user certificate"
                                         : "the server refused the identity";
    case UA_STATUSCODE_BADIDENTITYTOKENREJECTED:
      if (connect.session_requested) {
        return "the server refused " + labels.identity;
      }
      if (security.mode == security_mode::unchanged) {
        return "the server takes no anonymous session without security; give the security keys "
               "it asks for (\"securityMode\", \"certificate\", \"username\", ...)";
      }
      if (security.mode == security_mode::none) {
        return "no endpoint of the server takes security mode None and " + labels.identity +
               (security.username ? " with the password encrypted (" + labels.policy +
                                        "; a password is never sent in the clear)"
                                  : std::string()) +
               "; nothing weaker is used: ask the server's administrator what it offers";
      }
      return "no endpoint of the server takes security mode " + labels.mode + ", policy " +
             labels.policy + " and " + labels.identity +
             "; nothing weaker is used: ask the server's administrator what it offers";
    case UA_STATUSCODE_BADCERTIFICATEUNTRUSTED:
    case UA_STATUSCODE_BADSECURITYCHECKSFAILED:
    case UA_STATUSCODE_BADCERTIFICATEURIINVALID:
      if (security.certificate) {
        return "the server does not accept this client's certificate (SHA-256 " +
               sha256_thumbprint(*security.certificate) + ", " +
               message_text(labels.certificate_path) +
               "); have the server's administrator add that file to its trusted clients";
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

std::string connect_advice(const std::string& endpoint, const connect_result& connect,
                           const security_settings& security, const security_labels& labels) {
  if (endpoint.find('\0') != std::string::npos) {
    return "the endpoint holds a null byte; remove it";
  }
  if (!connect.unresolved_host.empty()) {
    const std::string host = message_text(connect.unresolved_host);
    if (connect.status == UA_STATUSCODE_BADTIMEOUT) {
      return "the host name " + host +
             " was not resolved within 5 s (the name server did not answer); check the DNS "
             "settings or use the meter's address";
    }
    return "the host name " + host + " does not resolve (" + connect.host_lookup_error +
           "); check the endpoint's host name";
  }
  if (std::string advice = security_advice(endpoint, connect, security, labels); !advice.empty()) {
    return advice;
  }
  switch (connect.status) {
    case UA_STATUSCODE_BADTIMEOUT:
      return "no answer within 5 s; check the host and port, and that no firewall drops the "
             "connection";
    case UA_STATUSCODE_BADCONNECTIONREJECTED:
      return "nothing listens there; check the host and port, and that the server runs";
    case UA_STATUSCODE_BADNOTCONNECTED:
    case UA_STATUSCODE_BADCONNECTIONCLOSED:
      return "the server closed the connection before the session was up; check that an OPC UA "
             "server listens there";
    case UA_STATUSCODE_BADTCPENDPOINTURLINVALID:
      return "the endpoint is not an OPC UA URL; write it as opc.tcp://<host>:<port>/<path>";
    default:
      return "the server refused the session";
  }
}

std::string connect_failure_reason(const std::string& endpoint, const connect_result& connect,
                                   const security_settings& security,
                                   const security_labels& labels) {
  return std::string("OPC UA status ") + UA_StatusCode_name(connect.status) + ": " +
         connect_advice(endpoint, connect, security, labels);
}

}  // namespace opcua
