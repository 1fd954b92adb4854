// tarnwell-opcua trust: a server's certificate shown, and saved into a trust folder only when the
// user confirmed that very certificate.
//
// One connection: the server's endpoints asked over a None channel without a session (as the
// source op's discovery does). The certificate saved is the one this connection presented and
// nothing else: a thumbprint given with --thumbprint is compared with it, or the user answers on
// the terminal after seeing it. Nothing is compared across connections, so a device that sends
// one connection to the real server and the next elsewhere cannot get its certificate saved.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "command_line.h"
#include "opcua_advice.h"
#include "secured_client.h"
#include "security_files.h"
#include "server_trust.h"

namespace tool {
namespace {

// A thumbprint as people copy it (upper or lower case, with colons or spaces between the
// bytes), as lower-case hex digits: 40 for SHA-1, 64 for SHA-256.
std::string thumbprint_from(const std::string& text) {
  std::string digits;
  for (const char c : text) {
    if (c == ':' || c == ' ') {
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      digits.clear();
      break;
    }
    digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (digits.size() != 40 && digits.size() != 64) {
    usage_error(
        "--thumbprint must be a certificate's SHA-1 (40 hex digits) or SHA-256 (64 hex digits) "
        "thumbprint");
  }
  return digits;
}

// The distinct certificates that the server's endpoints carry (each endpoint's own, without the
// CAs of its chain), in the order of the endpoints.
std::vector<opcua::der_bytes> certificates_of(const opcua::endpoint_list& endpoints) {
  std::vector<opcua::der_bytes> certificates;
  for (std::size_t index = 0; index < endpoints.size; ++index) {
    const UA_ByteString& offered = endpoints.data[index].serverCertificate;
    const opcua::der_bytes leaf =
        opcua::leaf_certificate(opcua::der_bytes(offered.data, offered.data + offered.length));
    if (!leaf.empty() &&
        std::find(certificates.begin(), certificates.end(), leaf) == certificates.end()) {
      certificates.push_back(leaf);
    }
  }
  return certificates;
}

// The certificates the server presents in this one connection.
std::vector<opcua::der_bytes> fetch_certificates(const std::string& endpoint) {
  opcua::client_ptr client = opcua::new_client();
  opcua::endpoint_list endpoints;
  const opcua::connect_result connect =
      opcua::discover_server_endpoints(client, endpoint, never_stop, endpoints);
  if (connect.status != UA_STATUSCODE_GOOD) {
    fail("cannot fetch the server's certificate from " + endpoint + ": " +
         opcua::connect_failure_reason(endpoint, connect, {}, {}));
  }
  std::vector<opcua::der_bytes> certificates = certificates_of(endpoints);
  if (certificates.empty()) {
    fail("the server at " + endpoint +
         " sends no certificate: it offers no secured endpoint, so there is nothing to trust");
  }
  return certificates;
}

void show(const std::string& endpoint, const opcua::der_bytes& certificate, std::size_t number,
          std::size_t count) {
  const opcua::validity_dates validity = opcua::validity_of(certificate);
  std::printf("server certificate of %s", endpoint.c_str());
  if (count > 1) {
    std::printf(" (%zu of %zu)", number, count);
  }
  std::printf("\n");
  std::printf("SHA-1: %s\n", opcua::sha1_thumbprint(certificate).c_str());
  std::printf("SHA-256: %s\n", opcua::sha256_thumbprint(certificate).c_str());
  std::printf("subject: %s\n", printable(opcua::subject_of(certificate)).c_str());
  std::printf("application URI: %s\n", printable(opcua::application_uri_of(certificate)).c_str());
  std::printf("valid from %s to %s\n", validity.not_before.c_str(), validity.not_after.c_str());
}

// The command that saves the certificate whose thumbprint a user compared (of several, the one
// the user names).
std::string trust_command_for(const std::string& endpoint, const std::string& folder,
                              const std::vector<opcua::der_bytes>& certificates) {
  const std::string thumbprint =
      certificates.size() == 1 ? opcua::sha1_thumbprint(certificates.front()) : "<SHA-1>";
  return "tarnwell-opcua trust " + endpoint + " --trust-list " + folder + " --thumbprint " +
         thumbprint + " --yes";
}

const opcua::der_bytes* with_thumbprint(const std::vector<opcua::der_bytes>& certificates,
                                        const std::string& thumbprint) {
  for (const opcua::der_bytes& certificate : certificates) {
    if (opcua::sha1_thumbprint(certificate) == thumbprint ||
        opcua::sha256_thumbprint(certificate) == thumbprint) {
      return &certificate;
    }
  }
  return nullptr;
}

// A yes typed on the terminal; asked only when standard input is one.
bool answered_yes(const std::string& folder) {
  std::fprintf(stderr,
               "save this certificate into %s? Only if its thumbprint is the one the server's "
               "administrator shows [y/N] ",
               folder.c_str());
  std::fflush(stderr);
  char line[64] = {};
  if (std::fgets(line, sizeof(line), stdin) == nullptr) {
    return false;
  }
  std::string answer(line);
  answer.erase(std::remove_if(answer.begin(), answer.end(),
                              [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
               answer.end());
  std::transform(answer.begin(), answer.end(), answer.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return answer == "y" || answer == "yes";
}

// Saves the certificate as server-<first 16 hex digits of its SHA-256>.der (a name that stays
// the same for the same certificate); one that is already there is left as it is.
void save(const std::string& folder, const opcua::der_bytes& certificate) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    fail("cannot make the folder " + folder + ": " + error.message());
  }
  const std::filesystem::path path =
      std::filesystem::path(folder) /
      ("server-" + opcua::sha256_thumbprint(certificate).substr(0, 16) + ".der");
  const std::string named = " (" + opcua::thumbprints_of(certificate) + ")";
  if (std::filesystem::symlink_status(path, error).type() !=
      std::filesystem::file_type::not_found) {
    std::optional<opcua::der_bytes> there;
    try {
      there = opcua::certificate_from_file(path);
    } catch (const std::filesystem::filesystem_error&) {
      // Something there that cannot be read (a folder, a FIFO) is not this certificate.
    }
    if (there != certificate) {
      fail("cannot write " + path.string() +
           ": File exists and holds another certificate (remove it first)");
    }
    std::printf("already trusted: %s%s\n", path.c_str(), named.c_str());
    return;
  }
  write_new_file(path, certificate, 0644);
  std::printf("saved: %s%s\n", path.c_str(), named.c_str());
}

// With --thumbprint: the certificate of this connection that has it, saved after --yes or a yes
// on the terminal; none that has it saves nothing.
void save_with_thumbprint(const std::vector<opcua::der_bytes>& certificates,
                          const std::string& thumbprint, const std::string& folder, bool yes,
                          bool terminal) {
  const opcua::der_bytes* matching = with_thumbprint(certificates, thumbprint);
  if (matching == nullptr) {
    std::string presented;
    for (const opcua::der_bytes& certificate : certificates) {
      presented += (presented.empty() ? "" : "; ") + opcua::thumbprints_of(certificate);
    }
    fail("not saved: the certificate the server presented in this connection (" + presented +
         ") does not have the thumbprint " + thumbprint +
         "; check it with the server's administrator (something between this client and the "
         "server may be presenting another certificate)");
  }
  if (yes || (terminal && answered_yes(folder))) {
    save(folder, *matching);
  } else {
    std::printf("the thumbprint matches; not saved without --yes\n");
  }
}

}  // namespace

int trust_command(const std::vector<std::string>& words) {
  const arguments parsed = parse_arguments(words, {"--trust-list", "--thumbprint"}, {"--yes"});
  const std::string endpoint = one_endpoint(parsed);
  const std::optional<std::string> folder = parsed.value("--trust-list");
  if (!folder) {
    usage_error("trust needs --trust-list DIR");
  }
  std::optional<std::string> thumbprint;
  if (const std::optional<std::string> given = parsed.value("--thumbprint")) {
    thumbprint = thumbprint_from(*given);
  }

  // The connection is closed here: everything below looks at what it presented, never at
  // another connection.
  const std::vector<opcua::der_bytes> certificates = fetch_certificates(endpoint);
  for (std::size_t index = 0; index < certificates.size(); ++index) {
    show(endpoint, certificates[index], index + 1, certificates.size());
  }
  const bool yes = parsed.has("--yes");
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  if (thumbprint) {
    save_with_thumbprint(certificates, *thumbprint, *folder, yes, terminal);
    return 0;
  }
  if (yes) {
    fail(
        "not saved: --yes saves only the certificate that --thumbprint names; compare the "
        "thumbprints above with what the server's administrator shows, then run: " +
        trust_command_for(endpoint, *folder, certificates));
  }
  if (terminal && certificates.size() == 1 && answered_yes(*folder)) {
    save(*folder, certificates.front());
    return 0;
  }
  std::printf(
      "not saved: compare the thumbprints with what the server's administrator shows; if they "
      "match, run: %s\n",
      trust_command_for(endpoint, *folder, certificates).c_str());
  return 0;
}

}  // namespace tool
