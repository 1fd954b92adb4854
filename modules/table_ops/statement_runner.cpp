// A statement runs task by task on the calling thread instead of through Connection::Query, so
// that the caller can be asked between tasks whether to go on: the ops hold the interpreter lock
// while DuckDB works, and Python's signal handlers (Ctrl-C) run only when asked. The question is
// cheap (a flag when nothing is pending), so it is asked after every task and before every
// statement: many short statements are stopped as soon as one long one. When the answer is to
// stop, the statement is interrupted and an open transaction rolled back.
#include "statement_runner.h"

#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "duckdb/parser/statement/transaction_statement.hpp"

namespace table_store {
namespace {

// Other threads of DuckDB's pool hold the work: wait a little instead of spinning against them.
constexpr std::chrono::microseconds idle_wait{100};
// After an interrupt, how long the statement gets to wind down before it is dropped as it is.
constexpr std::chrono::seconds interrupt_grace{2};

bool idle(duckdb::PendingExecutionResult state) {
  return state == duckdb::PendingExecutionResult::NO_TASKS_AVAILABLE ||
         state == duckdb::PendingExecutionResult::BLOCKED;
}

void roll_back_open_transaction(duckdb::Connection& connection) {
  if (connection.HasActiveTransaction()) {
    connection.Rollback();
  }
}

[[noreturn]] void give_up_interrupted(duckdb::Connection& connection,
                                      duckdb::PendingQueryResult& pending) {
  connection.Interrupt();
  const auto deadline = std::chrono::steady_clock::now() + interrupt_grace;
  try {
    duckdb::PendingExecutionResult state = pending.ExecuteTask();
    while (!duckdb::PendingQueryResult::IsExecutionFinished(state) &&
           std::chrono::steady_clock::now() < deadline) {
      if (idle(state)) {
        std::this_thread::sleep_for(idle_wait);
      }
      state = pending.ExecuteTask();
    }
    roll_back_open_transaction(connection);
  } catch (const std::exception&) {
    // The interrupt is what counts; uncommitted work goes with the connection in any case.
  }
  throw statement_interrupted();
}

// Connection::Query adds the text's location to a parse failure once more (so that DuckDB's
// message shows it twice); done here too, so that the message reads as it always has.
duckdb::vector<duckdb::unique_ptr<duckdb::SQLStatement>> parse_statements(
    duckdb::Connection& connection, const std::string& text) {
  try {
    return connection.ExtractStatements(text);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    duckdb::ErrorData parse_error(error);
    parse_error.AddErrorLocation(text);
    parse_error.Throw();
  }
}

bool is_transaction_statement(const duckdb::SQLStatement& statement, duckdb::TransactionType type) {
  return statement.type == duckdb::StatementType::TRANSACTION_STATEMENT &&
         statement.Cast<duckdb::TransactionStatement>().info->type == type;
}

const tarnwell::stop_check never_stop = [] { return false; };

}  // namespace

std::string readable_message(const std::exception& error) {
  return duckdb::ErrorData(error).Message();
}

// A failed statement does not throw in DuckDB: its result carries the error, thrown here as the
// DuckDB exception it stands for.
void finish_statement(duckdb::Connection& connection, duckdb::PendingQueryResult& pending,
                      const tarnwell::stop_check& stop) {
  if (pending.HasError()) {
    pending.GetErrorObject().Throw();
  }
  duckdb::PendingExecutionResult state = pending.ExecuteTask();
  while (!duckdb::PendingQueryResult::IsExecutionFinished(state)) {
    if (idle(state)) {
      std::this_thread::sleep_for(idle_wait);
    }
    if (stop()) {
      give_up_interrupted(connection, pending);
    }
    state = pending.ExecuteTask();
  }
  if (state == duckdb::PendingExecutionResult::EXECUTION_ERROR) {
    pending.GetErrorObject().Throw();
  }
  const std::unique_ptr<duckdb::QueryResult> result = pending.Execute();
  if (result->HasError()) {
    result->GetErrorObject().Throw();
  }
}

void run_statements(duckdb::Connection& connection, const std::string& text,
                    const tarnwell::stop_check& stop, commit_record& record) {
  for (auto& statement : parse_statements(connection, text)) {
    if (stop()) {
      roll_back_open_transaction(connection);
      throw statement_interrupted();
    }
    const bool commits = is_transaction_statement(*statement, duckdb::TransactionType::COMMIT);
    const bool rolls_back = is_transaction_statement(*statement, duckdb::TransactionType::ROLLBACK);
    const std::unique_ptr<duckdb::PendingQueryResult> pending =
        connection.PendingQuery(std::move(statement), false);
    finish_statement(connection, *pending, commits ? never_stop : stop);
    record.committed = record.committed || (!rolls_back && !connection.HasActiveTransaction());
  }
}

void run_statements(duckdb::Connection& connection, const std::string& text,
                    const tarnwell::stop_check& stop) {
  commit_record not_asked;
  run_statements(connection, text, stop, not_asked);
}

void run_statements_to_the_end(duckdb::Connection& connection, const std::string& text,
                               const tarnwell::stop_check& stop, commit_record& record) {
  run_statements(connection, text, stop, record);
  if (connection.HasActiveTransaction()) {
    connection.Rollback();
    throw transaction_left_open();
  }
}

void run_text(exclusive_database& database, const std::string& text,
              const tarnwell::stop_check& stop) {
  run_refusing_files_open_elsewhere(database, [&](duckdb::Connection& connection) {
    commit_record record;
    try {
      run_statements_to_the_end(connection, text, stop, record);
    } catch (...) {
      if (!record.committed) {
        database.remove_made_files_when_closed();
      }
      throw;
    }
  });
}

// Runs before the connection closes on a failure path, so that what was written is dropped
// explicitly rather than by whatever closing the connection happens to do.
rollback_guard::~rollback_guard() {
  try {
    roll_back_open_transaction(connection_);
  } catch (...) {
    // The uncommitted work goes with the connection in any case.
  }
}

}  // namespace table_store
