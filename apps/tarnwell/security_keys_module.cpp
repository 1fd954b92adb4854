// tarnwell._security_keys: the apps' security settings checked by the same rules as the source
// op's payload keys and tarnwell-opcua's options (security_keys.h), before anything starts.
//
// The apps name a setting their own way: the demo as an option ("--security-mode"), the fleet
// as a meters file's column ("security_mode"). The password is never a setting's value: the
// setting "password_env" names the environment variable that holds it.
#include <pybind11/pybind11.h>

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "message_text.h"
#include "module_startup.h"
#include "security_keys.h"

namespace {

namespace py = pybind11;
using opcua::security_key;

// The apps' name of each key, in the order of all_security_keys.
constexpr std::array<std::pair<security_key, const char*>, std::size(opcua::all_security_keys)>
    setting_names = {{{security_key::mode, "security_mode"},
                      {security_key::policy, "security_policy"},
                      {security_key::certificate, "certificate"},
                      {security_key::private_key, "private_key"},
                      {security_key::trust_list, "trust_list"},
                      {security_key::username, "username"},
                      {security_key::password, "password_env"},
                      {security_key::user_certificate, "user_certificate"},
                      {security_key::user_private_key, "user_private_key"}}};

std::string setting_name(security_key key) {
  for (const auto& [known, name] : setting_names) {
    if (known == key) {
      return name;
    }
  }
  return "";
}

// "--security-mode" for an option, "security_mode" for a column.
opcua::key_naming naming_for(const std::string& style) {
  if (style == "column") {
    return setting_name;
  }
  if (style == "option") {
    return [](security_key key) {
      std::string option = "--" + setting_name(key);
      for (char& c : option) {
        c = c == '_' ? '-' : c;
      }
      return option;
    };
  }
  throw std::invalid_argument("naming must be \"option\" or \"column\", not \"" +
                              payload::message_text(style) + "\"");
}

// The settings given, by key: a value of None or "" is a setting not given.
std::array<std::optional<std::string>, std::size(opcua::all_security_keys)> given_settings(
    const py::dict& settings) {
  std::array<std::optional<std::string>, std::size(opcua::all_security_keys)> given;
  for (const auto& [name, value] : settings) {
    const std::string text = py::cast<std::string>(py::str(name));
    std::size_t index = 0;
    while (index < setting_names.size() && text != setting_names[index].second) {
      ++index;
    }
    if (index == setting_names.size()) {
      throw std::invalid_argument("unknown security setting \"" + payload::message_text(text) +
                                  "\"");
    }
    if (value.is_none()) {
      continue;
    }
    if (!py::isinstance<py::str>(value)) {
      throw py::type_error("the security setting " + text + " must be text");
    }
    if (std::string setting = py::cast<std::string>(value); !setting.empty()) {
      given[index] = std::move(setting);
    }
  }
  return given;
}

// The value of the environment variable `name`; nothing when it is not set (or cannot name one).
std::optional<std::string> variable_value(const py::object& environment, const std::string& name) {
  if (name.find_first_of(std::string("=\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  const py::object value = environment.attr("get")(name);
  if (value.is_none()) {
    return std::nullopt;
  }
  return py::cast<std::string>(value);
}

// The op's payload keys for the apps' settings, checked by the op's own rules. Every refusal is
// a ValueError whose message begins with the setting as the caller names it.
py::dict payload_keys(const py::dict& settings, const std::string& style,
                      const py::object& environment) {
  const opcua::key_naming naming = naming_for(style);
  const auto given = given_settings(settings);
  std::optional<std::string> unset_variable;
  const opcua::key_lookup lookup = [&](security_key key) -> std::optional<std::string> {
    const std::optional<std::string>& value = given[static_cast<std::size_t>(key)];
    if (key != security_key::password || !value) {
      return value;
    }
    std::optional<std::string> password = variable_value(environment, *value);
    if (!password) {
      unset_variable = *value;
      return std::string();
    }
    return password;
  };
  try {
    opcua::security_from_keys(lookup, naming);
  } catch (const std::filesystem::filesystem_error& error) {
    // Each file is named by the setting that holds its path.
    std::string setting = "a security setting";
    for (const security_key key : opcua::all_security_keys) {
      if (given[static_cast<std::size_t>(key)] == error.path1().string()) {
        setting = naming(key);
        break;
      }
    }
    throw std::invalid_argument(setting + " names " +
                                payload::message_text(error.path1().string()) +
                                ", which cannot be read: " + error.code().message());
  }
  // Reported once the settings were found to work together, as tarnwell-opcua does.
  if (unset_variable) {
    throw std::invalid_argument(
        opcua::unset_variable_message(naming(security_key::password), *unset_variable));
  }
  py::dict keys;
  for (const security_key key : opcua::all_security_keys) {
    if (const std::optional<std::string> value = lookup(key)) {
      keys[opcua::payload_key(key)] = py::str(*value);
    }
  }
  return keys;
}

py::tuple setting_names_tuple() {
  py::tuple names(setting_names.size());
  for (std::size_t index = 0; index < setting_names.size(); ++index) {
    names[index] = py::str(setting_names[index].second);
  }
  return names;
}

}  // namespace

OPS_MODULE(_security_keys, module) {
  module.doc() =
      "The apps' security settings checked by the source op's own rules, before anything starts.";
  module.attr("settings") = setting_names_tuple();
  module.def("payload_keys", &payload_keys, py::arg("settings"), py::kw_only(), py::arg("naming"),
             py::arg("environment"),
             "The source op's security keys for `settings` (the apps' names: security_mode, ..., "
             "password_env), the password read from the variable that password_env names in "
             "`environment`. ValueError names the first setting that cannot work, as an option "
             "(naming=\"option\": --security-mode) or a column (naming=\"column\": "
             "security_mode).");
}
