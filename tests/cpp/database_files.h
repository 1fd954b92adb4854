// What the table-store unit tests need around real DuckDB files: a folder of their own, a look at
// a file's tables and rows through a fresh engine, and its bytes.
#pragma once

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

}  // namespace test_files
