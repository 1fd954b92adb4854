#include "open_file_check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "duckdb.hpp"
#include "duckdb/common/local_file_system.hpp"

namespace table_store {

// Comparing device and inode catches every spelling of the path (relative, through a symbolic
// link, with "./"), once DuckDB's own spellings ("~/", "file://") are resolved as DuckDB
// resolves them.
void refuse_file_open_in_this_process(const std::string& path, const char* op) {
  const std::string file =
      duckdb::LocalFileSystem::NormalizeLocalPath(duckdb::FileSystem::ExpandPath(path, nullptr));
  struct stat target {};
  if (::stat(file.c_str(), &target) != 0) {
    return;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> descriptors(::opendir("/proc/self/fd"), ::closedir);
  if (!descriptors) {
    return;  // no /proc: nothing to compare against
  }
  const int listing = ::dirfd(descriptors.get());
  while (const dirent* entry = ::readdir(descriptors.get())) {
    const int descriptor = std::atoi(entry->d_name);
    struct stat open_file {};
    // fstat of our own descriptor costs far less than a stat through /proc. One closed since the
    // listing was read fails and is skipped.
    if (entry->d_name[0] == '.' || descriptor == listing || ::fstat(descriptor, &open_file) != 0) {
      continue;
    }
    if (open_file.st_dev == target.st_dev && open_file.st_ino == target.st_ino) {
      throw std::runtime_error(std::string(op) +
                               ": the database file is already open in this process: " + path);
    }
  }
}

}  // namespace table_store
