// Running SQL on a DuckDB connection so that the caller can stop it, and DuckDB's errors in
// readable form. Plain C++: whoever runs the statements says when to stop (the ops ask Python's
// signal handlers; the benchmark floors and the unit tests bring their own answer).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "duckdb.hpp"
#include "open_file_check.h"
#include "stop_check.h"

namespace table_store {

// Thrown once a statement stopped on request has wound down and an open transaction has been
// rolled back: nothing of the interrupted work is committed.
struct statement_interrupted : std::runtime_error {
  statement_interrupted() : std::runtime_error("the statement was interrupted") {}
};

// DuckDB's exceptions carry a JSON text in what(); this is DuckDB's own readable message, such as
// "IO Error: Could not set lock on file ...".
std::string readable_message(const std::exception& error);

// Thrown when a text ended with its transaction still open (a BEGIN without its COMMIT or
// ROLLBACK): DuckDB would roll it back when the connection closes, so nothing of it would stay.
struct transaction_left_open : std::runtime_error {
  transaction_left_open() : std::runtime_error("the SQL text left a transaction open") {}
};

// Whether a run of statements has committed anything: set once a statement has finished with no
// transaction open after it, a ROLLBACK aside (an auto-committed statement, or a COMMIT). One
// that only reads counts too: whether a statement writes (a SELECT of nextval(), say) is not known
// without running it.
struct commit_record {
  bool committed = false;
};

// Every statement of `text` in turn, as Connection::Query runs them; those before a failing one
// stay done, those after it do not run. `stop` is asked before each statement and between the
// tasks of each (true interrupts it: statement_interrupted), except once a COMMIT runs: a commit
// that has begun is seen through, so that what is on disk and what the caller is told agree (and
// DuckDB, interrupted while it commits, keeps its instance alive). The text is parsed whole
// first, which cannot be stopped: `stop` is asked after it. Failures leave as DuckDB's
// exceptions, a parse failure with the message Connection::Query gives it.
void run_statements(duckdb::Connection& connection, const std::string& text,
                    const tarnwell::stop_check& stop);
// The same, noting in `record` whether a statement has committed.
void run_statements(duckdb::Connection& connection, const std::string& text,
                    const tarnwell::stop_check& stop, commit_record& record);

// Runs a pending statement (a prepared one with its parameters, say) to its end, asking `stop`
// between its tasks.
void finish_statement(duckdb::Connection& connection, duckdb::PendingQueryResult& pending,
                      const tarnwell::stop_check& stop);

// run_statements, then transaction_left_open (the open transaction rolled back) when the text
// left one open.
void run_statements_to_the_end(duckdb::Connection& connection, const std::string& text,
                               const tarnwell::stop_check& stop, commit_record& record);

// The SQL op's work: `text` run to its end on the database, a refused file reported as
// run_refusing_files_open_elsewhere reports it. When it fails before a statement of it has
// committed, the files that the instance made (a new database file, its log, a new file that an
// ATTACH names) are removed once it has closed them.
void run_text(exclusive_database& database, const std::string& text,
              const tarnwell::stop_check& stop);

// Rolls back the connection's open transaction when it leaves scope; after a COMMIT there is none
// left to roll back. Never throws: the error that unwinds is the one that counts.
class rollback_guard {
 public:
  explicit rollback_guard(duckdb::Connection& connection) : connection_(connection) {}
  ~rollback_guard();
  rollback_guard(const rollback_guard&) = delete;
  rollback_guard& operator=(const rollback_guard&) = delete;

 private:
  duckdb::Connection& connection_;
};

}  // namespace table_store
