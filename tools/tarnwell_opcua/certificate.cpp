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
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "command_line.h"
#include "security_files.h"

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

// The file names of a certificate and its key in --out: the ones in use, the renewed pair that
// waits to be switched to, and an old pair kept beside under the date it expires.
struct pair_paths {
  std::filesystem::path certificate;
  std::filesystem::path private_key;
};

pair_paths current_pair(const std::filesystem::path& folder) {
  return {folder / "certificate.der", folder / "private_key.der"};
}

pair_paths next_pair(const std::filesystem::path& folder) {
  return {folder / "certificate.next.der", folder / "private_key.next.der"};
}

pair_paths kept_pair(const std::filesystem::path& folder, const opcua::der_bytes& certificate) {
  const std::string until = opcua::validity_of(certificate).not_after.substr(0, 10);
  return {folder / ("certificate-until-" + until + ".der"),
          folder / ("private_key-until-" + until + ".der")};
}

bool name_taken(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() !=
         std::filesystem::file_type::not_found;
}

void refuse_existing(const pair_paths& pair) {
  for (const std::filesystem::path& path : {pair.certificate, pair.private_key}) {
    if (name_taken(path)) {
      fail("cannot write " + path.string() +
           ": File exists (remove it first, or choose another --out)");
    }
  }
}

void print_pair(const pair_paths& pair, const opcua::der_bytes& der) {
  std::printf("certificate: %s\n", pair.certificate.c_str());
  std::printf("private key: %s (mode 0600)\n", pair.private_key.c_str());
  std::printf("subject: %s\n", printable(opcua::subject_of(der)).c_str());
  std::printf("application URI: %s\n", printable(opcua::application_uri_of(der)).c_str());
  std::printf("SHA-1: %s\n", opcua::sha1_thumbprint(der).c_str());
  std::printf("SHA-256: %s\n", opcua::sha256_thumbprint(der).c_str());
  std::printf("valid until: %s\n", opcua::validity_of(der).not_after.c_str());
}

// Makes a new key and certificate and writes both (the key first, mode 0600).
opcua::der_bytes make_pair(const client_names& names, long days, const pair_paths& pair) {
  byte_string_owner key;
  byte_string_owner certificate;
  create_certificate(names, days, key, certificate);
  write_new_file(pair.private_key, key.bytes(), 0600);
  write_new_file(pair.certificate, certificate.bytes(), 0644);
  return certificate.bytes();
}

// The certificate in use in --out, which a renewal starts from.
opcua::der_bytes current_certificate(const std::filesystem::path& path) {
  std::optional<opcua::der_bytes> certificate;
  try {
    certificate = opcua::certificate_from_file(path);
  } catch (const std::filesystem::filesystem_error& error) {
    fail("nothing to renew: cannot read " + path.string() + ": " + error.code().message());
  }
  if (!certificate) {
    fail("nothing to renew: " + path.string() + " holds no certificate");
  }
  return *certificate;
}

// The same application URI, names and host as the certificate being renewed.
client_names names_of(const opcua::der_bytes& certificate) {
  client_names names;
  names.application_uri = opcua::application_uri_of(certificate);
  const opcua::subject_names subject = opcua::subject_names_of(certificate);
  names.common_name = subject.common_name;
  names.organization = subject.organization;
  const opcua::host_names hosts = opcua::host_names_of(certificate);
  names.host = hosts.dns_names.empty() ? host_name() : hosts.dns_names.front();
  if (names.application_uri.empty() || names.common_name.empty()) {
    fail("cannot renew a certificate without an application URI and a common name");
  }
  if (names.organization.empty()) {
    names.organization = at_most_longest_name(names.application_uri);
  }
  return names;
}

