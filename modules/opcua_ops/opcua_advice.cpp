/*
 * Builds the text that tells a user what to do after a failed connect. connect_advice tries its
 * cases in a fixed order: a null byte in the endpoint, then a host that did not resolve, then the
 * security cases, then plain transport statuses with a generic fallback. security_advice picks its
 * case the same way, by order: a refused server certificate first, then endpoint answers that
 * differ, then a refused client certificate, and only then the status code. Text that comes from
 * outside passes through message_text before it goes into a sentence. connect_failure_reason puts
 * the status name in front of the advice.
 */
#include "opcua_advice.h"

#include <open62541/types.h>

#include "certificates.h"
#include "message_text.h"

namespace opcua {
namespace {

using payload::message_text;

// "the server's certificate (SHA-1 ..., SHA-256 ..., subject ...)"
std::string server_certificate_named(const der_bytes& certificate) {
  // Names the certificate by both thumbprints and its subject, so the user can match it against
  // the server's own files.
  return "the server's certificate (" + thumbprints_of(certificate) + ", subject " +
         message_text(subject_of(certificate)) + ")";
}

// What to do about a server certificate that the trust check refused.
std::string refused_certificate_advice(const std::string& endpoint, const connect_result& connect,
                                       const security_settings& security) {
  // Called only when a rejected certificate was kept, as security_advice checks, so the
  // dereference has a value.
  const der_bytes& certificate = *connect.rejected_certificate;
  const std::string named = server_certificate_named(certificate);
  const std::string folder = message_text(security.trust_folder);
  const std::string found = message_text(connect.verdict.found);
  // The status chooses the sentence. verdict.found holds what the check found for that case: the
  // CA, the hosts or the URI.
  switch (connect.status) {
    case UA_STATUSCODE_BADCERTIFICATETIMEINVALID: {
      const validity_dates dates = validity_of(certificate);
      return named + " is not valid now (valid from " + dates.not_before + " to " +
             dates.not_after + "); the server needs a new certificate, which then goes into " +
             folder;
    }
    case UA_STATUSCODE_BADCERTIFICATEISSUERTIMEINVALID:
      return named + " was issued by a CA whose certificate is not valid now (" + found +
             "); the CA needs a new certificate, which then goes into " + folder;
    case UA_STATUSCODE_BADCERTIFICATEREVOKED:
      return named + " is revoked by a revocation list in " + folder;
    case UA_STATUSCODE_BADCERTIFICATEISSUERREVOKED:
      return named + " was issued by a CA that is revoked (" + found +
             ") by a revocation list in " + folder;
    case UA_STATUSCODE_BADCERTIFICATEHOSTNAMEINVALID:
      return named + " names the hosts " + found + " in its subjectAltName, not the endpoint's " +
             message_text(connect.verdict.expected_host) +
             "; a certificate trusted through a CA must name the host it is reached at (or trust "
             "the server's own certificate file, which is not checked for its host)";
    case UA_STATUSCODE_BADCERTIFICATEURIINVALID:
      return named + " carries the application URI " + found + ", not the server's " +
             message_text(connect.verdict.expected_uri) +
             "; a certificate trusted through a CA must carry the URI of the server it stands for";
    case UA_STATUSCODE_BADCERTIFICATEREVOCATIONUNKNOWN:
      return named + " is trusted through the CA " + found + ", whose revocation list in " +
             folder +
             " is missing, past its next update or not signed by it; add or refresh the CA's "
             ".crl file there";
    case UA_STATUSCODE_BADCERTIFICATEINVALID:
      return "the server sent a certificate that does not parse; check the server's "
             "certificate";
    // Any status not listed above is treated as a certificate missing from the trust folder. The
    // advice then gives the trust command with the SHA-1 thumbprint filled in.
    default:
      return named + " is not in " + folder +
             "; if that is the server's thumbprint, trust it with: tarnwell-opcua trust " +
             message_text(endpoint) + " --trust-list " + folder + " --thumbprint " +
             sha1_thumbprint(certificate) + " --yes" +
             " (or copy the server's certificate file, DER or PEM, into that folder)";
  }
}

std::string client_certificate_refused_advice(const security_settings& security,
                                              const security_labels& labels) {
  // Callers reach this only when security.certificate is set.
  const der_bytes& certificate = *security.certificate;
  const std::string named = "this client's certificate (" + thumbprints_of(certificate) + ", " +
                            message_text(labels.certificate_path) + ")";
  // An expired or not-yet-valid certificate needs renewing before any trust can help, so it gets
  // its own advice.
  if (!is_valid_now(certificate)) {
    const validity_dates dates = validity_of(certificate);
    return "the server does not accept " + named + ", which is not valid now (valid from " +
           dates.not_before + " to " + dates.not_after +
           "); make a new one (tarnwell-opcua certificate --renew) and have the server's "
           "administrator trust it";
  }
  return "the server does not accept " + named +
         "; have the server's administrator trust that file (a server that keeps refused "
         "certificates, such as node-opcua, has it in its rejected folder under its SHA-1 "
         "thumbprint: moving it to the trusted folder trusts it)";
}

std::string identity_refused_advice(const connect_result& connect,
                                    const security_settings& security,
                                    const security_labels& labels) {
  // A password that would go in the clear is checked first, because it explains the refusal
  // whether or not a session was requested.
  if (connect.failure == connect_failure::password_in_clear) {
    return "the server would take " + labels.identity +
           " unencrypted over a channel that is only signed (its user token policy for mode "
           "Sign is None); use \"SignAndEncrypt\", or ask the server's administrator for a token "
           "policy that encrypts";
  }
  // A session was requested, so the server itself turned down this identity, rather than no
  // endpoint matching it.
  if (connect.session_requested) {
    return "the server refused " + labels.identity;
  }
  // In unchanged mode only an anonymous, unsecured session was tried.
  if (security.mode == security_mode::unchanged) {
    return "the server takes no anonymous session without security; give the security keys it "
           "asks for (\"securityMode\", \"certificate\", \"username\", ...)";
  }
  if (security.mode == security_mode::none) {
    // The clause about the encrypted password is added only when a user name was given.
    return "no endpoint of the server takes security mode None and " + labels.identity +
           (security.username ? " with the password encrypted (" + labels.policy +
                                    "; a password is never sent in the clear)"
                              : std::string()) +
           "; nothing weaker is used: ask the server's administrator what it offers";
  }
  return "no endpoint of the server takes security mode " + labels.mode + ", policy " +
         labels.policy + " and " + labels.identity +
         "; nothing weaker is used: ask the server's administrator what it offers";
}

// What to do about a refused secured session; empty when the status is none of those.
std::string security_advice(const std::string& endpoint, const connect_result& connect,
                            const security_settings& security, const security_labels& labels) {
  // A kept rejected certificate takes precedence, since its status may be any of the certificate
  // codes handled in refused_certificate_advice.
  if (connect.rejected_certificate) {
    return refused_certificate_advice(endpoint, connect, security);
  }
  if (connect.failure == connect_failure::answers_differ) {
    return "the endpoints the server described over the secured channel differ from its "
           "discovery answer (something between this client and the server may be changing "
           "them); nothing secret was sent";
  }
  // Client certificate advice needs a certificate to name, so this case applies only when one was
  // configured.
  if (connect.failure == connect_failure::client_certificate_refused && security.certificate) {
    return client_certificate_refused_advice(security, labels);
  }
  switch (connect.status) {
    case UA_STATUSCODE_BADUSERACCESSDENIED:
    case UA_STATUSCODE_BADIDENTITYTOKENINVALID:
      // The wording is chosen in this order: a user name first, then a user certificate, then a
      // generic identity.
      return security.username           ? "the server refused the user name or password"
             : security.user_certificate ? "the server refused the user certificate"
                                         : "the server refused the identity";
    case UA_STATUSCODE_BADIDENTITYTOKENREJECTED:
      return identity_refused_advice(connect, security, labels);
    // These statuses point at the client certificate only when one was sent. Without one, the
    // empty text makes connect_advice fall back to its own switch.
    case UA_STATUSCODE_BADCERTIFICATEUNTRUSTED:
    case UA_STATUSCODE_BADSECURITYCHECKSFAILED:
    case UA_STATUSCODE_BADCERTIFICATEURIINVALID:
      if (security.certificate) {
        return client_certificate_refused_advice(security, labels);
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

std::string connect_advice(const std::string& endpoint, const connect_result& connect,
                           const security_settings& security, const security_labels& labels) {
  // The endpoint is handed to the library as a C string, which would end at the null byte, so this
  // is reported before anything else.
  if (endpoint.find('\0') != std::string::npos) {
    return "the endpoint holds a null byte; remove it";
  }
  // A non-empty unresolved host means the lookup failed. BadTimeout separates a name server that
  // did not answer from a name that did not resolve.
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
  // The security advice is used when it has something to say; an empty text falls through to the
  // transport statuses.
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
    case UA_STATUSCODE_BADTCPMESSAGETOOLARGE:
    case UA_STATUSCODE_BADRESPONSETOOLARGE:
    case UA_STATUSCODE_BADENCODINGLIMITSEXCEEDED:
      return "the server sent a message over 16 MiB, which this client refuses";
    default:
      return "the server refused the session";
  }
}

std::string connect_failure_reason(const std::string& endpoint, const connect_result& connect,
                                   const security_settings& security,
                                   const security_labels& labels) {
  // UA_StatusCode_name supplies the status name, giving for example "OPC UA status BadTimeout: no
  // answer within 5 s; check the host and port, …".
  return std::string("OPC UA status ") + UA_StatusCode_name(connect.status) + ": " +
         connect_advice(endpoint, connect, security, labels);
}

}  // namespace opcua
