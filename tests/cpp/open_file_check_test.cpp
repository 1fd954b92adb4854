#include "open_file_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "database_files.h"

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

}  // namespace
