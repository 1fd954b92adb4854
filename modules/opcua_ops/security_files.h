// The files a secured OPC UA exchange reads: the client's (or a user's) certificate and key, and
// the folder of trusted certificates and revocation lists. Plain C++, no Python headers.
//
// A named file must be a regular file: anything else is refused without ever blocking on it (a
// FIFO would wait for a writer forever). A trust folder's entries that cannot be used are passed
// over: one odd file must not fail every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "certificates.h"

namespace opcua {

// The whole of a regular file. std::filesystem::filesystem_error with the errno and the path
// when it cannot be read: ENOENT, EACCES, ..., EISDIR for a folder, EINVAL for a FIFO, a socket
// or a device.
std::string read_file(const std::filesystem::path& path);

// The certificate in a file (the first, for a PEM file holding several); nothing when the file
// holds none. A key file holds no certificate.
std::optional<der_bytes> certificate_from_file(const std::filesystem::path& path);

// The unencrypted private key in a file (PKCS#1 or PKCS#8, DER or PEM); nothing when the file
// holds none (a certificate, an encrypted key, other text). Only unencrypted keys pass, so that
// the OPC UA library never asks for a key's password on the terminal.
std::optional<der_bytes> private_key_from_file(const std::filesystem::path& path);

// Every certificate and certificate revocation list in a folder: "*.crl" files are revocation
// lists, every other regular file that holds certificates (DER or PEM, several to a PEM file)
// adds them. Entries that are no regular file (folders, FIFOs, links that are broken or loop),
// that cannot be read or that hold nothing are passed over without being opened for reading.
// std::filesystem::filesystem_error when the folder itself cannot be listed.
struct trust_list {
  std::vector<der_bytes> certificates;
  std::vector<der_bytes> revocation_lists;
};
trust_list trust_list_from_folder(const std::filesystem::path& folder);

}  // namespace opcua
