#include "open_file_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "duckdb/common/local_file_system.hpp"
#include "duckdb/common/virtual_file_system.hpp"

namespace table_store {
namespace {

struct file_identity {
  dev_t device;
  ino_t inode;
};

std::optional<file_identity> identity_of(const std::string& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return file_identity{status.st_dev, status.st_ino};
}

// The file that the name itself is, a symbolic link not followed.
std::optional<file_identity> identity_of_name(const std::string& file) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return file_identity{status.st_dev, status.st_ino};
}

// How many descriptors of this process refer to the file. Comparing device and inode catches
// every name of it (relative, through a symbolic or hard link, with "./").
int descriptors_of(const file_identity& file) {
  const std::unique_ptr<DIR, int (*)(DIR*)> descriptors(::opendir("/proc/self/fd"), ::closedir);
  if (!descriptors) {
    return 0;  // no /proc: nothing to compare against
  }
  const int listing = ::dirfd(descriptors.get());
  int count = 0;
  while (const dirent* entry = ::readdir(descriptors.get())) {
    const int descriptor = std::atoi(entry->d_name);
    struct stat open_file {};
    // fstat of our own descriptor costs far less than a stat through /proc. One closed since the
    // listing was read fails and is skipped.
    if (entry->d_name[0] == '.' || descriptor == listing || ::fstat(descriptor, &open_file) != 0) {
      continue;
    }
    if (open_file.st_dev == file.device && open_file.st_ino == file.inode) {
      ++count;
    }
  }
  return count;
}

// DuckDB's own spellings ("~/", "file://") resolved as DuckDB resolves them.
std::string local_path(const std::string& path) {
  return duckdb::LocalFileSystem::NormalizeLocalPath(duckdb::FileSystem::ExpandPath(path, nullptr));
}

// A database file that another engine of this process locked in the moment between our check and
// our lock. Closing our descriptors of it would drop that engine's lock (closing any descriptor
// of a file drops all of the process's ordinary locks on it), so they are kept here, open, until
// a later open finds that nothing but they refer to the file any more.
struct parked_file {
  file_identity file;
  tarnwell::file_descriptor lock_descriptor;
  duckdb::unique_ptr<duckdb::FileHandle> handle;  // none for a file refused before DuckDB opened it

  int own_descriptors() const { return handle ? 2 : 1; }
};

std::mutex parked_files_mutex;
std::vector<parked_file>& parked_files() {
  static auto* files = new std::vector<parked_file>();  // never destroyed: see parked_file
  return *files;
}

void release_parked_files_no_longer_shared() {
  const std::lock_guard<std::mutex> lock(parked_files_mutex);
  std::vector<parked_file>& files = parked_files();
  for (auto file = files.begin(); file != files.end();) {
    file =
        descriptors_of(file->file) <= file->own_descriptors() ? files.erase(file) : std::next(file);
  }
}

void park(file_identity file, tarnwell::file_descriptor lock_descriptor,
          duckdb::unique_ptr<duckdb::FileHandle> handle) {
  const std::lock_guard<std::mutex> lock(parked_files_mutex);
  parked_files().push_back({file, std::move(lock_descriptor), std::move(handle)});
}

bool take_lock(const tarnwell::file_descriptor& descriptor, duckdb::FileLockType lock_type) {
  struct flock whole_file {};
  whole_file.l_type = lock_type == duckdb::FileLockType::READ_LOCK ? F_RDLCK : F_WRLCK;
  whole_file.l_whence = SEEK_SET;  // from 0 for a length of 0: the whole file, however it grows
  return ::fcntl(descriptor.get(), F_OFD_SETLK, &whole_file) == 0;
}

// Who holds the lock that ours conflicts with, in the words DuckDB uses for its own lock.
std::string lock_holder(const tarnwell::file_descriptor& descriptor,
                        duckdb::FileLockType lock_type) {
  struct flock whole_file {};
  whole_file.l_type = lock_type == duckdb::FileLockType::READ_LOCK ? F_RDLCK : F_WRLCK;
  whole_file.l_whence = SEEK_SET;
  if (::fcntl(descriptor.get(), F_OFD_GETLK, &whole_file) != 0 || whole_file.l_pid <= 0) {
    return "Conflicting lock is held by another process";
  }
  const std::string pid = std::to_string(whole_file.l_pid);
  std::string program(4096, '\0');
  const ssize_t length =
      ::readlink(("/proc/" + pid + "/exe").c_str(), program.data(), program.size());
  program.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return "Conflicting lock is held in " +
         (program.empty() ? std::string("another program") : program) + " (PID " + pid +
         "). See also https://duckdb.org/docs/stable/connect/concurrency";
}

// DuckDB's local file system, except that a database file (one that DuckDB opens with a lock) is
// locked by an open-file-description lock on a descriptor of our own, and DuckDB's descriptor is
// opened without its lock. DuckDB's file handle is its own, so the lock cannot live on it. A
// missing one that DuckDB creates is made here (O_EXCL), locked, and noted as made, before DuckDB
// opens it: DuckDB refuses an empty file that it did not create, so it cannot be made any earlier.
class locking_file_system : public duckdb::LocalFileSystem {
 public:
  explicit locking_file_system(std::shared_ptr<database_file_locks> locks)
      : locks_(std::move(locks)) {}

