/*
 * Tests two things: tarnwell::csv_line, which turns fields into one CSV line, and
 * tarnwell::append_csv_lines, whose first string is written as a header only to a missing or empty
 * file. Each appender test gets its own temporary folder from csv_folder_test, and its table rows
 * are printed and named by their behaviour field. The tests check that failures throw without
 * changing existing files or creating anything. Short writes are forced with a file size cap, or
 * with an injected write function that lets a second writer append in the middle of a write. The
 * last tests check that file_descriptor owns exactly one descriptor, can only be moved, and closes
 * on destruction.
 */
#include "csv_append.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "file_descriptor.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Reads the whole file as raw bytes. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode keeps embedded null bytes and carriage returns exactly as given. Any existing file
// is truncated first.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder per test, removed afterwards.
class csv_folder_test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so it needs the string's own writable buffer. A failure
  // throws, so no test runs without a folder.
  csv_folder_test() {
    std::string pattern = (fs::temp_directory_path() / "csv_append_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary folder");
    }
    folder = pattern;
  }
  // Removal errors are swallowed so that the destructor never throws while a test is unwinding.
  ~csv_folder_test() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  fs::path folder;
};

// Every table row names its behaviour: gtest prints it for the row and names the case by it.
template <typename Row, typename = decltype(Row::behaviour)>
std::ostream& operator<<(std::ostream& out, const Row& row) {
  // The defaulted second template parameter removes this overload for any type without a behaviour
  // member, so the printing of every other type is left alone.
  return out << row.behaviour;
}

// gtest needs case names that are unique and made only of letters, digits and underscores, so
// every behaviour text below is written that way.
constexpr auto by_behaviour = [](const auto& info) { return std::string(info.param.behaviour); };

// --- the line builder ---

struct line_case {
  const char* behaviour;
  std::vector<std::string> fields;
  // The expected output, always ending in "\n", even when there are no fields.
  std::string line;
};

class csv_line_test : public ::testing::TestWithParam<line_case> {};

TEST_P(csv_line_test, quotes_only_fields_that_need_it) {
  EXPECT_EQ(tarnwell::csv_line(GetParam().fields), GetParam().line);
}

