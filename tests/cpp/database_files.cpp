/*
 * Helpers for the table-store tests. They provide a self-removing temporary folder, DuckDB queries
 * whose rows come back as "|"-joined text, a file's raw bytes, a count of this process's
 * descriptors open on a file, an existence check, a scoped file size limit, and a shell command
 * runner. Each overload that takes a path opens its own DuckDB engine and connection, which are
 * destroyed before it returns; each overload that takes a connection sees the file as that
 * connection does.
 */
#include "database_files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test_files {

temporary_folder::temporary_folder() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "table_store_test.XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place. A failure throws, so no folder object exists without its
  // folder.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder");
  }
  path_ = pattern;
}

temporary_folder::~temporary_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Stops at the first statement that fails and throws its error text; the engine is still destroyed
// as the exception unwinds.
void make_database(const std::string& path, const std::vector<std::string>& statements) {
  duckdb::DuckDB database(path, nullptr);
  duckdb::Connection connection(database);
  for (const std::string& statement : statements) {
    if (const auto result = connection.Query(statement); result->HasError()) {
      throw std::runtime_error(result->GetError());
    }
  }
}

std::vector<std::string> rows(duckdb::Connection& connection, const std::string& query) {
  const auto result = connection.Query(query);
  if (result->HasError()) {
    throw std::runtime_error(result->GetError());
  }
  std::vector<std::string> texts;
  for (duckdb::idx_t row = 0; row < result->RowCount(); ++row) {
    std::string text;
    for (duckdb::idx_t column = 0; column < result->ColumnCount(); ++column) {
      // Values within a row are joined by "|", so a row holding 1 and 'a' becomes "1|a".
      text += (column == 0 ? "" : "|") + result->GetValue(column, row).ToString();
    }
    texts.push_back(text);
  }
  return texts;
}

std::vector<std::string> rows(const std::string& path, const std::string& query) {
  duckdb::DuckDB database(path, nullptr);
  duckdb::Connection connection(database);
  return rows(connection, query);
}

std::set<std::string> table_names(duckdb::Connection& connection) {
  const std::vector<std::string> names =
      rows(connection, "SELECT table_name FROM information_schema.tables");
  // Collected into a set, so names come back sorted and any repeated name appears once.
  return {names.begin(), names.end()};
}

std::set<std::string> table_names(const std::string& path) {
  duckdb::DuckDB database(path, nullptr);
  duckdb::Connection connection(database);
  return table_names(connection);
}

std::string bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Matches on device and inode, so a descriptor counts however it was opened. stat follows each
// /proc/self/fd link to the open file. A path that cannot be stat'ed counts as 0.
int open_descriptors(const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) {
    return 0;
  }
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat open_file {};
    if (::stat(entry.path().c_str(), &open_file) == 0 && open_file.st_dev == target.st_dev &&
        open_file.st_ino == target.st_ino) {
      ++count;
    }
  }
  return count;
}

bool exists(const std::string& path) {
  std::error_code ignored;
  // symlink_status does not follow links, so a dangling symbolic link still counts as existing. A
  // failed query gives false.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

file_size_limit::file_size_limit(rlim_t bytes) {
  // SIGXFSZ is ignored before the limit takes effect, so a write past it fails with EFBIG. The
  // previous action is saved for the destructor.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &signal_before_);
  ::getrlimit(RLIMIT_FSIZE, &limit_before_);
  // Lowers only the soft limit and keeps the hard one, so the old soft limit can be restored
  // later.
  const struct rlimit limit { bytes, limit_before_.rlim_max };
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    throw std::runtime_error("cannot limit the file size");
  }
}

file_size_limit::~file_size_limit() {
  ::setrlimit(RLIMIT_FSIZE, &limit_before_);
  ::sigaction(SIGXFSZ, &signal_before_, nullptr);
}

void in_another_process(const std::string& command) {
  // std::system returns nonzero both when the shell cannot run and when the command exits with a
  // nonzero status, so either case throws.
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

}  // namespace test_files
