// The rules of a secured call's settings, in one place for every caller: the source op reads
// them from its payload, tarnwell-opcua from its command line, the apps from their options and
// meters files. Each caller looks the keys up its own way and names them its own way in the
// messages ("payload['securityMode']", "--security-mode", "security_mode"); the rules, the
// messages' words and the files' checks are the same for all. Plain C++, no Python headers.
//
// Everything is checked here, before any network activity: a setting that cannot work is
// refused (settings_refused), a file that cannot be read raises
// std::filesystem::filesystem_error with its errno and path.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "security_settings.h"

namespace opcua {

enum class security_key {
  mode,
  policy,
  certificate,
  private_key,
  trust_list,
  username,
  password,
  user_certificate,
  user_private_key,
};

inline constexpr security_key all_security_keys[] = {
    security_key::mode,        security_key::policy,           security_key::certificate,
    security_key::private_key, security_key::trust_list,       security_key::username,
    security_key::password,    security_key::user_certificate, security_key::user_private_key};

// The key's name in a payload: "securityMode", "privateKey", ...
const char* payload_key(security_key key);

// A key's value as the caller has it: nothing for a key not given. A lookup may itself refuse a
// value (settings_refused; the op's TypeError for a value that is no text).
using key_lookup = std::function<std::optional<std::string>(security_key)>;

// How the caller names a key in a message.
using key_naming = std::function<std::string(security_key)>;

// A setting that cannot work; what() is the whole sentence, beginning with the key's name as the
// caller names it.
struct settings_refused : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The keys' texts as given, checked against every rule that needs no file: null bytes, the
// mode and policy names, the keys that go together or exclude each other.
struct security_request {
  std::array<std::optional<std::string>, std::size(all_security_keys)> values;
  security_mode mode = security_mode::unchanged;
  std::string policy_uri;

  const std::optional<std::string>& value(security_key key) const {
    return values[static_cast<std::size_t>(key)];
  }
  bool any() const { return mode != security_mode::unchanged; }
};

security_request check_security_keys(const key_lookup& lookup, const key_naming& naming);

// The settings that the keys ask for, and how a note names them. With none of the keys: the
// library's defaults (mode `unchanged`). With any key and no mode, the mode is None.
struct requested_security {
  security_settings settings;
  security_labels labels;
};

// The request's files read and checked (certificates and keys RSA and paired, the trust folder).
requested_security load_security_files(const security_request& request, const key_naming& naming);

// Both steps at once.
requested_security security_from_keys(const key_lookup& lookup, const key_naming& naming);

// The refusal of a password's environment variable that is not set, beginning with the setting
// that names the variable as the caller names it ("--password-env", "password_env"). The
// variable is named only when it looks like a variable's name: a password typed there by mistake
// is never echoed.
std::string unset_variable_message(const std::string& setting, const std::string& variable);

}  // namespace opcua