// --renew: the new pair beside the one in use, so that the server's administrator can trust it
// before the client switches to it; nothing the client reads changes yet.
int stage_renewal(const std::filesystem::path& folder, long days) {
  const pair_paths current = current_pair(folder);
  const pair_paths next = next_pair(folder);
  const opcua::der_bytes old = current_certificate(current.certificate);
  if (name_taken(next.certificate) || name_taken(next.private_key)) {
    fail("a renewed certificate waits in " + next.certificate.string() +
         ": switch to it with --renew --switch, or remove it and its key first");
  }
  const opcua::der_bytes renewed = make_pair(names_of(old), days, next);
  print_pair(next, renewed);
  std::printf("in use until the switch: %s (valid until %s)\n", current.certificate.c_str(),
              opcua::validity_of(old).not_after.c_str());
  std::printf(
      "next: have the server's administrator trust %s (beside the one in use), then run: "
      "tarnwell-opcua certificate --out %s --renew --switch\n",
      next.certificate.c_str(), folder.c_str());
  return 0;
}

// --renew --switch: the renewed pair put in place of the one in use, which is kept beside under
// its expiry date. Both new files were written whole before; the two renames follow each other
// at once, so a reader meets a mixed pair only in that instant.
int switch_renewal(const std::filesystem::path& folder) {
  const pair_paths current = current_pair(folder);
  const pair_paths next = next_pair(folder);
  const opcua::der_bytes old = current_certificate(current.certificate);
  for (const std::filesystem::path& path : {next.certificate, next.private_key}) {
    if (!name_taken(path)) {
      fail("no renewed certificate to switch to: " + path.string() +
           " is missing (make it with --renew first)");
    }
  }
  const pair_paths kept = kept_pair(folder, old);
  refuse_existing(kept);
  std::error_code error;
  for (const auto& [from, to] : {std::pair{current.certificate, kept.certificate},
                                 std::pair{current.private_key, kept.private_key}}) {
    std::filesystem::create_hard_link(from, to, error);
    if (error) {
      fail("cannot keep " + from.string() + " as " + to.string() + ": " + error.message());
    }
  }
  for (const auto& [from, to] : {std::pair{next.certificate, current.certificate},
                                 std::pair{next.private_key, current.private_key}}) {
    std::filesystem::rename(from, to, error);
    if (error) {
      fail("cannot move " + from.string() + " to " + to.string() + ": " + error.message());
    }
  }
  const opcua::der_bytes renewed = current_certificate(current.certificate);
  print_pair(current, renewed);
  std::printf("kept: %s and %s (valid until %s)\n", kept.certificate.c_str(),
              kept.private_key.c_str(), opcua::validity_of(old).not_after.c_str());
  return 0;
}

}  // namespace

int certificate_command(const std::vector<std::string>& words) {
  const arguments parsed =
      parse_arguments(words, {"--out", "--application-uri", "--days", "--name", "--organization"},
                      {"--renew", "--switch"});
  if (!parsed.positionals.empty()) {
    usage_error("unexpected argument: " + parsed.positionals[0]);
  }
  const std::optional<std::string> out = parsed.value("--out");
  if (!out) {
    usage_error("certificate needs --out DIR");
  }
  const bool renew = parsed.flags.count("--renew") != 0;
  if (parsed.flags.count("--switch") != 0 && !renew) {
    usage_error("--switch goes with --renew");
  }
  if (renew) {
    for (const char* option : {"--application-uri", "--name", "--organization"}) {
      if (parsed.value(option)) {
        usage_error(std::string(option) +
                    " does not go with --renew: a renewed certificate "
                    "keeps the names and the application URI of the one it replaces");
      }
    }
    if (parsed.flags.count("--switch") != 0) {
      if (parsed.value("--days")) {
        usage_error("--days does not go with --switch");
      }
      return switch_renewal(*out);
    }
    return stage_renewal(*out, days_from(parsed));
  }
  const long days = days_from(parsed);
  const client_names names = names_from(parsed);

  std::error_code error;
  std::filesystem::create_directories(*out, error);
  if (error) {
    fail("cannot make the folder " + *out + ": " + error.message());
  }
  const pair_paths pair = current_pair(*out);
  refuse_existing(pair);
  print_pair(pair, make_pair(names, days, pair));
  return 0;
}

}  // namespace tool
