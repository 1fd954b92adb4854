// The CSV sink's file work in plain C++ (no Python): a row's lines built from texts already
// converted, and appended to the file whole. The op converts the payload's names and cells and
// calls these; the benchmark's CSV floor calls the appender alone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwell {

// A CSV file that could not be opened or written: the op's message, and the errno of the system
// call that failed, so that the op can add the system's reason to its error. The number is 0 where
// no system call gave a reason (a null byte in the path, a write that came back short).
class csv_file_error : public std::runtime_error {
 public:
  csv_file_error(const std::string& message, int error_number)
      : std::runtime_error(message), error_number_(error_number) {}
  int error_number() const noexcept { return error_number_; }

 private:
  int error_number_;
};

struct csv_lines {
  std::string header;  // with its "\n"
  std::string data;    // with its "\n"
};

// The fields joined by "," and ended by "\n". A field holding ",", a double quote, a carriage
// return or a line feed is written in double quotes with its inner quotes doubled; every other
// field byte for byte, so lines of plain numbers stay exactly as they were.
std::string csv_line(const std::vector<std::string>& fields);

// Appends `lines.data` to the file at `path`, after `lines.header` when the file does not exist
// or is empty, in one write so that lines of several writers stay whole. A file whose last byte
// is not a line feed gets one first, so that the new line never joins its last one; bytes already
// in the file are never changed. When the file is
// missing its parent directories are made (a failure there shows as the open's). A short write
// is taken back when the file still ends where the partial text ends, so the file only ever
// holds whole lines. Throws csv_file_error "csv_sink_op: failed to open file: <path>" for a
// path holding a null byte or a file that does not open (nothing made or written for the
// first), "csv_sink_op: failed to write file: <path>" for a write or close that fails, and the
// std::filesystem::filesystem_error of the size query for a directory or a device in the way, a
// symbolic link loop or a name too long.
void append_csv_lines(const std::string& path, const csv_lines& lines);

namespace detail {

// The open, write and close of append_csv_lines with the write call passed in, so that a test
// can make a write come back short at a moment of its choosing. `file_has_bytes`: the file was
// seen with bytes in it, so its last byte is looked at.
using write_call = ssize_t (*)(int fd, const void* data, std::size_t size);
void append_text(const std::string& path, const std::string& text, write_call write_function,
                 bool file_has_bytes);

}  // namespace detail
}  // namespace tarnwell
