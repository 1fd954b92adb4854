// tarnwell-opcua certificate: this client's application instance certificate and its key.
//
// The subject names the client so that a server's administrator can tell it apart in the
// server's rejected folder (which names files by the subject's common name and the SHA-1
// thumbprint): the common name is --name (the host name by default), the organisation
// --organization (the application URI by default, which tells two clients of one host apart).
#include <open62541/plugin/create_certificate.h>
#include <open62541/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "command_line.h"

namespace tool {
namespace {

// X.509's upper bound for a common name and an organisation name (RFC 5280).
constexpr std::size_t longest_name = 64;

struct byte_string_owner {
  UA_ByteString value = UA_BYTESTRING_NULL;
  byte_string_owner() = default;
  byte_string_owner(const byte_string_owner&) = delete;
  byte_string_owner& operator=(const byte_string_owner&) = delete;
  ~byte_string_owner() { UA_ByteString_clear(&value); }
  opcua::der_bytes bytes() const { return opcua::der_bytes(value.data, value.data + value.length); }
};

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') {
    return "localhost";
  }
  return name;
}

// The first `longest_name` bytes of `text`, not cutting a UTF-8 character in two.
std::string at_most_longest_name(const std::string& text) {
  if (text.size() <= longest_name) {
    return text;
  }
  std::size_t end = longest_name;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

// A subject's value as the certificate writer reads it: every character that would end the
// value or the attribute, and a leading "#" or space and a trailing space, written as a
// backslash and its two hex digits (a backslash before the character itself would be taken for
// the end of the value when it is a comma after an escaped backslash).
std::string escaped_name_value(const std::string& value) {
  static const std::string special = ",+\"\\<>;=";
  std::string escaped;
  for (std::size_t index = 0; index < value.size(); ++index) {
    const char c = value[index];
    const bool at_edge =
        (index == 0 && (c == '#' || c == ' ')) || (index + 1 == value.size() && c == ' ');
    if (at_edge || special.find(c) != std::string::npos) {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "\\%02x", static_cast<unsigned char>(c));
      escaped += hex;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// A subject attribute's value from the command line: refused when empty, too long or holding a
// control character.
std::string name_value(const std::string& option, const std::string& value) {
  if (value.empty() || value.size() > longest_name) {
    usage_error(option + " must be 1 to 64 bytes long");
  }
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      usage_error(option + " must not hold control characters");
    }
  }
  return value;
}

long days_from(const arguments& parsed) {
  const std::optional<std::string> text = parsed.value("--days");
  if (!text) {
    return 365;
  }
  char* end = nullptr;
  const long days = std::strtol(text->c_str(), &end, 10);
  if (end == text->c_str() || *end != '\0' || days < 1 || days > 3650) {
    usage_error("--days must be a whole number from 1 to 3650, not " + *text);
  }
  return days;
}

// What the certificate says about the client.
struct client_names {
  std::string application_uri;
  std::string common_name;
  std::string organization;
  std::string host;
};

client_names names_from(const arguments& parsed) {
  client_names names;
  names.host = host_name();
  names.application_uri =
      parsed.value("--application-uri").value_or("urn:" + names.host + ":tarnwell");
  if (names.application_uri.empty() || names.application_uri.find(',') != std::string::npos) {
    usage_error("--application-uri must be a URI without commas, such as urn:plant:tarnwell");
  }
  names.common_name =
      name_value("--name", parsed.value("--name").value_or(at_most_longest_name(names.host)));
  names.organization = name_value(
      "--organization",
      parsed.value("--organization").value_or(at_most_longest_name(names.application_uri)));
  return names;
}

// A new self-signed certificate and its 2048-bit RSA key, both DER.
void create_certificate(const client_names& names, long days, byte_string_owner& key,
                        byte_string_owner& certificate) {
  const std::string common_name = "CN=" + escaped_name_value(names.common_name);
  const std::string organization = "O=" + escaped_name_value(names.organization);
  const std::string uri_name = "URI:" + names.application_uri;
  const std::string dns_name = "DNS:" + names.host;
  UA_String subject[] = {UA_STRING(const_cast<char*>(common_name.c_str())),
                         UA_STRING(const_cast<char*>(organization.c_str()))};
  UA_String alternative_names[] = {UA_STRING(const_cast<char*>(uri_name.c_str())),
                                   UA_STRING(const_cast<char*>(dns_name.c_str()))};
  UA_UInt16 key_bits = 2048;
  UA_UInt16 valid_days = static_cast<UA_UInt16>(days);
  UA_KeyValuePair settings[2];
  settings[0].key = UA_QUALIFIEDNAME(0, const_cast<char*>("key-size-bits"));
  UA_Variant_setScalar(&settings[0].value, &key_bits, &UA_TYPES[UA_TYPES_UINT16]);
  settings[1].key = UA_QUALIFIEDNAME(0, const_cast<char*>("expires-in-days"));
  UA_Variant_setScalar(&settings[1].value, &valid_days, &UA_TYPES[UA_TYPES_UINT16]);
  UA_KeyValueMap parameters = {2, settings};
  // The library logs through this; the command's own lines are its whole output.
  UA_Logger silent_logger = {nullptr, nullptr, nullptr};
  const UA_StatusCode status =
      UA_CreateCertificate(&silent_logger, subject, 2, alternative_names, 2,
                           UA_CERTIFICATEFORMAT_DER, &parameters, &key.value, &certificate.value);
  if (status != UA_STATUSCODE_GOOD) {
    fail(std::string("cannot make the certificate: OPC UA status ") + UA_StatusCode_name(status));
  }
}

}  // namespace

int certificate_command(const std::vector<std::string>& words) {
  const arguments parsed = parse_arguments(
      words, {"--out", "--application-uri", "--days", "--name", "--organization"}, {});
  if (!parsed.positionals.empty()) {
    usage_error("unexpected argument: " + parsed.positionals[0]);
  }
  const std::optional<std::string> out = parsed.value("--out");
  if (!out) {
    usage_error("certificate needs --out DIR");
  }
  const long days = days_from(parsed);
  const client_names names = names_from(parsed);

  std::error_code error;
  std::filesystem::create_directories(*out, error);
  if (error) {
    fail("cannot make the folder " + *out + ": " + error.message());
  }
  const std::filesystem::path certificate_path = std::filesystem::path(*out) / "certificate.der";
  const std::filesystem::path key_path = std::filesystem::path(*out) / "private_key.der";
  for (const std::filesystem::path& path : {certificate_path, key_path}) {
    if (std::filesystem::symlink_status(path, error).type() !=
        std::filesystem::file_type::not_found) {
      fail("cannot write " + path.string() +
           ": File exists (remove it first, or choose another --out)");
    }
  }

  byte_string_owner key;
  byte_string_owner certificate;
  create_certificate(names, days, key, certificate);
  write_new_file(key_path, key.bytes(), 0600);
  write_new_file(certificate_path, certificate.bytes(), 0644);

  const opcua::der_bytes der = certificate.bytes();
  std::printf("certificate: %s\n", certificate_path.c_str());
  std::printf("private key: %s (mode 0600)\n", key_path.c_str());
  std::printf("subject: %s\n", opcua::subject_of(der).c_str());
  std::printf("application URI: %s\n", opcua::application_uri_of(der).c_str());
  std::printf("SHA-1: %s\n", opcua::sha1_thumbprint(der).c_str());
  std::printf("SHA-256: %s\n", opcua::sha256_thumbprint(der).c_str());
  std::printf("valid until: %s\n", opcua::validity_of(der).not_after.c_str());
  return 0;
}

}  // namespace tool
