// Whether a server's certificate is trusted for the endpoint being connected to. Plain C++, no
// Python headers; the OPC UA library's own check passes a chain whose CA has no revocation list,
// matches lists by issuer name alone and never checks their signatures or dates, so the client
// decides here.
//
// - A certificate whose own file is in the trust list is pinned: only the holder of its key can
//   present it, so its host name, application URI, chain and revocation lists are not checked
//   (plant servers' self-signed certificates often name an old host); its validity dates are.
// - A certificate trusted through a CA in the trust list must chain to it, be valid now (and so
//   must its CAs), name the endpoint's host in its subjectAltName (a DNS name, or the address
//   for an endpoint written as one), carry the application URI that the server's endpoint
//   description gives, and have, for every CA of its chain, a revocation list in the trust list
//   that the CA signed, that is not past its next update, and that does not revoke it.
#pragma once

#include <open62541/types.h>

#include <string>

#include "certificates.h"
#include "security_files.h"

namespace opcua {

// Whom the certificate must belong to.
struct expected_server {
  std::string host;             // the endpoint's host: a name, or an address
  std::string application_uri;  // the server's, as its endpoint description gives it
};

// The decision, and what a note tells about it.
struct trust_verdict {
  // Good, or BadCertificateInvalid, BadCertificateUntrusted, BadCertificateTimeInvalid,
  // BadCertificateIssuerTimeInvalid, BadCertificateHostNameInvalid, BadCertificateUriInvalid,
  // BadCertificateRevocationUnknown, BadCertificateRevoked, BadCertificateIssuerRevoked.
  UA_StatusCode status = UA_STATUSCODE_GOOD;
  bool pinned = false;
  // What the certificate holds where it fails: its host names, its application URI, or the CA
  // whose revocation list is missing or unusable ("CN=plant CA, O=...").
  std::string found;
  // What was expected of it: the endpoint's host and the server's application URI.
  std::string expected_host;
  std::string expected_uri;
};

// `presented` is what the server sends: its certificate, possibly followed by the CAs of its
// chain (DER, one after another).
trust_verdict check_server_certificate(const der_bytes& presented, const trust_list& trusted,
                                       const expected_server& expected);

// The server's own certificate of what it presents (the first); empty when nothing parses.
der_bytes leaf_certificate(const der_bytes& presented);

}  // namespace opcua