// Worked examples: say "hi" gets each quote doubled and the whole field quoted. An empty field
// list gives only the line end. The s suffix keeps "a\0b" at three bytes, and tabs, semicolons,
// apostrophes and non-ASCII bytes are left unquoted.
INSTANTIATE_TEST_SUITE_P(
    fields, csv_line_test,
    ::testing::Values(line_case{"plain_numbers", {"7.1", "0.02", "0.02"}, "7.1,0.02,0.02\n"},
                      line_case{"no_fields", {}, "\n"},
                      line_case{"empty_fields", {"", "x", ""}, ",x,\n"},
                      line_case{"comma", {"a,b", "c"}, "\"a,b\",c\n"},
                      line_case{"quote_doubled", {"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
                      line_case{"lone_quote", {"\""}, "\"\"\"\"\n"},
                      line_case{"carriage_return", {"a\rb"}, "\"a\rb\"\n"},
                      line_case{"line_feed", {"a\nb"}, "\"a\nb\"\n"},
                      line_case{"other_bytes_as_they_are",
                                {"p\xc3\xa4 \t;'", "a\0b"s},
                                "p\xc3\xa4 \t;',a\0b\n"s}),
    by_behaviour);

// --- the appender: when the header goes in ---

struct header_case {
  const char* behaviour;
  std::optional<std::string> before;  // none: the file and its folders do not exist
  std::string after;
};

class csv_header_test : public csv_folder_test, public ::testing::TestWithParam<header_case> {};

TEST_P(csv_header_test, header_only_when_the_file_is_new_or_empty) {
  const header_case& row = GetParam();
  // Two missing folder levels, one with a space in its name, so the appender has to create every
  // folder on the way.
  const fs::path path = folder / "made" / "on demand" / "rows.csv";
  // Without before, neither the file nor its folders exist when the append runs.
  if (row.before) {
    fs::create_directories(path.parent_path());
    write_file(path, *row.before);
  }
  tarnwell::append_csv_lines(path.string(), {"h,eader\n", "1,2\n"});
  EXPECT_EQ(read_file(path), row.after);
}

// With header_without_a_line_end, "h,eader" is not empty, so no second header is written; only the
// missing "\n" is added before "1,2\n".
INSTANTIATE_TEST_SUITE_P(
    files, csv_header_test,
    ::testing::Values(header_case{"new_file_and_folders", std::nullopt, "h,eader\n1,2\n"},
                      header_case{"empty_file", "", "h,eader\n1,2\n"},
                      header_case{"file_with_lines", "h,eader\n0,1\n", "h,eader\n0,1\n1,2\n"},
                      // The new line starts on a line of its own; the file's bytes stay.
                      header_case{"file_without_a_line_end", "0,1", "0,1\n1,2\n"},
                      header_case{"header_without_a_line_end", "h,eader", "h,eader\n1,2\n"}),
    by_behaviour);

// --- the appender: failures that touch nothing ---

struct open_failure_case {
  const char* behaviour;
  std::string (*target)(const fs::path& folder);  // makes what is in the way; gives the path
  std::string message_path;                       // the path as the message names it
  int error_number;                               // errno of the failed open; 0: none made
};

class csv_open_failure_test : public csv_folder_test,
                              public ::testing::TestWithParam<open_failure_case> {};

TEST_P(csv_open_failure_test, raises_failed_to_open_with_its_errno_and_makes_nothing) {
  const open_failure_case& row = GetParam();
  // This file is what the targets put in the way. Afterwards it must be unchanged and must still
  // be the only entry in the folder.
  write_file(folder / "file", "kept\n");
  const std::string path = row.target(folder);
  try {
    tarnwell::append_csv_lines(path, {"h\n", "d\n"});
    FAIL() << "no exception";
  } catch (const tarnwell::csv_file_error& error) {
    // The message names folder/message_path. For the null-byte case, the null byte appears as the
    // two characters backslash and zero.
    EXPECT_EQ(error.what(),
              "csv_sink_op: failed to open file: " + (folder / row.message_path).string());
    EXPECT_EQ(error.error_number(), row.error_number);
  }
  EXPECT_EQ(read_file(folder / "file"), "kept\n");
  // Exactly one entry, "file", means no folder such as "cut" was created on the way to the
  // failure.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(paths, csv_open_failure_test,
                         ::testing::Values(
                             // The system calls would stop at the null byte and make "cut" instead.
                             open_failure_case{"null_byte_in_path",
                                               [](const fs::path& folder) {
                                                 // The s suffix keeps the null byte and everything
                                                 // after it in the returned string.
                                                 return (folder / "cut").string() + "\0/rows.csv"s;
                                               },
                                               "cut\\0/rows.csv", 0},
                             open_failure_case{"file_where_a_folder_belongs",
                                               [](const fs::path& folder) {
                                                 // "file" is a regular file, so opening a path
                                                 // beneath it fails with ENOTDIR.
                                                 return (folder / "file/rows.csv").string();
                                               },
                                               "file/rows.csv", ENOTDIR},
                             open_failure_case{"file_above_a_missing_folder",
                                               [](const fs::path& folder) {
                                                 // One level deeper, the expected errno is still
                                                 // ENOTDIR, the same as when the file sits directly
                                                 // above rows.csv.
                                                 return (folder / "file/sub/rows.csv").string();
                                               },
                                               "file/sub/rows.csv", ENOTDIR}),
                         by_behaviour);

struct size_failure_case {
  const char* behaviour;
  std::string (*target)(const fs::path& folder);
  // The error the size query should report, compared as a generic-category error code.
  std::errc code;
};

class csv_size_failure_test : public csv_folder_test,
                              public ::testing::TestWithParam<size_failure_case> {};

// This failure comes out as a std::filesystem::filesystem_error, not a csv_file_error, and its
// path1 is the exact path that was passed in.
TEST_P(csv_size_failure_test, raises_the_size_query_error) {
  const std::string path = GetParam().target(folder);
  try {
    tarnwell::append_csv_lines(path, {"h\n", "d\n"});
    FAIL() << "no exception";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::make_error_code(GetParam().code));
    EXPECT_EQ(error.path1(), path);
  }
}

INSTANTIATE_TEST_SUITE_P(
    targets, csv_size_failure_test,
    ::testing::Values(size_failure_case{"directory",
                                        [](const fs::path& folder) {
                                          // A folder sits where the CSV file should be.
                                          fs::create_directory(folder / "rows.csv");
                                          return (folder / "rows.csv").string();
                                        },
                                        std::errc::is_a_directory},
                      // Not a regular file: refused before anything could be written to it.
                      size_failure_case{"device", [](const fs::path&) { return "/dev/null"s; },
                                        std::errc::not_supported}),
    by_behaviour);

// --- the appender: short writes ---

// Caps the size of files this process writes, with SIGXFSZ ignored so that a write beyond the
// cap comes back short (or fails) instead of ending the process; both restored afterwards.
class file_size_cap {
 public:
  // The signal is ignored before the cap is set, so an over-limit write returns an error instead
  // of killing the test. A failed setrlimit throws.
  explicit file_size_cap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
    // std::signal returns the previous handler, which the destructor puts back.
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit is kept, so the saved soft limit can be
    // restored without privileges.
    const rlimit cap{bytes, saved_limit_.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) {
      throw std::runtime_error("cannot cap the file size");
    }
  }
  ~file_size_cap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
    std::signal(SIGXFSZ, saved_handler_);
  }
  // Copying is deleted so that the limit and the handler are restored exactly once.
  file_size_cap(const file_size_cap&) = delete;
  file_size_cap& operator=(const file_size_cap&) = delete;

 private:
  rlimit saved_limit_{};
  void (*saved_handler_)(int) = SIG_DFL;
};

