#include "checkpoint_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database_files.h"
#include "statement_runner.h"

namespace {

using test_files::rows;
using test_files::table_names;

const tarnwell::stop_check never_stop = [] { return false; };

table_store::checkpoint checkpoint_into(const std::string& path, std::vector<double> samples) {
  return {path, "data_r_C", std::move(samples), 7, "r", "C", R"({"run_id": "r"})"};
}

std::vector<double> numbered_samples(std::size_t count) {
  std::vector<double> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<double>(i) * 0.5;
  }
  return samples;
}

class checkpoint_store_test : public ::testing::Test {
 protected:
  test_files::temporary_folder folder;
  const std::string path = folder.file("work.duckdb");
};

struct commit_case {
  const char* behaviour;
  std::vector<std::string> setup;
  std::vector<double> samples;
  // count, sum of idx, sum of value, min and max of sample_id
  std::string summary;
};

std::ostream& operator<<(std::ostream& out, const commit_case& row) { return out << row.behaviour; }

class checkpoint_commit_test : public checkpoint_store_test,
                               public ::testing::WithParamInterface<commit_case> {};

TEST_P(checkpoint_commit_test, commits_rows_and_state_row_together) {
  const commit_case& row = GetParam();
  if (!row.setup.empty()) {
    test_files::make_database(path, row.setup);
  }
  table_store::write_checkpoint(checkpoint_into(path, row.samples), never_stop);
  EXPECT_EQ(rows(path,
                 "SELECT count(*), sum(idx), sum(value), min(sample_id), max(sample_id) "
                 "FROM data_r_C"),
            std::vector<std::string>{row.summary});
  EXPECT_EQ(rows(path,
                 "SELECT run_id, step, duckdb_path, data_table, payload_json "
                 "FROM pipeline_state"),
            std::vector<std::string>{"r|C|" + path + R"(|data_r_C|{"run_id": "r"})"});
}

INSTANTIATE_TEST_SUITE_P(
    tables, checkpoint_commit_test,
    ::testing::Values(
        commit_case{"new_file", {}, {1.5, 2.0, 1.0}, "3|3|4.5|7|7"},
        commit_case{"no_samples_still_makes_the_table", {}, {}, "0|NULL|NULL|NULL|NULL"},
        // Whole vectors of rows: one full vector and the start of the next.
        commit_case{"rows_across_vectors",
                    {},
                    numbered_samples(STANDARD_VECTOR_SIZE + 1),
                    "2049|2098176|1049088.0|7|7"},
        // Other column types take the rows value by value, each value cast by DuckDB.
        commit_case{"table_of_other_column_types",
                    {"CREATE TABLE data_r_C (idx INTEGER, value FLOAT, sample_id SMALLINT)"},
                    {1.5, 2.0},
                    "2|1|3.5|7|7"},
        commit_case{"rows_added_to_earlier_ones",
                    {"CREATE TABLE data_r_C (idx BIGINT, value DOUBLE, sample_id BIGINT)",
                     "INSERT INTO data_r_C VALUES (0, 10.0, 7)"},
                    {1.0},
                    "2|0|11.0|7|7"}),
    [](const ::testing::TestParamInfo<commit_case>& info) { return info.param.behaviour; });

// Text parameters must reach the TEXT columns as text: quotes, backslashes (JSON's escapes) and
// characters beyond ASCII stay exactly as given.
TEST_F(checkpoint_store_test, state_row_keeps_its_texts_exactly) {
  table_store::checkpoint contents = checkpoint_into(path, {1.0});
  contents.run_id = "caf\xc3\xa9 run";
  contents.payload_json = R"({"note": "a \"quote\" and a \\ backslash", "unit": "\u00b0C"})";
  table_store::write_checkpoint(contents, never_stop);
  EXPECT_EQ(rows(path, "SELECT run_id, payload_json FROM pipeline_state"),
            std::vector<std::string>{contents.run_id + "|" + contents.payload_json});
}

struct rollback_case {
  const char* behaviour;
  std::vector<std::string> setup;
  std::string message;  // DuckDB's readable message
};

