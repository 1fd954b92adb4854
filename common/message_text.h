// Payload text inside an exception message, in plain C++ (no Python headers), so that the plain
// units beside the ops name a path or an endpoint in their errors exactly as the ops do.
#pragma once

#include <string>
#include <string_view>

namespace payload {

// Payload text for an exception message. what() ends at the first null byte, so each null byte
// is written as the two characters \0 and the message reaches Python whole.
std::string message_text(std::string_view text);

// How an op's message names the value under a payload key: "payload['<key>']".
std::string key_subject(std::string_view key);

// An op's message about a payload value: "<op>: <subject> <fault>", such as
// "duckdb_sql_cpp: payload['sql'] contains a null byte".
std::string fault_message(std::string_view op, std::string_view subject, std::string_view fault);

}  // namespace payload