struct short_write_case {
  const char* behaviour;
  std::optional<std::string> before;
  // The soft limit in bytes for every file the process writes while the append runs.
  rlim_t cap;
  // The whole file expected after the failed append.
  std::string after;
  int error_number;  // errno of the failed write; 0 for one that came back short
};

class csv_short_write_test : public csv_folder_test,
                             public ::testing::TestWithParam<short_write_case> {};

TEST_P(csv_short_write_test, raises_failed_to_write_with_its_errno_and_keeps_whole_lines) {
  const short_write_case& row = GetParam();
  const fs::path path = folder / "rows.csv";
  if (row.before) {
    write_file(path, *row.before);
  }
  try {
    // The cap lives inside the try block, so it is lifted during unwinding, before the catch body
    // and the final read run.
    const file_size_cap cap(row.cap);
    tarnwell::append_csv_lines(path.string(), {"h,eader\n", "1,2\n"});
    FAIL() << "no exception";
  } catch (const tarnwell::csv_file_error& error) {
    EXPECT_EQ(error.what(), "csv_sink_op: failed to write file: " + path.string());
    EXPECT_EQ(error.error_number(), row.error_number);
  }
  EXPECT_EQ(read_file(path), row.after);
}

// Byte counts: the header is 8 bytes and each line is 4. With 12 bytes already in the file, a cap
// of 14 lets 2 bytes of "1,2\n" through; the write comes back short and those 2 bytes are cut
// away. A new file capped at 10 is cut back to empty, header included. A cap of 12 on a 12-byte
// file makes the write fail with EFBIG and leaves the file as it was.
INSTANTIATE_TEST_SUITE_P(
    caps, csv_short_write_test,
    ::testing::Values(
        short_write_case{"part_of_the_line_taken_back", "h,eader\n0,1\n", 14, "h,eader\n0,1\n", 0},
        short_write_case{"part_of_header_and_line_taken_back", std::nullopt, 10, "", 0},
        short_write_case{"nothing_written_at_the_cap", "h,eader\n0,1\n", 12, "h,eader\n0,1\n",
                         EFBIG}),
    by_behaviour);

