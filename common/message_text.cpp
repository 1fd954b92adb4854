/*
 * Builds op error messages: key_subject names a payload key, message_text escapes null bytes in
 * payload text, and fault_message joins op, subject and fault.
 */
#include "message_text.h"

namespace payload {

std::string message_text(std::string_view text) {
  std::string message;
  // Each null byte grows the result past this reserve, so the three characters a, null, b become
  // the four characters a\0b.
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

std::string key_subject(std::string_view key) {
  std::string subject("payload['");
  subject.append(key).append("']");
  return subject;
}

std::string fault_message(std::string_view op, std::string_view subject, std::string_view fault) {
  std::string message(op);
  message.append(": ").append(subject).append(" ").append(fault);
  return message;
}

}  // namespace payload
