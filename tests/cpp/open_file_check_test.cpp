#include "open_file_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "database_files.h"
#include "statement_runner.h"

namespace {

// A descriptor of this process on `path`, as another engine's open file would be.
class held_open {
 public:
  explicit held_open(const std::string& path) : descriptor_(::open(path.c_str(), O_RDONLY)) {}
  ~held_open() { close(); }
  held_open(const held_open&) = delete;
  held_open& operator=(const held_open&) = delete;
  bool is_open() const { return descriptor_ >= 0; }
  void close() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
      descriptor_ = -1;
    }
  }

 private:
  int descriptor_;
};

class open_file_check_test : public ::testing::TestWithParam<const char*> {
 protected:
  test_files::temporary_folder folder;
  const std::string path = folder.file("work.duckdb");

  // The parameter's spelling of the file: as given, through a symbolic link, or as a file URI.
  std::string spelling() const {
    const std::string kind = GetParam();
    if (kind == "symbolic-link") {
      std::filesystem::create_symlink(path, folder.file("link.duckdb"));
      return folder.file("link.duckdb");
    }
    return kind == "file-uri" ? "file://" + path : path;
  }
};

TEST_P(open_file_check_test, file_held_open_is_refused_until_closed) {
  test_files::make_database(path, {});
  const std::string spelled = spelling();
  held_open descriptor(path);
  ASSERT_TRUE(descriptor.is_open());
  try {
    table_store::refuse_file_open_in_this_process(spelled, "some_op");
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(
        error.what(),
        ("some_op: the database file is already open in this process: " + spelled).c_str());
  }
  descriptor.close();
  EXPECT_NO_THROW(table_store::refuse_file_open_in_this_process(spelled, "some_op"));
}

INSTANTIATE_TEST_SUITE_P(spellings, open_file_check_test,
                         ::testing::Values("absolute", "symbolic-link", "file-uri"));

TEST(open_file_check, file_that_does_not_exist_is_open_nowhere) {
  test_files::temporary_folder folder;
  EXPECT_NO_THROW(
      table_store::refuse_file_open_in_this_process(folder.file("new.duckdb"), "some_op"));
}

// An instance takes every database file it opens for itself alone: a second instance on the
// same file, under another name too, is refused until the first has closed it.
TEST(exclusive_database_test, second_instance_on_the_file_is_refused_until_the_first_closes) {
  test_files::temporary_folder folder;
  const std::string path = folder.file("work.duckdb");
  const std::string hard_link = folder.file("again.duckdb");
  auto first = table_store::open_exclusive_database(path);
  std::filesystem::create_hard_link(path, hard_link);
  for (const std::string& name : {path, hard_link}) {
    try {
      table_store::open_exclusive_database(name);
      FAIL() << "no exception for " << name;
    } catch (const table_store::database_file_open_elsewhere& refused) {
      EXPECT_EQ(refused.path, name);
    }
  }
  first.reset();
  EXPECT_EQ(test_files::open_descriptors(path), 0);
  EXPECT_NO_THROW(table_store::open_exclusive_database(hard_link));
}

// ATTACH goes through the same file system: the instance's own file under another name (a hard
// link) would be a second writer of the same file inside one instance.
TEST(exclusive_database_test, attach_of_a_file_already_open_is_refused) {
  test_files::temporary_folder folder;
  const std::string path = folder.file("work.duckdb");
  const std::string hard_link = folder.file("again.duckdb");
  auto database = table_store::open_exclusive_database(path);
  std::filesystem::create_hard_link(path, hard_link);
  const auto attach = [&](const std::string& name) {
    table_store::run_refusing_files_open_elsewhere(*database, [&](duckdb::Connection& connection) {
      if (const auto result = connection.Query("ATTACH '" + name + "' AS other");
          result->HasError()) {
        result->ThrowError();
      }
    });
  };
  try {
    attach(hard_link);
    FAIL() << "no exception";
  } catch (const table_store::database_file_open_elsewhere& refused) {
    EXPECT_EQ(refused.path, hard_link);
  }
  // Another file attaches, is locked while attached, and is let go with the instance.
  const std::string separate = folder.file("separate.duckdb");
  database->locks->refused_path.reset();
  attach(separate);
  EXPECT_THROW(table_store::open_exclusive_database(separate),
               table_store::database_file_open_elsewhere);
  database.reset();
  EXPECT_EQ(test_files::open_descriptors(separate), 0);
  EXPECT_EQ(test_files::open_descriptors(path), 0);
}

// --- files the instance made, removed when asked (a call that committed nothing)

// DuckDB's request for a new database file: read and write, create when missing, with its lock.
const duckdb::FileOpenFlags new_database_file =
    duckdb::FileFlags::FILE_FLAGS_READ | duckdb::FileFlags::FILE_FLAGS_WRITE |
    duckdb::FileFlags::FILE_FLAGS_FILE_CREATE | duckdb::FileLockType::WRITE_LOCK;

