// What the table-store unit tests need around real DuckDB files: a folder of their own, a look at
// a file's tables and rows through a fresh engine, and its bytes.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <set>
#include <string>
#include <vector>

#include "duckdb.hpp"

namespace test_files {

// A new folder under the system's temporary folder, removed with everything in it.
class temporary_folder {
 public:
  temporary_folder();
  ~temporary_folder();
  temporary_folder(const temporary_folder&) = delete;
  temporary_folder& operator=(const temporary_folder&) = delete;

  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Each statement on its own, committed, on a fresh engine that is closed before returning.
void make_database(const std::string& path, const std::vector<std::string>& statements);

// Every row of `query`, each as its values' text joined by "|": on a connection as it sees the
// file, or on a fresh engine.
std::vector<std::string> rows(duckdb::Connection& connection, const std::string& query);
std::vector<std::string> rows(const std::string& path, const std::string& query);

std::set<std::string> table_names(duckdb::Connection& connection);
std::set<std::string> table_names(const std::string& path);

std::string bytes(const std::string& path);

// How many descriptors of this process refer to the file at `path` (through /proc/self/fd).
int open_descriptors(const std::string& path);

bool exists(const std::string& path);

// While it lives, no file of this process grows beyond `bytes`: a write past the limit fails
// (EFBIG, SIGXFSZ ignored) as one on a full disk does. The limit and the signal's handling before
// it come back when it ends.
class file_size_limit {
 public:
  explicit file_size_limit(rlim_t bytes);
  ~file_size_limit();
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;

 private:
  struct rlimit limit_before_ {};
  struct sigaction signal_before_ {};
};

// Runs `command` in /bin/sh, another process; throws when it fails.
void in_another_process(const std::string& command);

}  // namespace test_files