std::ostream& operator<<(std::ostream& out, const rollback_case& row) {
  return out << row.behaviour;
}

class checkpoint_rollback_test : public checkpoint_store_test,
                                 public ::testing::WithParamInterface<rollback_case> {};

// Each file is prepared so that one write of the checkpoint fails; the writes before it go with
// it, and the file is left byte for byte as it was.
TEST_P(checkpoint_rollback_test, failure_anywhere_commits_nothing) {
  const rollback_case& row = GetParam();
  test_files::make_database(path, row.setup);
  const std::set<std::string> tables_before = table_names(path);
  const std::string bytes_before = test_files::bytes(path);
  try {
    table_store::write_checkpoint(checkpoint_into(path, {1.0, 2.0}), never_stop);
    FAIL() << "no exception";
  } catch (const std::exception& error) {
    EXPECT_EQ(table_store::readable_message(error), row.message);
  }
  EXPECT_EQ(test_files::bytes(path), bytes_before);
  EXPECT_FALSE(std::filesystem::exists(path + ".wal"));
  EXPECT_EQ(table_names(path), tables_before);
}

INSTANTIATE_TEST_SUITE_P(
    tables, checkpoint_rollback_test,
    ::testing::Values(
        rollback_case{"data_table_of_other_columns",
                      {"CREATE TABLE data_r_C (label TEXT, note TEXT)"},
                      "Invalid Input Error: Too many appends for chunk!"},
        rollback_case{"data_row_refused",
                      {"CREATE TABLE data_r_C (idx BIGINT, value DOUBLE CHECK (value < 2), "
                       "sample_id BIGINT)"},
                      "Constraint Error: Failed to append: CHECK constraint failed on table "
                      "data_r_C with expression CHECK((\"value\" < 2))"},
        rollback_case{"state_is_a_view",
                      {"CREATE VIEW pipeline_state AS SELECT 1 AS run_id"},
                      "Catalog Error: pipeline_state is not an table"},
        rollback_case{"state_table_of_other_columns",
                      {"CREATE TABLE pipeline_state (run_id TEXT)"},
                      "Binder Error: Table \"pipeline_state\" does not have a column with name "
                      "\"step\"\n\nDid you mean: \"run_id\""},
        rollback_case{"state_insert_refused",
                      {"CREATE TABLE pipeline_state (run_id TEXT, step TEXT, duckdb_path TEXT, "
                       "data_table TEXT, payload_json TEXT CHECK (length(payload_json) < 3))"},
                      "Constraint Error: CHECK constraint failed on table pipeline_state with "
                      "expression CHECK((length(payload_json) < 3))"}),
    [](const ::testing::TestParamInfo<rollback_case>& info) { return info.param.behaviour; });

// The rows are appended a vector at a time, each followed by the question: a yes ends the
// checkpoint with nothing committed and the file closed.
TEST_F(checkpoint_store_test, stop_while_rows_are_appended_commits_nothing) {
  test_files::make_database(path, {"CREATE TABLE earlier (x INTEGER)"});
  int asked = 0;
  // A few questions come before the rows (the BEGIN and the CREATE); then one per vector.
  const tarnwell::stop_check yes_at_the_20th_question = [&asked] { return ++asked >= 20; };
  EXPECT_THROW(table_store::write_checkpoint(
                   checkpoint_into(path, numbered_samples(200 * STANDARD_VECTOR_SIZE)),
                   yes_at_the_20th_question),
               table_store::statement_interrupted);
  EXPECT_EQ(asked, 20);
  EXPECT_EQ(test_files::open_descriptors(path), 0);
  EXPECT_EQ(table_names(path), std::set<std::string>{"earlier"});
}