struct made_file_case {
  const char* behaviour;
  // What another process does to the path (PATH in the command): after DuckDB found no file
  // there, before the file system opens it; then while the file system holds it.
  std::string before_open;
  std::string while_held;
  bool made;        // noted as the instance's own
  bool file_stays;  // a file is at the path after the removal
};

std::ostream& operator<<(std::ostream& out, const made_file_case& row) {
  return out << row.behaviour;
}

class made_file_test : public ::testing::TestWithParam<made_file_case> {
 protected:
  test_files::temporary_folder folder;
  const std::string path = folder.file("work.duckdb");

  void another_process(std::string command) const {
    if (command.empty()) {
      return;
    }
    for (std::size_t at = command.find("PATH"); at != std::string::npos;
         at = command.find("PATH", at)) {
      command.replace(at, 4, path);
    }
    test_files::in_another_process(command);
  }
};

TEST_P(made_file_test, only_a_file_made_here_and_still_named_so_is_removed) {
  const made_file_case& row = GetParam();
  auto locks = std::make_shared<table_store::database_file_locks>();
  {
    const auto file_system = table_store::locking_file_system_for(locks);
    another_process(row.before_open);
    const auto handle = file_system->OpenFile(path, new_database_file);
    ASSERT_TRUE(handle);
    EXPECT_EQ(locks->made.size(), row.made ? 1U : 0U);
    EXPECT_EQ(test_files::open_descriptors(path), 2) << "DuckDB's and the lock's";
    another_process(row.while_held);
  }
  const std::string content_before = test_files::bytes(path);
  locks->remove_made_files = true;
  locks.reset();
  ASSERT_EQ(test_files::exists(path), row.file_stays);
  if (row.file_stays) {
    EXPECT_EQ(test_files::bytes(path), content_before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    paths, made_file_test,
    ::testing::Values(
        made_file_case{"missing_when_opened", "", "", true, false},
        // O_EXCL: made by another process in the moment since DuckDB looked, it is not ours.
        made_file_case{"made_by_another_process_since_the_check", "printf theirs > PATH", "", false,
                       true},
        // The name now names another process's file: it is left alone.
        made_file_case{"name_given_to_another_file_meanwhile", "",
                       "printf theirs > PATH.new && mv PATH.new PATH", true, true}),
    [](const ::testing::TestParamInfo<made_file_case>& info) { return info.param.behaviour; });

// The instance makes its new file and, at its first commit, the file's log; both go when asked,
// after the instance has closed them and before their locks are let go.
TEST(exclusive_database_test, made_files_are_removed_only_when_asked) {
  for (const bool asked : {false, true}) {
    test_files::temporary_folder folder;
    const std::string path = folder.file("work.duckdb");
    auto database = table_store::open_exclusive_database(path);
    test_files::rows(database->connection, "CREATE TABLE t AS SELECT 1 AS x");
    std::vector<std::string> made;
    for (const table_store::made_file& file : database->locks->made) {
      made.push_back(file.path);
    }
    EXPECT_EQ(made, (std::vector<std::string>{path, path + ".wal"}));
    if (asked) {
      database->remove_made_files_when_closed();
    }
    database.reset();
    EXPECT_EQ(test_files::exists(path), !asked) << "asked: " << asked;
    EXPECT_FALSE(test_files::exists(path + ".wal"));
  }
}

TEST(exclusive_database_test, file_that_existed_is_never_removed) {
  test_files::temporary_folder folder;
  const std::string path = folder.file("work.duckdb");
  test_files::make_database(path, {"CREATE TABLE t AS SELECT 1 AS x"});
  const std::string bytes_before = test_files::bytes(path);
  auto database = table_store::open_exclusive_database(path);
  EXPECT_TRUE(database->locks->made.empty());
  database->remove_made_files_when_closed();
  database.reset();
  EXPECT_EQ(test_files::bytes(path), bytes_before);
}

// A disk that fills while DuckDB writes a new file's header (here: a file size limit) would leave
// the file empty or half-written, and every later open of the path would fail.
class failed_open_test : public ::testing::TestWithParam<rlim_t> {};

TEST_P(failed_open_test, removes_the_file_it_made) {
  test_files::temporary_folder folder;
  const std::string path = folder.file("work.duckdb");
  try {
    const test_files::file_size_limit limit(GetParam());
    table_store::open_exclusive_database(path);
    FAIL() << "no exception";
  } catch (const std::exception& error) {
    EXPECT_EQ(table_store::readable_message(error),
              "IO Error: Could not write file \"" + path + "\": File too large");
  }
  EXPECT_FALSE(test_files::exists(path));
  EXPECT_FALSE(test_files::exists(path + ".wal"));
  EXPECT_NO_THROW(table_store::open_exclusive_database(path));
}

INSTANTIATE_TEST_SUITE_P(room, failed_open_test, ::testing::Values(0, 4096),
                         [](const ::testing::TestParamInfo<rlim_t>& info) {
                           return info.param == 0 ? std::string("no_room")
                                                  : std::string("room_for_part_of_the_header");
                         });

}  // namespace
