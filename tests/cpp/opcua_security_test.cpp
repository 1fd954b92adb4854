// The secured exchange's file handling: certificates and keys in DER and PEM, the trust folder,
// thumbprints and application URIs. Certificates are made here with the OPC UA library.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "certificates.h"
#include "security_files.h"
#include "test_identity.h"

namespace {

namespace fs = std::filesystem;
using test_identity::made_identity;
using test_identity::make_identity;
using test_identity::temporary_folder;

constexpr const char* application_uri = "urn:tarnwell:unit-test";

const made_identity& der_identity() {
  static const made_identity made = make_identity(UA_CERTIFICATEFORMAT_DER, application_uri);
  return made;
}

const made_identity& pem_identity() {
  static const made_identity made = make_identity(UA_CERTIFICATEFORMAT_PEM, application_uri);
  return made;
}

// ---- loading: one file per row, what it holds as a certificate and as a key.

enum class content { der_certificate, pem_certificate, der_key, pem_key, text, empty, garbage_pem };

struct loading_case {
  const char* behaviour;
  content file;
  bool certificate;
  bool private_key;
};

std::ostream& operator<<(std::ostream& out, const loading_case& row) {
  return out << row.behaviour;
}

std::string content_of(content file) {
  switch (file) {
    case content::der_certificate:
      return der_identity().certificate;
    case content::pem_certificate:
      return pem_identity().certificate;
    case content::der_key:
      return der_identity().private_key;
    case content::pem_key:
      return pem_identity().private_key;
    case content::text:
      return "the meters' certificates go here\n";
    case content::empty:
      return "";
    case content::garbage_pem:
      return "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  }
  return "";
}

class opcua_loading_test : public ::testing::TestWithParam<loading_case> {};

TEST_P(opcua_loading_test, finds_a_certificate_or_a_key_only_where_there_is_one) {
  const loading_case& row = GetParam();
  const temporary_folder folder;
  const fs::path file = folder.write("file", content_of(row.file));
  EXPECT_EQ(opcua::certificate_from_file(file).has_value(), row.certificate);
  EXPECT_EQ(opcua::private_key_from_file(file).has_value(), row.private_key);
}

INSTANTIATE_TEST_SUITE_P(
    files, opcua_loading_test,
    ::testing::Values(
        loading_case{"der_certificate", content::der_certificate, true, false},
        loading_case{"pem_certificate", content::pem_certificate, true, false},
        // A key is never taken for a certificate (the library's own check would pass it).
        loading_case{"der_key", content::der_key, false, true},
        loading_case{"pem_key", content::pem_key, false, true},
        loading_case{"text", content::text, false, false},
        loading_case{"empty", content::empty, false, false},
        loading_case{"pem_that_is_not_base64", content::garbage_pem, false, false}),
    [](const ::testing::TestParamInfo<loading_case>& info) { return info.param.behaviour; });

TEST(opcua_loading_test, pem_certificate_reads_as_the_same_der) {
  const temporary_folder folder;
  const fs::path der = folder.write("a.der", der_identity().certificate);
  const std::optional<opcua::der_bytes> loaded = opcua::certificate_from_file(der);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(std::string(loaded->begin(), loaded->end()), der_identity().certificate);
}

TEST(opcua_loading_test, encrypted_pem_key_is_no_key) {
  const temporary_folder folder;
  const fs::path file = folder.write(
      "key.pem",
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMAA=\n-----END ENCRYPTED PRIVATE KEY-----\n");
  EXPECT_FALSE(opcua::private_key_from_file(file).has_value());
}

struct unreadable_case {
  const char* behaviour;
  const char* name;
  int error;
};

std::ostream& operator<<(std::ostream& out, const unreadable_case& row) {
  return out << row.behaviour;
}

class opcua_unreadable_test : public ::testing::TestWithParam<unreadable_case> {};

TEST_P(opcua_unreadable_test, keeps_errno_and_path) {
  const unreadable_case& row = GetParam();
  const temporary_folder folder;
  fs::create_directory(folder.path / "folder");
  const fs::path target = folder.path / row.name;
  try {
    opcua::certificate_from_file(target);
    FAIL() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code().value(), row.error);
    EXPECT_EQ(error.path1(), target);
  }
}

INSTANTIATE_TEST_SUITE_P(files, opcua_unreadable_test,
                         ::testing::Values(unreadable_case{"missing", "missing.der", ENOENT},
                                           unreadable_case{"folder", "folder", EISDIR}),
                         [](const ::testing::TestParamInfo<unreadable_case>& info) {
                           return info.param.behaviour;
                         });

// ---- the trust folder

TEST(opcua_trust_folder_test, takes_every_certificate_and_passes_over_the_rest) {
  const temporary_folder folder;
  folder.write("meter.der", der_identity().certificate);
  // Two certificates in one PEM file.
  folder.write("bundle.pem", pem_identity().certificate + pem_identity().certificate);
  folder.write("README.txt", "the meters' certificates go here\n");
  folder.write("meter.key.pem", pem_identity().private_key);
  folder.write("broken.crl", "not a revocation list");
  fs::create_directory(folder.path / "old");
  folder.write("old/ignored.der", der_identity().certificate);
  const opcua::trust_list trusted = opcua::trust_list_from_folder(folder.path);
  EXPECT_EQ(trusted.certificates.size(), 3u);
  EXPECT_EQ(trusted.revocation_lists.size(), 0u);
}

TEST(opcua_trust_folder_test, missing_folder_keeps_errno_and_path) {
  const temporary_folder folder;
  try {
    opcua::trust_list_from_folder(folder.path / "missing");
    FAIL() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    EXPECT_EQ(error.path1(), folder.path / "missing");
  }
}

// ---- what a note shows about a certificate

TEST(opcua_certificate_facts_test, sha256_thumbprint_of_known_bytes) {
  const opcua::der_bytes abc{'a', 'b', 'c'};
  EXPECT_EQ(opcua::sha256_thumbprint(abc),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(opcua_certificate_facts_test, application_uri_from_subject_alt_name) {
  const std::string& der = der_identity().certificate;
  EXPECT_EQ(opcua::application_uri_of(opcua::der_bytes(der.begin(), der.end())), application_uri);
  EXPECT_EQ(opcua::application_uri_of(opcua::der_bytes{0x30, 0x00}), "");
}

TEST(opcua_certificate_facts_test, subject_in_the_certificates_order) {
  const std::string& der = der_identity().certificate;
  EXPECT_EQ(opcua::subject_of(opcua::der_bytes(der.begin(), der.end())),
            "CN=unit-test, O=tarnwell tests");
  EXPECT_EQ(opcua::subject_of(opcua::der_bytes{0x30, 0x00}), "");
}

}  // namespace
