// Payload text inside an exception message, in plain C++ (no Python headers), so that the plain
// units beside the ops name a path or an endpoint in their errors exactly as the ops do.
#pragma once

#include <string>
#include <string_view>

namespace payload {

// Payload text for an exception message. what() ends at the first null byte, so each null byte
// is written as the two characters \0 and the message reaches Python whole.
std::string message_text(std::string_view text);

}  // namespace payload
