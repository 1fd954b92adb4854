// What the commands of tarnwell-opcua share: their command line, how they fail, and the files
// they write.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "certificates.h"

namespace tool {

// Thrown to end a command: main prints it on one line and exits with its code, after every owner
// on the way (client, files, the library's values) has let go. A wrong command line (exit 2)
// is followed by the usage.
struct command_failure : std::runtime_error {
  int exit_code;
  bool show_usage;
  command_failure(int code, const std::string& message, bool usage = false)
      : std::runtime_error(message), exit_code(code), show_usage(usage) {}
};

// A command line that cannot work: exit 2, with the usage.
[[noreturn]] void usage_error(const std::string& message);

// Something the command was asked for could not be done: exit 1.
[[noreturn]] void fail(const std::string& message);

// The command line after the command's name: options with a value, flags, and positionals.
struct arguments {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> positionals;

  std::optional<std::string> value(const std::string& option) const;
  bool has(const std::string& flag) const { return flags.count(flag) != 0; }
};

// Only the options named are taken; anything else that starts with "-" is a usage error, as is
// an option given twice or one without its value.
arguments parse_arguments(const std::vector<std::string>& words,
                          const std::set<std::string>& value_options,
                          const std::set<std::string>& flag_options);

// The one ENDPOINT a command takes.
std::string one_endpoint(const arguments& parsed);

// Text a server sent, for a terminal and for lines a script splits: every control character
// (a line feed, a tab, an escape sequence's start) written as \xNN.
std::string printable(const std::string& text);

// The commands wait for each answer up to the configured timeout; nothing stops them sooner.
bool never_stop();

// Writes `bytes` into a new file with `mode` (whatever the umask says), never over an existing
// file or through a symbolic link in its place.
void write_new_file(const std::filesystem::path& path, const opcua::der_bytes& bytes, mode_t mode);

// The commands, each with the words after its name.
int certificate_command(const std::vector<std::string>& words);
int trust_command(const std::vector<std::string>& words);
int browse_command(const std::vector<std::string>& words);

}  // namespace tool
