// tarnwell-opcua: the certificates and the trust a secured meter needs, and a look at its
// variables.
//
//   tarnwell-opcua certificate --out DIR [--application-uri URI] [--days N]
//   tarnwell-opcua trust ENDPOINT --trust-list DIR [--yes]
//   tarnwell-opcua browse ENDPOINT [security options]
//
// "certificate" makes the client's application instance certificate and its 2048-bit RSA key
// (the key written with mode 0600); the source op presents the application URI written in it.
// "trust" fetches a server's certificate from its endpoint, shows what a user compares with the
// server's administrator, and saves it into a trust folder only with --yes. "browse" connects as
// the source op does (the same security options as its payload keys, the same reasons for a
// failed connect) and prints every variable of the server's own namespaces.
//
// A failure is one line on stderr and exit 1; a wrong command line is exit 2.
#include <fcntl.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/create_certificate.h>
#include <open62541/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "file_descriptor.h"
#include "host_lookup.h"
#include "opcua_advice.h"
#include "opcua_exchange.h"
#include "secured_client.h"
#include "security_files.h"
#include "security_keys.h"

namespace {

// Used as the prefix of the error line main prints.
constexpr const char* program = "tarnwell-opcua";

// Appended by usage_error to the message of every command-line error, and printed first by --help.
constexpr const char* usage =
    "usage: tarnwell-opcua certificate --out DIR [--application-uri URI] [--days N]\n"
    "       tarnwell-opcua trust ENDPOINT --trust-list DIR [--yes]\n"
    "       tarnwell-opcua browse ENDPOINT [--security-mode MODE] [--security-policy POLICY]\n"
    "                             [--certificate PATH --private-key PATH] [--trust-list DIR]\n"
    "                             [--username NAME --password-env VAR]\n"
    "                             [--user-certificate PATH --user-private-key PATH]\n";

constexpr const char* help_text =
    "\n"
    "certificate  makes this client's certificate (certificate.der, valid for --days, 365 by\n"
    "             default) and its 2048-bit RSA key (private_key.der, mode 0600) in --out, with\n"
    "             the application URI the meter sees (--application-uri, by default\n"
    "             urn:<host name>:tarnwell); prints the paths, the SHA-256 thumbprint and the\n"
    "             expiry. Existing files are never overwritten.\n"
    "trust        fetches the server's certificate from ENDPOINT and prints its SHA-256\n"
    "             thumbprint, subject and validity; with --yes it is saved into --trust-list\n"
    "             (compare the thumbprint with what the server's administrator shows first).\n"
    "browse       prints every variable of the server's own namespaces: its node id (ns= and\n"
    "             nsu= forms), data type, current value and status, one per line, separated by\n"
    "             tabs. The security options are the source op's keys: --security-mode (None,\n"
    "             Sign, SignAndEncrypt), --security-policy (Basic256Sha256,\n"
    "             Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss), --certificate, --private-key,\n"
    "             --trust-list, --username with --password-env (the name of the environment\n"
    "             variable that holds the password), --user-certificate, --user-private-key.\n"
    "\n"
    "A failure prints one line and exits 1; a wrong command line exits 2.\n";

// Thrown to end the command: main prints it and exits with its code, after every owner on the
// way (client, files, the library's values) has let go.
struct command_failure : std::runtime_error {
  // 2 for a command line or security setting that cannot work, 1 for a failure while carrying it
  // out; main returns it as the process status.
  int exit_code;
  command_failure(int code, const std::string& message)
      : std::runtime_error(message), exit_code(code) {}
};

// The message carries its own line break and the usage, because main prints what() as it is.
[[noreturn]] void usage_error(const std::string& message) {
  throw command_failure(2, message + "\n" + usage);
}

// The line break is added here because main's format prints what() with none of its own.
[[noreturn]] void fail(const std::string& message) { throw command_failure(1, message + "\n"); }

// The command line after the command's name: options with a value, flags, and positionals.
struct arguments {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> positionals;

