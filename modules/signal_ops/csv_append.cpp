#include "csv_append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "file_descriptor.h"
#include "message_text.h"

namespace tarnwell {
namespace {

// RFC 4180: only a field holding a separator, a quote or a line break is quoted.
void append_field(std::string& line, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    line += text;
    return;
  }
  line += '"';
  for (char c : text) {
    if (c == '"') {
      line += '"';
    }
    line += c;
  }
  line += '"';
}

[[noreturn]] void fail_open(const std::string& path, int error_number) {
  throw csv_file_error("csv_sink_op: failed to open file: " + payload::message_text(path),
                       error_number);
}

[[noreturn]] void fail_write(const std::string& path, int error_number) {
  throw csv_file_error("csv_sink_op: failed to write file: " + payload::message_text(path),
                       error_number);
}

// A part of the text reached the file: take it back if nothing was appended after it, so that
// the file holds only whole lines.
void remove_partial_text(int fd, off_t written) {
  const off_t end_of_text = ::lseek(fd, 0, SEEK_CUR);
  struct stat status;
  if (end_of_text >= written && ::fstat(fd, &status) == 0 && status.st_size == end_of_text) {
    // Nothing more can be done if this fails: the write error is raised either way.
    (void)::ftruncate(fd, end_of_text - written);
  }
}

// The size of the file, or nothing when it is missing, by one query that follows symbolic links.
// A directory, a device, a folder on the way that cannot be searched, a link loop or a name too
// long throws, as std::filesystem's own queries do.
std::optional<std::uintmax_t> existing_file_size(const std::filesystem::path& file_path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file_path, error);
  if (!error) {
    return size;
  }
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
    return std::nullopt;
  }
  throw std::filesystem::filesystem_error("cannot get file size", file_path, error);
}

// A file with bytes in it is opened for reading too, so that its last byte can be looked at; one
// that may be written but not read is appended to as it is.
file_descriptor open_for_appending(const std::string& path, bool file_has_bytes) {
  constexpr int appending = O_APPEND | O_CREAT | O_CLOEXEC;
  if (file_has_bytes) {
    file_descriptor file(::open(path.c_str(), O_RDWR | appending, 0666));
    if (file.is_open() || errno != EACCES) {
      return file;
    }
  }
  return file_descriptor(::open(path.c_str(), O_WRONLY | appending, 0666));
}

// False only when the last byte could be read and is not a line feed: appending there would join
// the new line to the file's last one.
bool ends_with_line_feed(int fd) {
  const off_t size = ::lseek(fd, 0, SEEK_END);
  char last = '\n';
  return size <= 0 || ::pread(fd, &last, 1, size - 1) != 1 || last == '\n';
}

// One write of the whole text; a short one is taken back where it can be, and is a failure.
void write_whole_text(const file_descriptor& file, const std::string& path, const std::string& text,
                      detail::write_call write_function) {
  ssize_t written;
  do {
    written = write_function(file.get(), text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(text.size())) {
    // A short write sets no errno; taking the partial text back may set one of its own.
    const int error_number = written < 0 ? errno : 0;
    if (written > 0) {
      remove_partial_text(file.get(), static_cast<off_t>(written));
    }
    fail_write(path, error_number);
  }
}

}  // namespace

std::string csv_line(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) {
      line += ',';
    }
    append_field(line, fields[i]);
  }
  line += '\n';
  return line;
}

void append_csv_lines(const std::string& path, const csv_lines& lines) {
  // The system calls end a path at its first null byte: the line would land in another file
  // (and directories of another path be made) than the one named.
  if (path.find('\0') != std::string::npos) {
    fail_open(path, 0);
  }
  const std::filesystem::path file_path(path);
  const std::optional<std::uintmax_t> size = existing_file_size(file_path);
  if (!size) {
    // Only a missing file can lack its directories: making them for every line would cost a
    // query each time for nothing. A failure here shows as the open's.
    std::error_code ignored;
    std::filesystem::create_directories(file_path.parent_path(), ignored);
  }
  const bool header_due = !size || *size == 0;
  detail::append_text(path, header_due ? lines.header + lines.data : lines.data, ::write,
                      !header_due);
}

namespace detail {

void append_text(const std::string& path, const std::string& text, write_call write_function,
                 bool file_has_bytes) {
  file_descriptor file = open_for_appending(path, file_has_bytes);
  if (!file.is_open()) {
    fail_open(path, errno);
  }
  // Rare (a file written by hand, by another tool, or cut short), so the copy is made only then.
  if (file_has_bytes && !ends_with_line_feed(file.get())) {
    write_whole_text(file, path, "\n" + text, write_function);
  } else {
    write_whole_text(file, path, text, write_function);
  }
  if (!file.close()) {
    fail_write(path, errno);
  }
}

}  // namespace detail
}  // namespace tarnwell
