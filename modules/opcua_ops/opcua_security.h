// What a secured OPC UA exchange needs from files, in plain C++ (no Python headers): the client's
// certificate and key, the folder of trusted certificates (and revocation lists), and the facts a
// caller shows about a certificate (its SHA-256 thumbprint, its application URI).
//
// Files are DER or PEM; PEM is converted to DER here, so the library only ever sees DER (mbedtls
// reads PEM only when it ends with a null byte, which the library adds only in some cases).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace opcua {

using der_bytes = std::vector<unsigned char>;

// The whole file; std::filesystem::filesystem_error (with errno and the path) when it cannot be
// read.
std::string read_file(const std::filesystem::path& path);

// The certificate in a file (the first, for PEM holding several); nothing when the file holds
// none. A key file passes no certificate check.
std::optional<der_bytes> certificate_from_file(const std::filesystem::path& path);

// The unencrypted private key in a file (PKCS#1 or PKCS#8, DER or PEM); nothing when the file
// holds none (a certificate, an encrypted key, other text). The key is checked here so that the
// library never asks for a key's password on the terminal.
std::optional<der_bytes> private_key_from_file(const std::filesystem::path& path);

// Every certificate and certificate revocation list in a folder, each regular file read once:
// "*.crl" files are revocation lists, every other file that holds certificates (DER or PEM,
// several to a PEM file) adds them; anything else in the folder is passed over.
struct trust_list {
  std::vector<der_bytes> certificates;
  std::vector<der_bytes> revocation_lists;
};
trust_list trust_list_from_folder(const std::filesystem::path& folder);

// The SHA-256 digest of a certificate's DER bytes, as 64 lower-case hexadecimal digits: the
// thumbprint a user compares with what the server's administrator shows.
std::string sha256_thumbprint(const der_bytes& der);

// A certificate's validity as two texts "YYYY-MM-DD HH:MM:SS UTC" (not before, not after); both
// empty when the certificate holds no readable validity.
struct validity_dates {
  std::string not_before;
  std::string not_after;
};
validity_dates validity_of(const der_bytes& certificate);

// A certificate's subject as "CN=..., O=..." (in the certificate's order; an attribute type
// without a short name as its dotted OID); empty when the certificate holds none.
std::string subject_of(const der_bytes& certificate);

// The URI in a certificate's subjectAltName (an OPC UA application's URI); empty when there is
// none.
std::string application_uri_of(const der_bytes& certificate);

}  // namespace opcua