  // nullopt only when the option was not given. An option given with an empty value yields an
  // empty string, which callers must check themselves.
  std::optional<std::string> value(const std::string& option) const {
    const auto found = values.find(option);
    return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
};

// Starts at argv[2]: argv[0] is the program and argv[1] the command that run dispatched on. Each
// value option consumes the next argument, even one that begins with "-".
arguments parse_arguments(int argc, char** argv, const std::set<std::string>& value_options,
                          const std::set<std::string>& flag_options) {
  arguments parsed;
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (value_options.count(argument) != 0) {
      if (i + 1 >= argc) {
        usage_error(argument + " needs a value");
      }
      // emplace fails for an option already present, so a repeated option is refused instead of
      // one value silently winning.
      if (!parsed.values.emplace(argument, argv[++i]).second) {
        usage_error(argument + " is given twice");
      }
    } else if (flag_options.count(argument) != 0) {
      parsed.flags.insert(argument);
    } else if (argument.rfind("-", 0) == 0) {
      usage_error("unknown option: " + argument);
    } else {
      parsed.positionals.push_back(argument);
    }
  }
  return parsed;
}

std::string one_endpoint(const arguments& parsed) {
  if (parsed.positionals.size() != 1) {
    usage_error("give one ENDPOINT, such as opc.tcp://meter.example:4840");
  }
  return parsed.positionals[0];
}

// ---- values the library hands out, each owned by a scope

struct byte_string_owner {
  UA_ByteString value = UA_BYTESTRING_NULL;
  byte_string_owner() = default;
  byte_string_owner(const byte_string_owner&) = delete;
  byte_string_owner& operator=(const byte_string_owner&) = delete;
  ~byte_string_owner() { UA_ByteString_clear(&value); }
  opcua::der_bytes bytes() const { return opcua::der_bytes(value.data, value.data + value.length); }
};

template <typename T>
struct array_owner {
  T* data = nullptr;
  std::size_t size = 0;
  const UA_DataType* type;
  explicit array_owner(const UA_DataType* array_type) : type(array_type) {}
  array_owner(const array_owner&) = delete;
  array_owner& operator=(const array_owner&) = delete;
  ~array_owner() { UA_Array_delete(data, size, type); }
};

// Owns a string the library prints into; text() copies value.length bytes, since a UA_String
// carries no terminating zero.
struct string_owner {
  UA_String value = UA_STRING_NULL;
  string_owner() = default;
  string_owner(const string_owner&) = delete;
  string_owner& operator=(const string_owner&) = delete;
  ~string_owner() { UA_String_clear(&value); }
  std::string text() const {
    return std::string(reinterpret_cast<const char*>(value.data), value.length);
  }
};

// Copies by length, so any zero bytes inside the text are kept rather than ending it.
std::string text_of(const UA_String& text) {
  return std::string(reinterpret_cast<const char*>(text.data), text.length);
}

// A command waits for each answer up to the configured timeout; nothing stops it sooner.
bool never_stop() { return false; }

// ---- certificate

std::string host_name() {
  // One byte of the buffer is never handed to gethostname, so the zeroed last byte still ends the
  // name if it is truncated; a failure or an empty name gives "localhost".
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') {
    return "localhost";
  }
  return name;
}

// Writes `bytes` into a new file (never over an existing one) with `mode`.
void write_new_file(const std::filesystem::path& path, const opcua::der_bytes& bytes, mode_t mode) {
  tarnwell::file_descriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!file.is_open()) {
    // errno is saved before the message is built, since the string operations may change it before
    // the EEXIST test.
    const int error = errno;
    fail("cannot write " + path.string() + ": " + std::strerror(error) +
         (error == EEXIST ? " (remove it first, or choose another --out)" : ""));
  }
  // The mode asked for holds whatever the umask says (a key stays 0600).
  ::fchmod(file.get(), mode);
  std::size_t written = 0;
  // write may accept fewer bytes than asked, so the loop resumes at the offset reached; EINTR
  // repeats the same write.
  while (written < bytes.size()) {
    const ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    written += static_cast<std::size_t>(count);
  }
  // A failing close is reported like a failed write, so the command never reports a file as
  // written when closing it failed.
  if (!file.close()) {
    fail("cannot write " + path.string() + ": " + std::strerror(errno));
  }
}

