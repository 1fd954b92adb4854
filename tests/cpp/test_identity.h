// Certificates for the OPC UA tests, made with the library, and a temporary folder for files.
#pragma once

#include <open62541/plugin/create_certificate.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_identity {

namespace fs = std::filesystem;

// A certificate and its key as the library makes them, in one format.
struct made_identity {
  std::string certificate;
  std::string private_key;
};

inline made_identity make_identity(UA_CertificateFormat format, const std::string& uri) {
  std::string uri_name = "URI:" + uri;
  UA_String subject[] = {UA_STRING(const_cast<char*>("CN=unit-test")),
                         UA_STRING(const_cast<char*>("O=tarnwell tests"))};
  UA_String alt_names[] = {UA_STRING(uri_name.data()),
                           UA_STRING(const_cast<char*>("DNS:localhost"))};
  UA_ByteString key = UA_BYTESTRING_NULL;
  UA_ByteString certificate = UA_BYTESTRING_NULL;
  const UA_Logger silent{nullptr, nullptr, nullptr};
  const UA_StatusCode status =
      UA_CreateCertificate(&silent, subject, 2, alt_names, 2, format, nullptr, &key, &certificate);
  made_identity made{std::string(reinterpret_cast<char*>(certificate.data), certificate.length),
                     std::string(reinterpret_cast<char*>(key.data), key.length)};
  UA_ByteString_clear(&key);
  UA_ByteString_clear(&certificate);
  if (status != UA_STATUSCODE_GOOD) {
    throw std::runtime_error("the library made no certificate");
  }
  return made;
}

// A folder of its own under the system's temporary folder, removed with everything in it.
struct temporary_folder {
  fs::path path;
  temporary_folder() {
    std::string pattern = (fs::temp_directory_path() / "opcua_security_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("no temporary folder");
    }
    path = pattern;
  }
  temporary_folder(const temporary_folder&) = delete;
  temporary_folder& operator=(const temporary_folder&) = delete;
  ~temporary_folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }

  fs::path write(const std::string& name, const std::string& content) const {
    const fs::path file = path / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
};

}  // namespace test_identity
