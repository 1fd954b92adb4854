/*
 * Shared plumbing for the tool's commands. usage_error and fail never return: they throw
 * command_failure, which main catches to print one line and exit. parse_arguments splits the words
 * after a command's name into option values, flags and positionals, using the option sets each
 * command passes in. printable escapes server text before it is printed. write_new_file creates a
 * file that must not exist yet and writes all of it before closing.
 */
#include "command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_descriptor.h"

namespace tool {

// Exit code 2, with the flag that makes main print the usage after the message.
void usage_error(const std::string& message) { throw command_failure(2, message, true); }

void fail(const std::string& message) { throw command_failure(1, message); }

std::optional<std::string> arguments::value(const std::string& option) const {
  const auto found = values.find(option);
  return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
}

arguments parse_arguments(const std::vector<std::string>& words,
                          const std::set<std::string>& value_options,
                          const std::set<std::string>& flag_options) {
  arguments parsed;
  for (std::size_t index = 0; index < words.size(); ++index) {
    const std::string& word = words[index];
    if (value_options.count(word) != 0) {
      if (index + 1 >= words.size()) {
        usage_error(word + " needs a value");
      }
      // The value is always the next word, even one starting with "-", so "--name --days" takes
      // "--days" as the name. emplace returns false for an option already present, so "--out a
      // --out b" is refused instead of one value silently winning.
      if (!parsed.values.emplace(word, words[++index]).second) {
        usage_error(word + " is given twice");
      }
    } else if (flag_options.count(word) != 0) {
      parsed.flags.insert(word);
    } else if (word.rfind("-", 0) == 0) {
      usage_error("unknown option: " + word);
    } else {
      parsed.positionals.push_back(word);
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

std::string printable(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Only C0 controls and DEL are escaped; bytes 0x80 and above pass through, so UTF-8 text stays
    // readable. A tab becomes "\x09", which with its terminator fits the 5-byte buffer.
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

bool never_stop() { return false; }

void write_new_file(const std::filesystem::path& path, const opcua::der_bytes& bytes, mode_t mode) {
  // O_EXCL also refuses a symbolic link in the file's place, dangling or not.
  tarnwell::file_descriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!file.is_open()) {
    fail("cannot write " + path.string() + ": " + std::strerror(errno));
  }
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
  // A failing close is reported like a failed write, so the file is never reported as written.
  if (!file.close()) {
    fail("cannot write " + path.string() + ": " + std::strerror(errno));
  }
}

}  // namespace tool
