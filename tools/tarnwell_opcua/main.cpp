// tarnwell-opcua: the certificates and the trust a secured meter needs, and a look at its
// variables; one command per file (certificate.cpp, trust.cpp, browse.cpp), each over the source
// op's own OPC UA units.
//
// A failure is one line on stderr and exit 1; a wrong command line is one line, the usage and
// exit 2.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "command_line.h"
#include "security_settings.h"

namespace {

// Printed after a usage error's message when show_usage is set, and at the head of --help.
constexpr const char* usage =
    "usage: tarnwell-opcua certificate --out DIR [--application-uri URI] [--name NAME]\n"
    "                                  [--organization ORGANIZATION] [--days N]\n"
    "       tarnwell-opcua certificate --out DIR --renew [--days N]\n"
    "       tarnwell-opcua certificate --out DIR --renew --switch\n"
    "       tarnwell-opcua trust ENDPOINT --trust-list DIR [--thumbprint SHA-1|SHA-256] [--yes]\n"
    "       tarnwell-opcua browse ENDPOINT [--security-mode MODE] [--security-policy POLICY]\n"
    "                             [--certificate PATH --private-key PATH] [--trust-list DIR]\n"
    "                             [--username NAME --password-env VAR]\n"
    "                             [--user-certificate PATH --user-private-key PATH]\n";

// Ends with "policies:" and no line break: print_help appends each name from opcua::policy_names
// on that same line, and help_footer then opens with the line break.
constexpr const char* help_text =
    "\n"
    "certificate  makes this client's certificate (certificate.der, valid for --days, 365 by\n"
    "             default) and its 2048-bit RSA key (private_key.der, mode 0600) in --out, with\n"
    "             the application URI the meter sees (--application-uri, by default\n"
    "             urn:<host name>:tarnwell) and the subject CN=<--name, by default the host\n"
    "             name>, O=<--organization, by default the application URI>; prints the paths,\n"
    "             the subject, the SHA-1 and SHA-256 thumbprints and the expiry. Existing files\n"
    "             are never overwritten. With --renew: a new key and certificate with the\n"
    "             names and the URI of the one in --out, written beside it as\n"
    "             certificate.next.der and private_key.next.der, for the server's administrator\n"
    "             to trust first; --renew --switch then puts them in place and keeps the old\n"
    "             pair beside as certificate-until-<date>.der and private_key-until-<date>.der.\n"
    "trust        fetches the server's certificate from ENDPOINT (one connection, no session)\n"
    "             and prints its SHA-1 and SHA-256 thumbprints, subject, application URI and\n"
    "             validity. It is saved into --trust-list only from that same connection: with\n"
    "             --thumbprint (its SHA-1 or SHA-256, as the server's administrator shows it) and\n"
    "             --yes when they match, or when you answer yes on a terminal. Anything else\n"
    "             saves nothing.\n"
    "browse       prints every variable of the server's own namespaces: its node id (ns= and\n"
    "             nsu= forms), data type, current value and status, one per line, separated by\n"
    "             tabs; at most 64 levels deep and 100,000 nodes named by the server (a line on\n"
    "             stderr and exit 1 when a bound cut the listing short). The security options\n"
    "             are the source op's keys: --security-mode (None, Sign, SignAndEncrypt),\n"
    "             --security-policy (one of the policies below, the first by default),\n"
    "             --certificate, --private-key, --trust-list, --username with --password-env\n"
    "             (the name of the environment variable that holds the password),\n"
    "             --user-certificate, --user-private-key.\n"
    "             policies:";

constexpr const char* help_footer =
    "\n"
    "\n"
    "A failure prints one line and exits 1; a wrong command line exits 2.\n";

void print_help() {
  std::printf("%s%s", usage, help_text);
  for (const char* policy : opcua::policy_names) {
    std::printf(" %s", policy);
  }
  std::printf("%s", help_footer);
}

// words excludes the program's own name. The first word must be the command, so an option placed
// before it is taken as the command: "--out d certificate" is refused as an unknown command.
int run(const std::vector<std::string>& words) {
  const std::string command = words.empty() ? "" : words[0];
  // With no words the offset is 0, giving an empty rest rather than an iterator past the end.
  const std::vector<std::string> rest(words.begin() + (words.empty() ? 0 : 1), words.end());
  if (command == "--help" || command == "-h") {
    print_help();
    return 0;
  }
  if (command == "certificate") {
    return tool::certificate_command(rest);
  }
  if (command == "trust") {
    return tool::trust_command(rest);
  }
  if (command == "browse") {
    return tool::browse_command(rest);
  }
  // usage_error is declared [[noreturn]], so no return follows; it throws command_failure with
  // exit code 2 and show_usage set.
  tool::usage_error(command.empty() ? "give a command" : "unknown command: " + command);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // When argc is 0 the range is empty; otherwise argv[0], the program's path, is skipped.
    return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const tool::command_failure& failure) {
    // stdout is flushed first so that lines a command printed before failing come out ahead of the
    // error line when both streams go to one terminal or file.
    std::fflush(stdout);
    // The usage text ends in its own line break; without show_usage an empty string is printed, so
    // the message is the only line.
    std::fprintf(stderr, "tarnwell-opcua: %s\n%s", failure.what(), failure.show_usage ? usage : "");
    return failure.exit_code;
  } catch (const std::exception& error) {
    // Nothing the commands expect (memory running out): still one line, never an abort.
    std::fflush(stdout);
    // Exit 1, the same as fail, so a script sees only 0, 1 or 2.
    std::fprintf(stderr, "tarnwell-opcua: %s\n", error.what());
    return 1;
  }
}
