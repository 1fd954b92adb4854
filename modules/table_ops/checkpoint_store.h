// The checkpoint's write into a DuckDB file: the samples as rows of a data table and one row of
// `pipeline_state`, in one transaction. Plain C++; the op hands in what it read from the payload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "open_file_check.h"
#include "statement_runner.h"

namespace table_store {

// Everything one checkpoint stores: rows (index, sample, sample_id) into `table`, and the state
// row (run_id, step, path, table, payload_json).
struct checkpoint {
  std::string path;
  std::string table;
  std::vector<double> samples;
  std::int64_t sample_id = 0;
  std::string run_id;
  std::string step;
  std::string payload_json;
};

// Opens the file as open_exclusive_database does (DuckDB creates a missing one) and writes the
// checkpoint in one transaction: either all of it is committed or none of it. `stop` is asked
// throughout, up to the COMMIT and not after it: once the commit is sent the checkpoint is seen
// through. The database is closed on every way out; when nothing was committed, so are removed
// the files the call made (a new database file and its log). Failures leave as DuckDB's
// exceptions, as database_file_open_elsewhere, or as statement_interrupted when `stop` said so.
void write_checkpoint(const checkpoint& contents, const tarnwell::stop_check& stop);

// CREATE TABLE IF NOT EXISTS `table` with the columns the checkpoint's rows fill.
void create_sample_table(duckdb::Connection& connection, const std::string& table,
                         const tarnwell::stop_check& stop);

// The rows (index, sample, sample_id) through one appender, closed before returning; `stop` is
// asked after each vector of rows (statement_interrupted: the rows appended so far stay in the
// open transaction, for its owner to roll back).
void append_samples(duckdb::Connection& connection, const std::string& table,
                    const std::vector<double>& samples, std::int64_t sample_id,
                    const tarnwell::stop_check& stop);

}  // namespace table_store