// Another writer's text landed after the partial one: cutting back would remove it too.
const char* other_writer_path = nullptr;

// Stands in for the write call. It writes half the bytes, then appends "other\n" through a second
// descriptor, and returns the half count as a short write, or -1 if the other write fails. The
// path comes from a global because the function only receives the write's own arguments.
ssize_t write_half_then_another_writer(int fd, const void* data, std::size_t size) {
  const ssize_t written = ::write(fd, data, size / 2);
  // O_APPEND puts "other\n" after the half that was already written.
  tarnwell::file_descriptor other(::open(other_writer_path, O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!other.is_open() || ::write(other.get(), "other\n", 6) != 6 || !other.close()) {
    return -1;
  }
  return written;
}

class csv_other_writer_test : public csv_folder_test, public ::testing::Test {};

TEST_F(csv_other_writer_test, short_write_is_kept_when_another_writer_appended_after_it) {
  const std::string path = (folder / "rows.csv").string();
  write_file(path, "h\n");
  other_writer_path = path.c_str();
  EXPECT_THROW(tarnwell::detail::append_text(path, "1,2\n", write_half_then_another_writer, true),
               std::runtime_error);
  // For "1,2\n" the half is "1,". Because the other writer's text follows it, the half is kept
  // rather than cut back.
  EXPECT_EQ(read_file(path), "h\n1,other\n");
}

// --- the file descriptor owner ---

static_assert(!std::is_copy_constructible_v<tarnwell::file_descriptor>);
// file_descriptor can only be moved, and moving it never throws.
static_assert(!std::is_copy_assignable_v<tarnwell::file_descriptor>);
static_assert(std::is_nothrow_move_constructible_v<tarnwell::file_descriptor>);
static_assert(std::is_nothrow_move_assignable_v<tarnwell::file_descriptor>);

// F_GETFD fails on a descriptor number that is not open, which is how the tests see that a close
// took place.
bool is_open_descriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

TEST(file_descriptor_test, closes_when_the_owner_ends) {
  int fd = -1;
  {
    const tarnwell::file_descriptor file(open_null());
    fd = file.get();
    ASSERT_TRUE(is_open_descriptor(fd));
  }
  EXPECT_FALSE(is_open_descriptor(fd));
}

// Move construction empties the source. Move assignment closes the descriptor the target held
// (replaced_fd) and takes over the moved one.
TEST(file_descriptor_test, move_leaves_the_source_owning_nothing) {
  tarnwell::file_descriptor source(open_null());
  const int fd = source.get();
  tarnwell::file_descriptor target(std::move(source));
  EXPECT_FALSE(source.is_open());
  EXPECT_EQ(target.get(), fd);

  tarnwell::file_descriptor replaced(open_null());
  const int replaced_fd = replaced.get();
  replaced = std::move(target);
  EXPECT_FALSE(target.is_open());
  EXPECT_EQ(replaced.get(), fd);
  EXPECT_TRUE(is_open_descriptor(fd));
  EXPECT_FALSE(is_open_descriptor(replaced_fd));
}

// close reports false when the system close fails, yet the owner still gives the number up.
// Closing an owner that holds nothing reports true.
TEST(file_descriptor_test, close_reports_failure_and_gives_the_descriptor_up) {
  const int fd = open_null();
  ASSERT_EQ(::close(fd), 0);  // owned below, yet already closed: its close must fail
  tarnwell::file_descriptor stale(fd);
  EXPECT_FALSE(stale.close());
  EXPECT_FALSE(stale.is_open());

  tarnwell::file_descriptor file(open_null());
  EXPECT_TRUE(file.close());
  EXPECT_FALSE(file.is_open());
  EXPECT_TRUE(file.close());  // owning nothing
}

}  // namespace
