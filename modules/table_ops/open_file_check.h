// Refusing a DuckDB file that this process already holds open. Plain C++, no Python.
#pragma once

#include <string>

namespace table_store {

// Another DuckDB engine in this process (the Python package, say) does not see our engine's file
// lock, nor we its: both would write the file, and one's checkpoint would drop the other's
// tables. So a file that any descriptor of this process refers to is refused, with
// std::runtime_error "<op>: the database file is already open in this process: <path>". A file
// that does not exist yet is open nowhere.
void refuse_file_open_in_this_process(const std::string& path, const char* op);

}  // namespace table_store