// Order: parse and check every option, make the folder, refuse existing files, generate the key
// and certificate, write the key and then the certificate, then print what was written. Each
// refusal comes before anything is written.
int make_certificate(int argc, char** argv) {
  const arguments parsed =
      parse_arguments(argc, argv, {"--out", "--application-uri", "--days"}, {});
  if (!parsed.positionals.empty()) {
    usage_error("unexpected argument: " + parsed.positionals[0]);
  }
  const std::optional<std::string> out = parsed.value("--out");
  if (!out) {
    usage_error("certificate needs --out DIR");
  }
  // The host name feeds the default URI, the common name and the DNS alternative name, so for a
  // host plc7 they read urn:plc7:tarnwell, CN=tarnwell@plc7 and DNS:plc7.
  const std::string host = host_name();
  const std::string application_uri =
      parsed.value("--application-uri").value_or("urn:" + host + ":tarnwell");
  long days = 365;
  if (const std::optional<std::string> text = parsed.value("--days")) {
    char* end = nullptr;
    // end must reach the terminator, so "30d" and "" are refused; strtol itself accepts leading
    // spaces and a sign, so "+30" gives 30. The 1 to 3650 range keeps the UA_UInt16 cast below
    // exact.
    days = std::strtol(text->c_str(), &end, 10);
    if (end == text->c_str() || *end != '\0' || days < 1 || days > 3650) {
      usage_error("--days must be a whole number from 1 to 3650, not " + *text);
    }
  }
  // Checked after --days, so with both wrong the --days message is the one shown.
  if (application_uri.empty() || application_uri.find(',') != std::string::npos) {
    usage_error("--application-uri must be a URI without commas, such as urn:plant:tarnwell");
  }

  std::error_code error;
  // create_directories does not fail when the folder already exists; only a real failure sets
  // error.
  std::filesystem::create_directories(*out, error);
  if (error) {
    fail("cannot make the folder " + *out + ": " + error.message());
  }
  const std::filesystem::path certificate_path = std::filesystem::path(*out) / "certificate.der";
  const std::filesystem::path key_path = std::filesystem::path(*out) / "private_key.der";
  // Both names are checked before the key is generated, so an existing certificate.der stops the
  // command before anything is written; O_EXCL in write_new_file still refuses a file that appears
  // in between.
  for (const std::filesystem::path& path : {certificate_path, key_path}) {
    if (std::filesystem::exists(path, error)) {
      fail("cannot write " + path.string() +
           ": File exists (remove it first, or choose another --out)");
    }
  }

  const std::string common_name = "CN=tarnwell@" + host;
  const std::string organization = "O=tarnwell";
  const std::string uri_name = "URI:" + application_uri;
  const std::string dns_name = "DNS:" + host;
  UA_String subject[] = {UA_STRING(const_cast<char*>(common_name.c_str())),
                         UA_STRING(const_cast<char*>(organization.c_str()))};
  UA_String alternative_names[] = {UA_STRING(const_cast<char*>(uri_name.c_str())),
                                   UA_STRING(const_cast<char*>(dns_name.c_str()))};
  // The library reads these settings by their names, each as a UInt16 scalar; the variants point
  // at these locals, which live until UA_CreateCertificate returns.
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
  // Owned from before the call, so whatever the library allocates into them is cleared on every
  // path, including the throw from fail below.
  byte_string_owner key;
  byte_string_owner certificate;
  const UA_StatusCode status =
      UA_CreateCertificate(&silent_logger, subject, 2, alternative_names, 2,
                           UA_CERTIFICATEFORMAT_DER, &parameters, &key.value, &certificate.value);
  if (status != UA_STATUSCODE_GOOD) {
    fail(std::string("cannot make the certificate: OPC UA status ") + UA_StatusCode_name(status));
  }

  // The key is written first, so a failure never leaves a certificate whose key was not written.
  write_new_file(key_path, key.bytes(), 0600);
  write_new_file(certificate_path, certificate.bytes(), 0644);
  // The printed URI, thumbprint and expiry are read back from the certificate made, not taken from
  // the options.
  const opcua::der_bytes der = certificate.bytes();
  std::printf("certificate: %s\n", certificate_path.c_str());
  std::printf("private key: %s (mode 0600)\n", key_path.c_str());
  std::printf("application URI: %s\n", opcua::application_uri_of(der).c_str());
  std::printf("SHA-256: %s\n", opcua::sha256_thumbprint(der).c_str());
  std::printf("valid until: %s\n", opcua::validity_of(der).not_after.c_str());
  return 0;
}

