#include "message_text.h"

namespace payload {

std::string message_text(std::string_view text) {
  std::string message;
  message.reserve(text.size());
  for (const char c : text) {
    if (c == '\0') {
      message += "\\0";
    } else {
      message += c;
    }
  }
  return message;
}

}  // namespace payload
