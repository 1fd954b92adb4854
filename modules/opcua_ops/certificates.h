// Certificates, keys and revocation lists as bytes, read with mbedTLS's own x509 and pk parsers
// (the libraries the OPC UA library encrypts with): what a byte string holds, and the facts a
// user compares (thumbprints, subject, validity, application URI). Plain C++, no Python headers.
//
// Everything leaves here as DER: the library reads PEM only when it ends with a null byte, which
// it adds only in some cases.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace opcua {

using der_bytes = std::vector<unsigned char>;

// Every X.509 certificate in `data`: its PEM blocks, or DER certificates one after another (a
// chain as a server sends it). Anything that does not parse is left out.
std::vector<der_bytes> certificates_in(const std::string& data);

// Every certificate revocation list in `data` (PEM blocks, or one DER list).
std::vector<der_bytes> revocation_lists_in(const std::string& data);

// The unencrypted private key in `data` (PKCS#1 or PKCS#8, DER or PEM) as DER; nothing for an
// encrypted key, a certificate or anything else.
std::optional<der_bytes> private_key_in(const std::string& data);

// What kind of public key a certificate or private key holds.
enum class key_kind { rsa, other };
key_kind key_kind_of_certificate(const der_bytes& certificate);
key_kind key_kind_of_private_key(const der_bytes& private_key);

// Whether the private key is the one whose public half the certificate holds.
bool key_matches_certificate(const der_bytes& private_key, const der_bytes& certificate);

// A certificate's thumbprints as lower-case hexadecimal digits: SHA-1 (40 digits, the name OPC UA
// servers give certificate files) and SHA-256 (64 digits).
std::string sha1_thumbprint(const der_bytes& der);
std::string sha256_thumbprint(const der_bytes& der);

// "SHA-1 <hex>, SHA-256 <hex>": how every note and tool line names a certificate.
std::string thumbprints_of(const der_bytes& der);

// A certificate's validity as two texts "YYYY-MM-DD HH:MM:SS UTC" (not before, not after); both
// empty when the bytes are no certificate.
struct validity_dates {
  std::string not_before;
  std::string not_after;
};
validity_dates validity_of(const der_bytes& certificate);

// The end of a certificate's validity in ISO 8601, UTC ("2027-12-12T23:30:00Z"); empty when the
// bytes are no certificate.
std::string not_after_iso8601(const der_bytes& certificate);

// A certificate's subject as "CN=..., O=..." (in the certificate's order); empty when the bytes
// are no certificate.
std::string subject_of(const der_bytes& certificate);

// The common name (CN) and organisation (O) of a certificate's subject, as written; empty for one
// it does not hold.
struct subject_names {
  std::string common_name;
  std::string organization;
};
subject_names subject_names_of(const der_bytes& certificate);

// Whether the certificate is past its validity, or not valid yet, now.
bool is_valid_now(const der_bytes& certificate);

// Whole days from now to the end of the certificate's validity (negative once it has ended).
long days_left(const der_bytes& certificate);

// The first URI in a certificate's subjectAltName (an OPC UA application's URI); empty when there
// is none.
std::string application_uri_of(const der_bytes& certificate);

// The DNS names and IP addresses (as text, "192.0.2.7" or "2001:db8::7") in a certificate's
// subjectAltName.
struct host_names {
  std::vector<std::string> dns_names;
  std::vector<std::string> addresses;
};
host_names host_names_of(const der_bytes& certificate);

}  // namespace opcua
