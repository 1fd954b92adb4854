#include "checkpoint_store.h"

#include <algorithm>
#include <memory>

namespace table_store {

void create_sample_table(duckdb::Connection& connection, const std::string& table,
                         const tarnwell::stop_check& stop) {
  run_statements(
      connection,
      "CREATE TABLE IF NOT EXISTS " + table + " (idx BIGINT, value DOUBLE, sample_id BIGINT);",
      stop);
}

// A table of exactly the columns create_sample_table makes takes whole vectors of rows; any other
// table takes them value by value, so that DuckDB casts each value, or refuses the row, exactly
// as it always has.
void append_samples(duckdb::Connection& connection, const std::string& table,
                    const std::vector<double>& samples, std::int64_t sample_id,
                    const tarnwell::stop_check& stop) {
  const auto stop_now = [&stop] {
    if (stop()) {
      throw statement_interrupted();
    }
  };
  duckdb::Appender appender(connection, table);
  const duckdb::vector<duckdb::LogicalType> row_types{
      duckdb::LogicalType::BIGINT, duckdb::LogicalType::DOUBLE, duckdb::LogicalType::BIGINT};
  if (appender.GetActiveTypes() == row_types) {
    duckdb::DataChunk chunk;
    chunk.Initialize(duckdb::Allocator::DefaultAllocator(), row_types);
    for (std::size_t start = 0; start < samples.size(); start += STANDARD_VECTOR_SIZE) {
      const std::size_t count = std::min<std::size_t>(STANDARD_VECTOR_SIZE, samples.size() - start);
      chunk.Reset();
      auto* indexes = duckdb::FlatVector::GetData<std::int64_t>(chunk.data[0]);
      auto* values = duckdb::FlatVector::GetData<double>(chunk.data[1]);
      auto* ids = duckdb::FlatVector::GetData<std::int64_t>(chunk.data[2]);
      for (std::size_t i = 0; i < count; ++i) {
        indexes[i] = static_cast<std::int64_t>(start + i);
        values[i] = samples[start + i];
        ids[i] = sample_id;
      }
      chunk.SetCardinality(count);
      appender.AppendDataChunk(chunk);
      stop_now();
    }
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      appender.BeginRow();
      appender.Append(static_cast<std::int64_t>(i));
      appender.Append(samples[i]);
      appender.Append(sample_id);
      appender.EndRow();
      if ((i + 1) % STANDARD_VECTOR_SIZE == 0) {
        stop_now();
      }
    }
  }
  appender.Close();
}

namespace {

void insert_state_row(duckdb::Connection& connection, const checkpoint& contents,
                      const tarnwell::stop_check& stop) {
  run_statements(connection,
                 "CREATE TABLE IF NOT EXISTS pipeline_state (  run_id       TEXT,  step         "
                 "TEXT,  duckdb_path  TEXT,  data_table   TEXT,  payload_json TEXT);",
                 stop);
  const std::unique_ptr<duckdb::PreparedStatement> insert = connection.Prepare(
      "INSERT INTO pipeline_state (run_id, step, duckdb_path, data_table, "
      "payload_json) VALUES (?, ?, ?, ?, ?);");
  if (insert->HasError()) {
    insert->GetErrorObject().Throw();
  }
  // Text parameters as VARCHAR values: Value::CreateValue of a std::string makes a BLOB, which
  // the TEXT columns would turn into escaped bytes (a quote stored as \x22) or refuse outright
  // (any non-ASCII character, or a backslash as in JSON's escapes).
  duckdb::vector<duckdb::Value> parameters{
      duckdb::Value(contents.run_id), duckdb::Value(contents.step), duckdb::Value(contents.path),
      duckdb::Value(contents.table), duckdb::Value(contents.payload_json)};
  finish_statement(connection, *insert->PendingQuery(parameters, false), stop);
}

void write_in_one_transaction(duckdb::Connection& connection, const checkpoint& contents,
                              const tarnwell::stop_check& stop) {
  run_statements(connection, "BEGIN TRANSACTION;", stop);
  const rollback_guard roll_back_unless_committed(connection);
  create_sample_table(connection, contents.table, stop);
  append_samples(connection, contents.table, contents.samples, contents.sample_id, stop);
  insert_state_row(connection, contents, stop);
  run_statements(connection, "COMMIT;", stop);
}

}  // namespace

void write_checkpoint(const checkpoint& contents, const tarnwell::stop_check& stop) {
  const std::unique_ptr<exclusive_database> database = open_exclusive_database(contents.path);
  run_refusing_files_open_elsewhere(*database, [&](duckdb::Connection& connection) {
    try {
      write_in_one_transaction(connection, contents, stop);
    } catch (...) {
      // Whatever failed, it came before the COMMIT returned: nothing of this call is stored.
      database->remove_made_files_when_closed();
      throw;
    }
  });
}

}  // namespace table_store
