// Keeping a DuckDB file to one engine of this process. Plain C++, no Python.
//
// Another DuckDB engine in this process (the Python package, say) does not see our engine's
// ordinary file lock, nor we its: both would write the file, and one's checkpoint would drop the
// other's tables. Two defences:
// - refuse_file_open_in_this_process: a file that any descriptor of this process refers to is
//   refused before anything is opened;
// - exclusive_database: an instance whose file system takes an open-file-description lock on
//   every database file it opens (the target and each ATTACH, under whatever name), in place of
//   DuckDB's own lock. Such a lock conflicts with the other engine's ordinary lock even inside
//   this process, so whichever engine comes second is refused, with no window between a check and
//   a lock; other processes are kept out as before. The same file system makes each missing file
//   that DuckDB creates with a lock (a new database, its log) itself, with O_EXCL: so it knows
//   which files it made, and a call that fails before anything of it is committed can remove
//   those, and only those.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "file_descriptor.h"

namespace table_store {

// A file that any descriptor of this process refers to is refused, with std::runtime_error
// "<op>: the database file is already open in this process: <path>". A file that does not exist
// yet is open nowhere.
void refuse_file_open_in_this_process(const std::string& path, const char* op);

// Thrown in place of DuckDB's error when the instance was refused a database file because this
// process already holds it open (an ATTACH of it, or a second name for the instance's own file).
struct database_file_open_elsewhere : std::runtime_error {
  explicit database_file_open_elsewhere(std::string refused_path)
      : std::runtime_error("the database file is already open in this process: " + refused_path),
        path(std::move(refused_path)) {}
  std::string path;
};

// A file that an instance's file system made itself (O_EXCL): the name it was made under, and
// the file it was.
struct made_file {
  std::string path;
  dev_t device;
  ino_t inode;
};

// The locks an instance's file system took, the files it made, and the first file it refused.
// Shared between the file system (owned by the DuckDB instance) and exclusive_database, which
// outlives the instance so that the locks are let go only after DuckDB has written and closed its
// files.
struct database_file_locks {
  database_file_locks() = default;
  database_file_locks(const database_file_locks&) = delete;
  database_file_locks& operator=(const database_file_locks&) = delete;
  // When remove_made_files is set: each made file that its name still names is removed, newest
  // first (a database's log before the database), while the locks are still held, so that no
  // other engine can have opened it meanwhile. Never throws: a file that cannot be removed stays.
  ~database_file_locks();

  std::vector<tarnwell::file_descriptor> held;
  std::vector<made_file> made;
  std::optional<std::string> refused_path;
  // Set by whoever knows that nothing of the call was committed: the files made in it then hold
  // nothing of value, and a file left empty or half-written (a disk that filled while DuckDB
  // wrote its header) would fail every later open of the path.
  bool remove_made_files = false;
};

// The file system that an exclusive_database gives its instance, on its own: for tests that call
// it as DuckDB does.
duckdb::unique_ptr<duckdb::FileSystem> locking_file_system_for(
    std::shared_ptr<database_file_locks> locks);

// One DuckDB instance and its connection on `path`, every database file of it locked as above.
// Members end in reverse order: the connection, then the instance (which writes and closes its
// files), then the locks.
struct exclusive_database {
  exclusive_database(std::shared_ptr<database_file_locks> file_locks, const std::string& path);

  // The files the instance made in this call (the target when it was missing, a new file that an
  // ATTACH names, a database's log) are removed once it has closed them: for a call that failed
  // before anything of it was committed.
  void remove_made_files_when_closed() { locks->remove_made_files = true; }

  std::shared_ptr<database_file_locks> locks;
  duckdb::DuckDB database;
  duckdb::Connection connection;
};

// Runs `work` on the database; a failure that came from a refused file leaves as
// database_file_open_elsewhere naming that file, any other as it was.
template <typename Work>
void run_refusing_files_open_elsewhere(exclusive_database& database, Work&& work) {
  try {
    work(database.connection);
  } catch (const std::exception&) {
    if (database.locks->refused_path) {
      throw database_file_open_elsewhere(*database.locks->refused_path);
    }
    throw;
  }
}

// Opens `path` (DuckDB creates a missing file); the file refused leaves as
// database_file_open_elsewhere, any other failure as DuckDB's exception, and a file made by the
// failed open is removed.
std::unique_ptr<exclusive_database> open_exclusive_database(const std::string& path);

}  // namespace table_store