// Every way out closes the database: no descriptor of the file stays with this process.
TEST_F(checkpoint_store_test, every_way_out_closes_the_file) {
  table_store::write_checkpoint(checkpoint_into(path, {1.0}), never_stop);
  EXPECT_EQ(test_files::open_descriptors(path), 0);
  const tarnwell::stop_check always_stop = [] { return true; };
  EXPECT_THROW(table_store::write_checkpoint(checkpoint_into(path, {1.0}), always_stop),
               table_store::statement_interrupted);
  EXPECT_EQ(test_files::open_descriptors(path), 0);
  table_store::checkpoint refused = checkpoint_into(path, {1.0});
  refused.table = "pipeline_state";  // the state row does not fit a table of samples
  EXPECT_ANY_THROW(table_store::write_checkpoint(refused, never_stop));
  EXPECT_EQ(test_files::open_descriptors(path), 0);
  EXPECT_EQ(rows(path, "SELECT count(*) FROM data_r_C"), std::vector<std::string>{"1"});
}

struct new_file_failure_case {
  const char* behaviour;
  std::string table;  // the checkpoint's data table
  bool stop;          // the stop check says yes at once
  rlim_t file_size_limit;
  std::string message;  // DuckDB's readable message, PATH for the file's path
};

std::ostream& operator<<(std::ostream& out, const new_file_failure_case& row) {
  return out << row.behaviour;
}

class checkpoint_new_file_test : public checkpoint_store_test,
                                 public ::testing::WithParamInterface<new_file_failure_case> {};

// The first checkpoint on a path made the file; failing before its COMMIT, it leaves no file
// behind (an empty or half-written one would fail every later checkpoint there), and the next
// checkpoint on the path stores as on any new path.
TEST_P(checkpoint_new_file_test, failure_before_the_commit_leaves_no_file) {
  const new_file_failure_case& row = GetParam();
  table_store::checkpoint contents = checkpoint_into(path, {1.0, 2.0});
  contents.table = row.table;
  const tarnwell::stop_check stop = [&row] { return row.stop; };
  try {
    const test_files::file_size_limit limit(row.file_size_limit);
    table_store::write_checkpoint(contents, stop);
    FAIL() << "no exception";
  } catch (const table_store::statement_interrupted&) {
    EXPECT_TRUE(row.stop);
  } catch (const std::exception& error) {
    std::string message = row.message;
    if (const auto at = message.find("PATH"); at != std::string::npos) {
      message.replace(at, 4, path);
    }
    EXPECT_EQ(table_store::readable_message(error), message);
  }
  EXPECT_FALSE(test_files::exists(path));
  EXPECT_FALSE(test_files::exists(path + ".wal"));
  table_store::write_checkpoint(checkpoint_into(path, {3.0}), never_stop);
  EXPECT_EQ(rows(path, "SELECT count(*) FROM data_r_C"), std::vector<std::string>{"1"});
}

INSTANTIATE_TEST_SUITE_P(
    failures, checkpoint_new_file_test,
    ::testing::Values(
        new_file_failure_case{"stopped", "data_r_C", true, RLIM_INFINITY, ""},
        // The state row does not fit a table of samples.
        new_file_failure_case{"write_refused", "pipeline_state", false, RLIM_INFINITY,
                              "Binder Error: Table \"pipeline_state\" does not have a column "
                              "with name \"run_id\"\n\nDid you mean: \"idx\""},
        new_file_failure_case{"no_room_for_the_header", "data_r_C", false, 0,
                              "IO Error: Could not write file \"PATH\": File too large"},
        new_file_failure_case{"room_for_part_of_the_header", "data_r_C", false, 4096,
                              "IO Error: Could not write file \"PATH\": File too large"}),
    [](const ::testing::TestParamInfo<new_file_failure_case>& info) {
      return info.param.behaviour;
    });

// DuckDB's what() is a JSON text; the readable message is what a user is shown.
TEST_F(checkpoint_store_test, open_failure_reads_as_duckdbs_message) {
  const std::string missing = folder.file("missing/work.duckdb");
  try {
    table_store::write_checkpoint(checkpoint_into(missing, {1.0}), never_stop);
    FAIL() << "no exception";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()).rfind('{', 0), 0U) << error.what();
    EXPECT_EQ(table_store::readable_message(error),
              "IO Error: Cannot open file \"" + missing + "\": No such file or directory");
  }
  EXPECT_FALSE(std::filesystem::exists(folder.file("missing")));
}

}  // namespace