// ---- trust

int trust_server(int argc, char** argv) {
  // Order: parse, fetch the endpoints over a channel without security, pick the server's
  // certificate, print it, and save it only with --yes.
  const arguments parsed = parse_arguments(argc, argv, {"--trust-list"}, {"--yes"});
  const std::string endpoint = one_endpoint(parsed);
  const std::optional<std::string> folder = parsed.value("--trust-list");
  if (!folder) {
    usage_error("trust needs --trust-list DIR");
  }
  // The endpoint reaches the library as a C string, which would end at a null byte inside it.
  if (endpoint.find('\0') != std::string::npos) {
    fail("cannot fetch the server's certificate: the endpoint holds a null byte; remove it");
  }

  opcua::client_ptr client = opcua::new_client();
  // A channel without security and without a session: the endpoints are asked for before any
  // identity is chosen, so a server that takes no anonymous session still answers.
  UA_ClientConfig* config = UA_Client_getConfig(client.get());
  config->securityMode = UA_MESSAGESECURITYMODE_NONE;
  // The policy URI already held is cleared before the new allocated one is assigned, so the config
  // owns just the new string.
  UA_String_clear(&config->securityPolicyUri);
  config->securityPolicyUri = UA_STRING_ALLOC("http://opcfoundation.org/UA/SecurityPolicy#None");
  // With an endpoint configured the library skips its own choice of endpoint, which would
  // fail against a server whose endpoints all need security or a user name.
  UA_EndpointDescription_clear(&config->endpoint);
  config->endpoint.endpointUrl = UA_STRING_ALLOC(endpoint.c_str());
  config->endpoint.securityMode = UA_MESSAGESECURITYMODE_NONE;
  config->endpoint.securityPolicyUri =
      UA_STRING_ALLOC("http://opcfoundation.org/UA/SecurityPolicy#None");
  // Declared before the lookup and the connect, so once UA_Client_getEndpoints fills it the array
  // is deleted on every way out, including each fail below.
  array_owner<UA_EndpointDescription> endpoints(&UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
  // A host name that does not resolve is told apart as the source op tells it.
  const opcua::host_lookup_result lookup =
      opcua::look_up_endpoint_host(client, endpoint, never_stop);
  if (lookup.status != UA_STATUSCODE_GOOD) {
    opcua::connect_result connect;
    connect.status = lookup.status;
    connect.unresolved_host = lookup.unresolved_host;
    connect.host_lookup_error = lookup.error;
    fail("cannot fetch the server's certificate from " + endpoint + ": " +
         opcua::connect_failure_reason(endpoint, connect, {}, {}));
  }
  // Only a secure channel is opened, never a session; GetEndpoints is asked over it. A failure of
  // either step reaches the same message, with only the status set.
  UA_StatusCode status = UA_Client_connectSecureChannel(client.get(), endpoint.c_str());
  if (status == UA_STATUSCODE_GOOD) {
    status =
        UA_Client_getEndpoints(client.get(), endpoint.c_str(), &endpoints.size, &endpoints.data);
  }
  if (status != UA_STATUSCODE_GOOD) {
    opcua::connect_result connect;
    connect.status = status;
    fail("cannot fetch the server's certificate from " + endpoint + ": " +
         opcua::connect_failure_reason(endpoint, connect, {}, {}));
  }
  std::optional<opcua::der_bytes> certificate;
  // The first endpoint that carries a non-empty certificate is taken; the loop stops once one is
  // found.
  for (std::size_t index = 0; index < endpoints.size && !certificate; ++index) {
    const UA_ByteString& offered = endpoints.data[index].serverCertificate;
    if (offered.length > 0) {
      certificate = opcua::der_bytes(offered.data, offered.data + offered.length);
    }
  }
  if (!certificate) {
    fail("the server at " + endpoint +
         " sends no certificate: it offers no secured endpoint, so there is nothing to trust");
  }
  // The same thumbprint is printed and names the saved file, so the file a user finds matches the
  // value they compared.
  const std::string thumbprint = opcua::sha256_thumbprint(*certificate);
  const opcua::validity_dates validity = opcua::validity_of(*certificate);
  std::printf("server certificate of %s\n", endpoint.c_str());
  std::printf("SHA-256: %s\n", thumbprint.c_str());
  std::printf("subject: %s\n", opcua::subject_of(*certificate).c_str());
  std::printf("application URI: %s\n", opcua::application_uri_of(*certificate).c_str());
  std::printf("valid from %s to %s\n", validity.not_before.c_str(), validity.not_after.c_str());
  // Without --yes the certificate is only shown and the command still exits 0.
  if (parsed.flags.count("--yes") == 0) {
    std::printf(
        "not saved: compare the thumbprint with what the server's administrator shows, then run "
        "again with --yes\n");
    return 0;
  }
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  if (error) {
    fail("cannot make the folder " + *folder + ": " + error.message());
  }
  // Named by the first 16 characters of the SHA-256 thumbprint, so saving the same certificate
  // again gives the same name.
  const std::filesystem::path saved =
      std::filesystem::path(*folder) / ("server-" + thumbprint.substr(0, 16) + ".der");
  // A file already under that name is reported as trusted and left as it is, with exit 0.
  if (std::filesystem::exists(saved, error)) {
    std::printf("already trusted: %s\n", saved.c_str());
    return 0;
  }
  write_new_file(saved, *certificate, 0644);
  std::printf("saved: %s\n", saved.c_str());
  return 0;
}

// ---- browse

// The settings from the command line, with the same rules as the source op's payload keys; a
// setting that cannot work, or a file that cannot be read, is refused (exit 2).
struct chosen_security {
  // settings drive the connection; labels go with them to connect_failure_reason to word a failed
  // connect.
  opcua::security_settings settings;
  opcua::security_labels labels;
};

// The variable --password-env names is not set. Its name is shown only when it looks like one:
// a password typed there by mistake is never echoed.
std::string unset_variable_message(const std::string& name) {
  // A name is a letter or underscore followed by letters, digits and underscores: PLANT_PW is
  // shown, "my secret" is not.
  const bool looks_like_a_name =
      !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
      std::all_of(name.begin(), name.end(),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  return looks_like_a_name
             ? "--password-env names " + name + ", which is not set in the environment"
             : std::string(
                   "--password-env names no variable set in the environment (its value "
                   "is not shown: it does not look like a variable's name)");
}

// Maps each security key to its option. It is used both to read an option's value and, passed to
// security_from_keys, to name an option in a refusal; an unlisted key yields "", which finds no
// value.
std::string option_of(opcua::security_key key) {
  switch (key) {
    case opcua::security_key::mode:
      return "--security-mode";
    case opcua::security_key::policy:
      return "--security-policy";
    case opcua::security_key::certificate:
      return "--certificate";
    case opcua::security_key::private_key:
      return "--private-key";
    case opcua::security_key::trust_list:
      return "--trust-list";
    case opcua::security_key::username:
      return "--username";
    case opcua::security_key::password:
      return "--password-env";
    case opcua::security_key::user_certificate:
      return "--user-certificate";
    case opcua::security_key::user_private_key:
      return "--user-private-key";
  }
  return "";
}

chosen_security security_from_arguments(const arguments& parsed) {
  // An unset variable is reported once the options were found to work together.
  std::optional<std::string> unset_variable;
  // The --password-env option holds a variable's name, and the lambda returns that variable's
  // value as the password. For an unset variable it records the name and returns an empty
  // password, so security_from_keys can still check how the options fit together.
  const opcua::key_lookup lookup = [&](opcua::security_key key) -> std::optional<std::string> {
    const std::optional<std::string> value = parsed.value(option_of(key));
    if (key != opcua::security_key::password || !value) {
      return value;
    }
    const char* password = std::getenv(value->c_str());
    if (password == nullptr) {
      unset_variable = *value;
      return std::string();
    }
    return std::string(password);
  };
  try {
    // security_from_keys may throw settings_refused, or a filesystem_error when it reads a file;
    // both end in exit 2 below.
    opcua::requested_security requested = opcua::security_from_keys(lookup, option_of);
    if (unset_variable) {
      // Thrown directly rather than through usage_error so the usage is not appended; the line
      // break is added for main's format.
      throw command_failure(2, unset_variable_message(*unset_variable) + "\n");
    }
    return {std::move(requested.settings), std::move(requested.labels)};
  } catch (const opcua::settings_refused& refused) {
    usage_error(refused.what());
  } catch (const std::filesystem::filesystem_error& error) {
    // A file that cannot be read is a setting that cannot work, so it exits 2, without the usage;
    // the message names the file and the system's reason.
    throw command_failure(
        2, "cannot read " + error.path1().string() + ": " + error.code().message() + "\n");
  }
}

// The node id in text form ("ns=1;s=Probe.pH", "i=85").
std::string node_id_text(const UA_NodeId& node) {
  // string_owner clears the printed text once it has been copied out.
  string_owner printed;
  UA_NodeId_print(&node, &printed.value);
  return printed.text();
}

// The same node id with its namespace named by URI ("nsu=urn:lab;s=Probe.pH").
std::string node_id_with_uri(const UA_NodeId& node, const std::vector<std::string>& namespaces) {
  // Namespace 0 and an index past the table keep the ns= form. Otherwise the text before the first
  // ";" is replaced: "ns=2;s=Tank.Level" with namespaces[2] "urn:lab" gives
  // "nsu=urn:lab;s=Tank.Level".
  const std::string text = node_id_text(node);
  if (node.namespaceIndex == 0 || node.namespaceIndex >= namespaces.size()) {
    return text;
  }
  const std::size_t separator = text.find(';');
  return "nsu=" + namespaces[node.namespaceIndex] + text.substr(separator);
}

// A variant with no type prints "(empty)". Strings print their raw text in quotes; every other
// type is printed by UA_print. Arrays print as "[a, b]".
std::string value_text(const UA_Variant& value) {
  if (value.type == nullptr) {
    return "(empty)";
  }
  auto element_text = [&](const void* element) {
    if (value.type == &UA_TYPES[UA_TYPES_STRING]) {
      return "\"" + text_of(*static_cast<const UA_String*>(element)) + "\"";
    }
    string_owner printed;
    UA_print(element, value.type, &printed.value);
    return printed.text();
  };
  if (UA_Variant_isScalar(&value)) {
    return element_text(value.data);
  }
  std::string text = "[";
  // Elements are reached by byte offset: for a 2-byte UInt16 array, element 3 starts 6 bytes into
  // data.
  for (std::size_t index = 0; index < value.arrayLength; ++index) {
    text += (index == 0 ? "" : ", ") +
            element_text(static_cast<const char*>(value.data) + index * value.type->memSize);
  }
  return text + "]";
}

// "?" when the read fails; otherwise the library's name for a type it knows, or else the data
// type's node id. data_type is cleared on both paths.
std::string data_type_text(UA_Client* client, const UA_NodeId& node) {
  UA_NodeId data_type = UA_NODEID_NULL;
  const UA_StatusCode status = UA_Client_readDataTypeAttribute(client, node, &data_type);
  std::string text = "?";
  if (status == UA_STATUSCODE_GOOD) {
    const UA_DataType* known = UA_findDataType(&data_type);
    text = known != nullptr ? known->typeName : node_id_text(data_type);
  }
  UA_NodeId_clear(&data_type);
  return text;
}

// status becomes the read's service result, then the value's own status; a read that got no answer
// replaces it with that outcome. value stays "(none)" when no value came back.
void print_variable(opcua::client_ptr& client, const UA_NodeId& node,
                    const std::vector<std::string>& namespaces) {
  UA_StatusCode status = UA_STATUSCODE_GOOD;
  std::string value = "(none)";
  const UA_StatusCode answered =
      opcua::read_value_attribute(client, node, never_stop, [&](const UA_ReadResponse& response) {
        status = response.responseHeader.serviceResult;
        if (status == UA_STATUSCODE_GOOD && response.resultsSize == 1) {
          const UA_DataValue& result = response.results[0];
          status = result.hasStatus ? result.status : UA_STATUSCODE_GOOD;
          if (result.hasValue) {
            value = value_text(result.value);
          }
        }
      });
  if (answered != UA_STATUSCODE_GOOD) {
    status = answered;
  }
  // Five tab-separated columns, in the order of the header line browse_server prints.
  std::printf("%s\t%s\t%s\t%s\t%s\n", node_id_text(node).c_str(),
              node_id_with_uri(node, namespaces).c_str(),
              data_type_text(client.get(), node).c_str(), value.c_str(),
              UA_StatusCode_name(status));
}

// Owns a browse response: initialised empty so that clearing it is harmless even if it is never
// filled, and cleared when the scope ends.
struct browse_response_owner {
  UA_BrowseResponse value;
  browse_response_owner() { UA_BrowseResponse_init(&value); }
  browse_response_owner(const browse_response_owner&) = delete;
  browse_response_owner& operator=(const browse_response_owner&) = delete;
  ~browse_response_owner() { UA_BrowseResponse_clear(&value); }
};

// The objects and variables that `node` organises or holds (hierarchical references, forward).
std::vector<std::pair<UA_NodeId, UA_NodeClass>> children_of(UA_Client* client,
                                                            const UA_NodeId& node) {
  // description and request are shallow copies on the stack, pointing at node and at each other;
  // neither is cleared here, so only the response is owned.
  UA_BrowseDescription description;
  UA_BrowseDescription_init(&description);
  description.nodeId = node;
  description.browseDirection = UA_BROWSEDIRECTION_FORWARD;
  description.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
  description.includeSubtypes = true;
  // Only objects and variables come back: objects to descend through, variables to print.
  description.nodeClassMask = UA_NODECLASS_OBJECT | UA_NODECLASS_VARIABLE;
  description.resultMask = UA_BROWSERESULTMASK_NODECLASS;
  UA_BrowseRequest request;
  UA_BrowseRequest_init(&request);
  request.nodesToBrowse = &description;
  request.nodesToBrowseSize = 1;
  browse_response_owner response;
  response.value = UA_Client_Service_browse(client, request);
  std::vector<std::pair<UA_NodeId, UA_NodeClass>> children;
  // A failed browse gives no children, so that branch is left out rather than ending the listing.
  if (response.value.responseHeader.serviceResult != UA_STATUSCODE_GOOD ||
      response.value.resultsSize != 1) {
    return children;
  }
  const UA_BrowseResult& result = response.value.results[0];
  for (std::size_t index = 0; index < result.referencesSize; ++index) {
    const UA_ReferenceDescription& reference = result.references[index];
    // Only references to this server by namespace index are kept; the others are skipped.
    if (reference.nodeId.serverIndex != 0 || reference.nodeId.namespaceUri.length != 0) {
      continue;
    }
    UA_NodeId child;
    // A deep copy, because the response and everything in it is cleared when this function
    // returns; the caller clears each copy.
    UA_NodeId_copy(&reference.nodeId.nodeId, &child);
    children.emplace_back(child, reference.nodeClass);
  }
  return children;
}

// Every variable below the Objects folder, depth first, each once; namespace 0 (the server's
// own status and diagnostics) is passed over.
void print_variables_below(opcua::client_ptr& client, const UA_NodeId& node,
                           const std::vector<std::string>& namespaces,
                           std::set<std::string>& visited) {
  for (auto& [child, node_class] : children_of(client.get(), node)) {
    const std::string key = node_id_text(child);
    // visited holds each node id's text, so a node reached by two references prints once and a
    // cycle ends. Children in namespace 0 are neither printed nor descended; objects are descended
    // without printing, variables are printed and descended.
    if (child.namespaceIndex != 0 && visited.insert(key).second) {
      if (node_class == UA_NODECLASS_VARIABLE) {
        print_variable(client, child, namespaces);
      }
      print_variables_below(client, child, namespaces, visited);
    }
    // Cleared whether or not the child was visited, since each one is a copy owned here.
    UA_NodeId_clear(&child);
  }
}

int browse_server(int argc, char** argv) {
  const arguments parsed = parse_arguments(
      argc, argv,
      {"--security-mode", "--security-policy", "--certificate", "--private-key", "--trust-list",
       "--username", "--password-env", "--user-certificate", "--user-private-key"},
      {});
  const std::string endpoint = one_endpoint(parsed);
  // The security options are checked before any connection, so a setting that cannot work exits 2
  // without touching the network.
  const chosen_security chosen = security_from_arguments(parsed);

  // Declared before the client, so that it outlives it: the client's callbacks write into it.
  opcua::client_context context;
  opcua::client_ptr client;
  const opcua::connect_result connect =
      opcua::open_session(endpoint, chosen.settings, context, client, never_stop);
  if (connect.status != UA_STATUSCODE_GOOD) {
    fail("connect failed for endpoint " + endpoint + ": " +
         opcua::connect_failure_reason(endpoint, connect, chosen.settings, chosen.labels));
  }
  opcua::namespace_table table;
  // The namespace URIs are read once and used for the nsu= column of every line.
  const std::vector<std::string>& namespaces = opcua::namespaces_of(client, table, never_stop).uris;
  std::printf("node id\tnode id by namespace URI\tdata type\tvalue\tstatus\n");
  std::set<std::string> visited;
  // The walk starts at the Objects folder; printing happens during the walk, so lines appear as
  // nodes are found.
  print_variables_below(client, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), namespaces, visited);
  opcua::disconnect_session(client, never_stop);
  return 0;
}

int run(int argc, char** argv) {
  // argv[1] is the command, and each command parses its own options from argv[2].
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "--help" || command == "-h") {
    std::printf("%s%s", usage, help_text);
    return 0;
  }
  if (command == "certificate") {
    return make_certificate(argc, argv);
  }
  if (command == "trust") {
    return trust_server(argc, argv);
  }
  if (command == "browse") {
    return browse_server(argc, argv);
  }
  // usage_error is declared [[noreturn]], so no return follows; it throws with exit 2 and the
  // usage.
  usage_error(command.empty() ? "give a command" : "unknown command: " + command);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const command_failure& failure) {
    std::fflush(stdout);
    // what() already ends in a line break, with the usage after it for exit 2, so the format adds
    // none.
    std::fprintf(stderr, "%s: %s", program, failure.what());
    return failure.exit_code;
  }
}
