#include "statement_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "database_files.h"

namespace {

using test_files::rows;
using test_files::table_names;

const tarnwell::stop_check never_stop = [] { return false; };

class statement_runner_test : public ::testing::Test {
 protected:
  test_files::temporary_folder folder;
  const std::string path = folder.file("work.duckdb");
};

TEST_F(statement_runner_test, runs_several_statements_in_order) {
  {
    duckdb::DuckDB database(path, nullptr);
    duckdb::Connection connection(database);
    table_store::run_statements(connection,
                                "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1); "
                                "INSERT INTO t SELECT max(x) + 1 FROM t;",
                                never_stop);
  }
  EXPECT_EQ(rows(path, "SELECT x FROM t ORDER BY x"), (std::vector<std::string>{"1", "2"}));
}

struct failure_case {
  const char* behaviour;
  std::string text;
  std::string message;  // DuckDB's readable message
  std::set<std::string> tables_after;
  bool committed;  // as the run's commit record tells it
};

std::ostream& operator<<(std::ostream& out, const failure_case& row) {
  return out << row.behaviour;
}

class statement_failure_test : public statement_runner_test,
                               public ::testing::WithParamInterface<failure_case> {};

TEST_P(statement_failure_test, fails_with_duckdbs_message_keeping_earlier_statements) {
  const failure_case& row = GetParam();
  test_files::make_database(path, {"CREATE TABLE source AS SELECT 1 AS one"});
  {
    duckdb::DuckDB database(path, nullptr);
    duckdb::Connection connection(database);
    table_store::commit_record record;
    try {
      table_store::run_statements(connection, row.text, never_stop, record);
      FAIL() << "no exception";
    } catch (const std::exception& error) {
      EXPECT_EQ(table_store::readable_message(error), row.message);
    }
    EXPECT_EQ(record.committed, row.committed);
  }
  EXPECT_EQ(table_names(path), row.tables_after);
}

INSTANTIATE_TEST_SUITE_P(
    texts, statement_failure_test,
    ::testing::Values(
        // A text that does not parse runs none of its statements; the location shows twice, as
        // Connection::Query has always reported it.
        failure_case{"parse_error_runs_nothing",
                     "CREATE TABLE early AS SELECT 1; SELEC 2",
                     "Parser Error: syntax error at or near \"SELEC\"\n\n"
                     "LINE 1: CREATE TABLE early AS SELECT 1; SELEC 2\n"
                     "                                        ^\n\n"
                     "LINE 1: CREATE TABLE early AS SELECT 1; SELEC 2\n"
                     "                                        ^",
                     {"source"},
                     false},
        failure_case{"missing_table",
                     "CREATE TABLE result AS SELECT * FROM sourc",
                     "Catalog Error: Table with name sourc does not exist!\n"
                     "Did you mean \"source\"?\n\n"
                     "LINE 1: CREATE TABLE result AS SELECT * FROM sourc\n"
                     "                                             ^",
                     {"source"},
                     false},
        failure_case{"statements_before_a_failing_one_stay",
                     "CREATE TABLE early AS SELECT 1 AS one; SELECT nonsense FROM source; "
                     "CREATE TABLE late AS SELECT 2 AS two",
                     "Binder Error: Referenced column \"nonsense\" not found in FROM clause!\n"
                     "Candidate bindings: \"one\"",
                     {"source", "early"},
                     true},
        // Inside a transaction nothing is committed before the failing statement.
        failure_case{"failure_within_a_transaction",
                     "BEGIN; CREATE TABLE early AS SELECT 1 AS one; SELECT nonsense FROM source",
                     "Binder Error: Referenced column \"nonsense\" not found in FROM clause!\n"
                     "Candidate bindings: \"one\"",
                     {"source"},
                     false}),
    [](const ::testing::TestParamInfo<failure_case>& info) { return info.param.behaviour; });

// Counts far beyond what finishes in the test's time: only the stop ends it.
const std::string long_statement =
    "CREATE TABLE counted AS SELECT count(*) AS n FROM range(6000000000)";

class statement_stop_test : public statement_runner_test,
                            public ::testing::WithParamInterface<std::string> {};

TEST_P(statement_stop_test, stop_interrupts_and_commits_nothing) {
  test_files::make_database(path, {"CREATE TABLE source AS SELECT 1 AS one"});
  const std::string bytes_before = test_files::bytes(path);
  // Yes once the long statement has run a while; nothing is asked after that answer.
  const auto started = std::chrono::steady_clock::now();
  int asked_after_yes = 0;
  bool answered_yes = false;
  const tarnwell::stop_check stop_after_a_while = [&] {
    asked_after_yes += answered_yes ? 1 : 0;
    answered_yes = std::chrono::steady_clock::now() - started > std::chrono::milliseconds(200);
    return answered_yes;
  };
  {
    duckdb::DuckDB database(path, nullptr);
    duckdb::Connection connection(database);
    table_store::commit_record record;
    EXPECT_THROW(table_store::run_statements(connection, GetParam(), stop_after_a_while, record),
                 table_store::statement_interrupted);
    EXPECT_FALSE(connection.HasActiveTransaction());
    EXPECT_FALSE(record.committed);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(asked_after_yes, 0);
  EXPECT_EQ(table_names(path), std::set<std::string>{"source"});
  EXPECT_EQ(test_files::bytes(path), bytes_before);
}

INSTANTIATE_TEST_SUITE_P(texts, statement_stop_test,
                         ::testing::Values(long_statement,
                                           // The open transaction is rolled back: the table
                                           // made before the long statement is not kept.
                                           "BEGIN; CREATE TABLE early AS SELECT 1 AS one; " +
                                               long_statement));

// Statements too short to be asked about within them are still asked about one by one: the
// statements before the answer stay committed, none after it runs.
TEST_F(statement_runner_test, stop_is_asked_before_each_statement) {
  std::string text = "CREATE TABLE t (x INTEGER);";
  for (int i = 0; i < 1000; ++i) {
    text += " INSERT INTO t VALUES (" + std::to_string(i) + ");";
  }
  int asked = 0;
  const tarnwell::stop_check yes_at_the_300th_question = [&asked] { return ++asked >= 300; };
  {
    duckdb::DuckDB database(path, nullptr);
    duckdb::Connection connection(database);
    EXPECT_THROW(table_store::run_statements(connection, text, yes_at_the_300th_question),
                 table_store::statement_interrupted);
  }
  EXPECT_EQ(asked, 300);
  const std::vector<std::string> kept = rows(path, "SELECT count(*) FROM t");
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_GT(std::stoi(kept[0]), 0);
  EXPECT_LT(std::stoi(kept[0]), 300);
}

// Once a COMMIT runs it is seen through: a yes arriving then is not asked for, and the
// transaction's work is committed. The question before the COMMIT is still asked.
TEST_F(statement_runner_test, commit_runs_to_its_end_without_being_asked) {
  std::vector<std::string> asked_during;
  duckdb::DuckDB database(path, nullptr);
  duckdb::Connection connection(database);
  std::string current = "none";
  const tarnwell::stop_check record = [&] {
    asked_during.push_back(current);
    return false;
  };
  for (const std::string statement :
       {"BEGIN", "CREATE TABLE t AS SELECT range AS x FROM range(3000000)", "COMMIT"}) {
    current = statement;
    table_store::run_statements(connection, statement, record);
  }
  EXPECT_EQ(std::count(asked_during.begin(), asked_during.end(), "COMMIT"), 1)
      << "asked only before the COMMIT began";
  EXPECT_EQ(rows(connection, "SELECT count(*) FROM t"), std::vector<std::string>{"3000000"});
}

struct open_transaction_case {
  const char* behaviour;
  std::string text;
  bool left_open;
  std::set<std::string> tables_after;
  bool committed;  // as the run's commit record tells it
};

std::ostream& operator<<(std::ostream& out, const open_transaction_case& row) {
  return out << row.behaviour;
}

class open_transaction_test : public statement_runner_test,
                              public ::testing::WithParamInterface<open_transaction_case> {};

// A text that leaves its transaction open would have it rolled back when the connection closes:
// the caller is told, and what was committed before the BEGIN stays.
TEST_P(open_transaction_test, text_that_leaves_a_transaction_open_is_refused) {
  const open_transaction_case& row = GetParam();
  {
    duckdb::DuckDB database(path, nullptr);
    duckdb::Connection connection(database);
    table_store::commit_record record;
    if (row.left_open) {
      EXPECT_THROW(table_store::run_statements_to_the_end(connection, row.text, never_stop, record),
                   table_store::transaction_left_open);
    } else {
      table_store::run_statements_to_the_end(connection, row.text, never_stop, record);
    }
    EXPECT_FALSE(connection.HasActiveTransaction());
    EXPECT_EQ(record.committed, row.committed);
  }
  EXPECT_EQ(table_names(path), row.tables_after);
}

INSTANTIATE_TEST_SUITE_P(
    texts, open_transaction_test,
    ::testing::Values(
        open_transaction_case{
            "begin_without_commit", "BEGIN; CREATE TABLE t (x INTEGER)", true, {}, false},
        open_transaction_case{"committed_before_the_begin_stays",
                              "CREATE TABLE early (x INTEGER); BEGIN; CREATE TABLE t (x INTEGER)",
                              true,
                              {"early"},
                              true},
        open_transaction_case{
            "begin_and_commit", "BEGIN; CREATE TABLE t (x INTEGER); COMMIT", false, {"t"}, true},
        open_transaction_case{
            "begin_and_rollback", "BEGIN; CREATE TABLE t (x INTEGER); ROLLBACK", false, {}, false},
        open_transaction_case{"no_transaction", "CREATE TABLE t (x INTEGER)", false, {"t"}, true},
        // Whether a statement writes is not known without running it: one that reads counts.
        open_transaction_case{"a_read_counts", "SELECT 1", false, {}, true}),
    [](const ::testing::TestParamInfo<open_transaction_case>& info) {
      return info.param.behaviour;
    });

// A check that keeps answering no lets the statement run to its end.
TEST_F(statement_runner_test, statement_runs_to_its_end_while_stop_says_no) {
  int asked = 0;
  const tarnwell::stop_check never_when_asked = [&asked] { return ++asked < 0; };
  {
    duckdb::DuckDB database(path, nullptr);
    duckdb::Connection connection(database);
    table_store::run_statements(connection,
                                "CREATE TABLE counted AS SELECT count(*) AS n FROM range(20000000)",
                                never_when_asked);
  }
  EXPECT_EQ(rows(path, "SELECT n FROM counted"), std::vector<std::string>{"20000000"});
}

struct guard_case {
  const char* behaviour;
  std::string within_guard;
  bool fails;
  std::set<std::string> tables_after;
};

std::ostream& operator<<(std::ostream& out, const guard_case& row) { return out << row.behaviour; }

class rollback_guard_test : public statement_runner_test,
                            public ::testing::WithParamInterface<guard_case> {};

// Seen on the guarded connection itself, which closing the connection would not show.
TEST_P(rollback_guard_test, rolls_back_what_was_not_committed) {
  const guard_case& row = GetParam();
  duckdb::DuckDB database(path, nullptr);
  duckdb::Connection connection(database);
  table_store::run_statements(connection, "BEGIN TRANSACTION;", never_stop);
  bool failed = false;
  {
    const table_store::rollback_guard guard(connection);
    try {
      table_store::run_statements(connection, row.within_guard, never_stop);
    } catch (const std::exception&) {
      failed = true;
    }
  }
  EXPECT_EQ(failed, row.fails);
  EXPECT_FALSE(connection.HasActiveTransaction());
  EXPECT_EQ(table_names(connection), row.tables_after);
}

INSTANTIATE_TEST_SUITE_P(
    scopes, rollback_guard_test,
    ::testing::Values(guard_case{"uncommitted", "CREATE TABLE t (x INTEGER);", false, {}},
                      guard_case{"committed", "CREATE TABLE t (x INTEGER); COMMIT;", false, {"t"}},
                      // A failed statement leaves a transaction that can only be rolled back.
                      guard_case{
                          "after_a_failed_statement",
                          "CREATE TABLE t (x INTEGER CHECK (x > 0)); INSERT INTO t VALUES (0);",
                          true,
                          {}}),
    [](const ::testing::TestParamInfo<guard_case>& info) { return info.param.behaviour; });

// --- the SQL op's text: a new file goes when the text fails before anything of it committed

struct text_on_file_case {
  const char* behaviour;
  bool file_existed;                     // a database with a table "source"; otherwise a new path
  std::string text;                      // NEW for the path of a file that no one has made yet
  std::vector<std::string> files_after;  // of the folder, sorted
};

std::ostream& operator<<(std::ostream& out, const text_on_file_case& row) {
  return out << row.behaviour;
}

class run_text_test : public statement_runner_test,
                      public ::testing::WithParamInterface<text_on_file_case> {
 protected:
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.file(""))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_P(run_text_test, failed_text_keeps_only_files_that_hold_something_committed_or_existed) {
  const text_on_file_case& row = GetParam();
  if (row.file_existed) {
    test_files::make_database(path, {"CREATE TABLE source AS SELECT 1 AS one"});
  }
  const std::string bytes_before = test_files::bytes(path);
  std::string text = row.text;
  if (const auto at = text.find("NEW"); at != std::string::npos) {
    text.replace(at, 3, folder.file("new.duckdb"));
  }
  {
    auto database = table_store::open_exclusive_database(path);
    EXPECT_ANY_THROW(table_store::run_text(*database, text, never_stop));
  }
  EXPECT_EQ(files(), row.files_after);
  if (row.file_existed) {
    EXPECT_EQ(test_files::bytes(path), bytes_before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    texts, run_text_test,
    ::testing::Values(text_on_file_case{"first_statement_fails", false, "SELECT * FROM source", {}},
                      text_on_file_case{"parse_error", false, "CREATE TABLE t AS SELEC 1", {}},
                      text_on_file_case{
                          "transaction_left_open", false, "BEGIN; CREATE TABLE t (x INTEGER)", {}},
                      text_on_file_case{"failure_within_a_transaction",
                                        false,
                                        "BEGIN; CREATE TABLE t (x INTEGER); SELECT * FROM source",
                                        {}},
                      // Each new file that an ATTACH made goes with the instance's own.
                      text_on_file_case{"attach_of_a_new_file_fails_later",
                                        false,
                                        "BEGIN; ATTACH 'NEW' AS other; SELECT * FROM source",
                                        {}},
                      text_on_file_case{"failure_after_a_committed_statement",
                                        false,
                                        "CREATE TABLE t (x INTEGER); SELECT * FROM source",
                                        {"work.duckdb"}},
                      text_on_file_case{"failure_on_a_file_that_existed",
                                        true,
                                        "CREATE TABLE t AS SELECT * FROM sourc",
                                        {"work.duckdb"}}),
    [](const ::testing::TestParamInfo<text_on_file_case>& info) { return info.param.behaviour; });

}  // namespace