  duckdb::unique_ptr<duckdb::FileHandle> OpenFile(
      const std::string& path, duckdb::FileOpenFlags flags,
      duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    const duckdb::FileLockType lock_type = flags.Lock();
    if (lock_type == duckdb::FileLockType::NO_LOCK) {
      return LocalFileSystem::OpenFile(path, flags, opener);
    }
    release_parked_files_no_longer_shared();
    const std::string file = local_path(path);
    const auto existing = identity_of(file);
    if (existing && descriptors_of(*existing) > 0) {
      refuse(path);
    }
    const duckdb::FileOpenFlags without_lock(flags.GetFlagsInternal(),
                                             duckdb::FileLockType::NO_LOCK, flags.Compression());
    if (makes_missing_file(flags)) {
      if (tarnwell::file_descriptor made = make_exclusively(file); made.is_open()) {
        lock_made_file(path, file, std::move(made), lock_type);
        return LocalFileSystem::OpenFile(path, without_lock, opener);
      }
      // There already (made by someone else since DuckDB found it missing, say), or not to be
      // made: opened as before, which gives DuckDB's own error where there is one.
    }
    duckdb::unique_ptr<duckdb::FileHandle> handle =
        LocalFileSystem::OpenFile(path, without_lock, opener);
    if (!handle) {
      return handle;  // a missing file that the caller asked to see as none
    }
    tarnwell::file_descriptor lock_descriptor(
        ::open(file.c_str(),
               (lock_type == duckdb::FileLockType::READ_LOCK ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    const file_identity opened = identity_for_lock(path, lock_descriptor);
    if (take_lock(lock_descriptor, lock_type)) {
      locks_->held.push_back(std::move(lock_descriptor));
      return handle;
    }
    refuse_or_report_lock_failure(path, errno, opened, std::move(lock_descriptor), lock_type,
                                  std::move(handle));
  }

 private:
  // DuckDB asks to create the file when it is missing, and nothing more: not to be refused or
  // told when it exists, which a file made here first would turn into a failure.
  static bool makes_missing_file(duckdb::FileOpenFlags flags) {
    return flags.CreateFileIfNotExists() && !flags.OverwriteExistingFile() &&
           !flags.ExclusiveCreate() && !flags.ReturnNullIfExists() && !flags.CreatePrivateFile();
  }

  // O_EXCL: the file is made by this call or not at all, so a file that another process made in
  // the moment since DuckDB found it missing is never taken for this instance's own. The mode is
  // the one DuckDB makes its files with.
  static tarnwell::file_descriptor make_exclusively(const std::string& file) {
    return tarnwell::file_descriptor(
        ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  }

  // The lock is taken before DuckDB opens its own descriptor, so that the file is noted as made
  // here only while it is locked; whoever locked it first in the moment since it was made keeps
  // it, and it is not this instance's to remove.
  void lock_made_file(const std::string& path, const std::string& file,
                      tarnwell::file_descriptor made, duckdb::FileLockType lock_type) {
    const file_identity identity = identity_for_lock(path, made);
    if (!take_lock(made, lock_type)) {
      refuse_or_report_lock_failure(path, errno, identity, std::move(made), lock_type, nullptr);
    }
    locks_->made.push_back({file, identity.device, identity.inode});
    locks_->held.push_back(std::move(made));
  }

  static file_identity identity_for_lock(const std::string& path,
                                         const tarnwell::file_descriptor& lock_descriptor) {
    struct stat status {};
    if (!lock_descriptor.is_open() || ::fstat(lock_descriptor.get(), &status) != 0) {
      throw duckdb::IOException("Could not open file \"%s\" to lock it: %s", path,
                                std::strerror(errno));
    }
    return {status.st_dev, status.st_ino};
  }

  // The lock was refused: by another engine of this process that opened the file in the moment
  // since the check (refused as open in this process; our descriptors of it are parked), or by
  // another process (DuckDB's lock error).
  [[noreturn]] void refuse_or_report_lock_failure(const std::string& path, int lock_error,
                                                  const file_identity& opened,
                                                  tarnwell::file_descriptor lock_descriptor,
                                                  duckdb::FileLockType lock_type,
                                                  duckdb::unique_ptr<duckdb::FileHandle> handle) {
    const int own_descriptors = handle ? 2 : 1;
    if ((lock_error == EAGAIN || lock_error == EACCES) &&
        descriptors_of(opened) > own_descriptors) {
      park(opened, std::move(lock_descriptor), std::move(handle));
      refuse(path);
    }
    throw duckdb::IOException("Could not set lock on file \"%s\": %s", path,
                              lock_error == EAGAIN || lock_error == EACCES
                                  ? lock_holder(lock_descriptor, lock_type)
                                  : std::string(std::strerror(lock_error)));
  }

  [[noreturn]] void refuse(const std::string& path) {
    if (!locks_->refused_path) {
      locks_->refused_path = path;
    }
    throw database_file_open_elsewhere(path);
  }

  std::shared_ptr<database_file_locks> locks_;
};

duckdb::unique_ptr<duckdb::DBConfig> locking_config(std::shared_ptr<database_file_locks> locks) {
  auto config = duckdb::make_uniq<duckdb::DBConfig>();
  config->file_system =
      duckdb::make_uniq<duckdb::VirtualFileSystem>(locking_file_system_for(std::move(locks)));
  return config;
}

// Removes `file` when its name still names the file that was made: a name that another process
// has since given to a file of its own is left alone.
void remove_if_still_made(const made_file& file) {
  const auto named = identity_of_name(file.path);
  if (named && named->device == file.device && named->inode == file.inode) {
    ::unlink(file.path.c_str());
  }
}

}  // namespace

database_file_locks::~database_file_locks() {
  if (remove_made_files) {
    std::for_each(made.rbegin(), made.rend(), remove_if_still_made);
  }
}

duckdb::unique_ptr<duckdb::FileSystem> locking_file_system_for(
    std::shared_ptr<database_file_locks> locks) {
  return duckdb::make_uniq<locking_file_system>(std::move(locks));
}

void refuse_file_open_in_this_process(const std::string& path, const char* op) {
  const auto file = identity_of(local_path(path));
  if (file && descriptors_of(*file) > 0) {
    throw std::runtime_error(std::string(op) +
                             ": the database file is already open in this process: " + path);
  }
}

exclusive_database::exclusive_database(std::shared_ptr<database_file_locks> file_locks,
                                       const std::string& path)
    : locks(std::move(file_locks)),
      database(path, locking_config(locks).get()),
      connection(database) {}

std::unique_ptr<exclusive_database> open_exclusive_database(const std::string& path) {
  auto locks = std::make_shared<database_file_locks>();
  try {
    return std::make_unique<exclusive_database>(locks, path);
  } catch (const std::exception&) {
    // Nothing is committed while the instance opens: a file it made (left empty or half-written
    // by a disk that filled, say) goes when the last owner of the locks, this one, lets them go.
    locks->remove_made_files = true;
    if (locks->refused_path) {
      throw database_file_open_elsewhere(*locks->refused_path);
    }
    throw;
  }
}

}  // namespace table_store
