// _velmora: the OPC UA source of pH and temperature readings.
//
// The network work (one connection, two reads, the disconnect, every wait bounded) lives in
// opcua_exchange.{h,cpp}, plain C++ tested on its own; this file reads the payload, runs that
// exchange with a stop check that looks for a pending Python signal, and stores the results.
#include <open62541/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "meter_names.h"
#include "module_startup.h"
#include "opcua_advice.h"
#include "opcua_exchange.h"
#include "payload_conversions.h"

namespace {

const std::string default_endpoint = meter_names::loopback_endpoint(meter_names::default_port);
const std::string default_ph_node = meter_names::node_id_text(meter_names::ph);
const std::string default_temperature_node = meter_names::node_id_text(meter_names::temperature);

std::string str_or_default(const pybind11::dict& payload, const char* key,
                           const std::string& default_value) {
  return payload::to_string_or(payload, {"opcua_ph_source_op", key}, default_value);
}

constexpr const char* op_name = "opcua_ph_source_op";
constexpr const char* policy_uri_prefix = "http://opcfoundation.org/UA/SecurityPolicy#";
constexpr const char* policy_names[] = {"Basic256Sha256", "Aes128_Sha256_RsaOaep",
                                        "Aes256_Sha256_RsaPss"};

// The payload's security keys, as text: nothing for a key the payload does not contain.
struct security_keys {
  std::optional<std::string> mode, policy, certificate, private_key, trust_list, username, password,
      user_certificate, user_private_key;
};

std::optional<std::string> optional_text(const pybind11::dict& payload, const char* key) {
  const pybind11::object value = payload::find(payload, key);
  if (!value) {
    return std::nullopt;
  }
  return payload::to_string(value, {op_name, key});
}

[[noreturn]] void refuse_setting(const char* key, const std::string& fault) {
  throw std::invalid_argument(payload::fault_message(op_name, payload::key_subject(key), fault));
}

opcua::security_mode security_mode_of(const std::optional<std::string>& mode) {
  if (!mode || *mode == "None") {
    return opcua::security_mode::none;
  }
  if (*mode == "Sign") {
    return opcua::security_mode::sign;
  }
  if (*mode == "SignAndEncrypt") {
    return opcua::security_mode::sign_and_encrypt;
  }
  refuse_setting("securityMode", "must be \"None\", \"Sign\" or \"SignAndEncrypt\", not \"" +
                                     payload::message_text(*mode) + "\"");
}

std::string policy_uri_of(const std::optional<std::string>& policy) {
  if (!policy) {
    return std::string(policy_uri_prefix) + policy_names[0];
  }
  for (const char* name : policy_names) {
    if (*policy == name || *policy == std::string(policy_uri_prefix) + name) {
      return std::string(policy_uri_prefix) + name;
    }
  }
  refuse_setting("securityPolicy",
                 "must be \"Basic256Sha256\", \"Aes128_Sha256_RsaOaep\", "
                 "\"Aes256_Sha256_RsaPss\" or the full URI of one of them, not \"" +
                     payload::message_text(*policy) + "\"");
}

// The keys that `needed` names and the payload lacks, as "payload['a'] and payload['b']".
std::string missing_keys(const std::vector<std::pair<const char*, bool>>& needed) {
  std::string missing;
  for (const auto& [key, present] : needed) {
    if (!present) {
      missing += (missing.empty() ? "" : " and ") + payload::key_subject(key);
    }
  }
  return missing;
}

opcua::der_bytes certificate_file(const char* key, const std::string& path) {
  if (std::optional<opcua::der_bytes> certificate = opcua::certificate_from_file(path)) {
    return std::move(*certificate);
  }
  refuse_setting(key, "names a file that holds no certificate: " + payload::message_text(path));
}

opcua::der_bytes private_key_file(const char* key, const std::string& path) {
  if (std::optional<opcua::der_bytes> private_key = opcua::private_key_from_file(path)) {
    return std::move(*private_key);
  }
  refuse_setting(
      key, "names a file that holds no unencrypted private key: " + payload::message_text(path));
}

// The settings, and how a note names what was asked for.
struct requested_security {
  opcua::security_settings settings;
  opcua::security_labels labels;
};

// The security settings from the payload, every refusal made here, before any network activity
// (the payload is not changed). With none of the keys: the library's defaults, as ever.
requested_security security_from_payload(const pybind11::dict& payload) {
  security_keys keys;
  keys.mode = optional_text(payload, "securityMode");
  keys.policy = optional_text(payload, "securityPolicy");
  keys.certificate = optional_text(payload, "certificate");
  keys.private_key = optional_text(payload, "privateKey");
  keys.trust_list = optional_text(payload, "trustList");
  keys.username = optional_text(payload, "username");
  keys.password = optional_text(payload, "password");
  keys.user_certificate = optional_text(payload, "userCertificate");
  keys.user_private_key = optional_text(payload, "userPrivateKey");
  requested_security requested;
  opcua::security_settings& security = requested.settings;
  if (!keys.mode && !keys.policy && !keys.certificate && !keys.private_key && !keys.trust_list &&
      !keys.username && !keys.password && !keys.user_certificate && !keys.user_private_key) {
    return requested;
  }

  // With any of the keys and no mode, the mode is None: never whatever endpoint the server
  // offers first.
  security.mode = security_mode_of(keys.mode);
  security.policy_uri = policy_uri_of(keys.policy);
  const bool secured = security.mode != opcua::security_mode::none;
  if (keys.password && !keys.username) {
    refuse_setting("password", "is given without payload['username']");
  }
  if (keys.username && (keys.user_certificate || keys.user_private_key)) {
    refuse_setting("username", "and payload['userCertificate'] are two identities: give one");
  }
  if (keys.user_certificate.has_value() != keys.user_private_key.has_value()) {
    const char* given = keys.user_certificate ? "userCertificate" : "userPrivateKey";
    refuse_setting(given, std::string("needs ") + payload::key_subject(keys.user_certificate
                                                                           ? "userPrivateKey"
                                                                           : "userCertificate"));
  }
  if (keys.certificate.has_value() != keys.private_key.has_value()) {
    const char* given = keys.certificate ? "certificate" : "privateKey";
    refuse_setting(given,
                   std::string("needs ") +
                       payload::key_subject(keys.certificate ? "privateKey" : "certificate"));
  }
  const std::vector<std::pair<const char*, bool>> secured_needs{
      {"certificate", keys.certificate.has_value()},
      {"privateKey", keys.private_key.has_value()},
      {"trustList", keys.trust_list.has_value()}};
  if (secured && !missing_keys(secured_needs).empty()) {
    refuse_setting("securityMode", "\"" + *keys.mode + "\" needs " + missing_keys(secured_needs));
  }
  // A password is never sent in the clear, nor to a server certificate nobody checked: in mode
  // None it is encrypted for the server's certificate, which the trust list must accept.
  if (!secured && keys.username && !missing_keys(secured_needs).empty()) {
    refuse_setting("username",
                   "in mode None needs " + missing_keys(secured_needs) +
                       ": the password is encrypted for the server's certificate, which the "
                       "trust list must accept");
  }

  if (keys.certificate) {
    security.certificate = certificate_file("certificate", *keys.certificate);
    security.private_key = private_key_file("privateKey", *keys.private_key);
  }
  if (keys.trust_list) {
    security.trusted = opcua::trust_list_from_folder(*keys.trust_list);
    security.trust_folder = *keys.trust_list;
  }
  if (keys.username) {
    security.username = *keys.username;
    security.password = keys.password.value_or("");
  }
  if (keys.user_certificate) {
    security.user_certificate = certificate_file("userCertificate", *keys.user_certificate);
    security.user_private_key = private_key_file("userPrivateKey", *keys.user_private_key);
  }
  requested.labels.mode = keys.mode.value_or("None");
  requested.labels.policy = security.policy_uri.substr(std::string(policy_uri_prefix).size());
  requested.labels.identity =
      keys.username ? "the user name " + payload::message_text(*keys.username)
      : keys.user_certificate
          ? "the user certificate " + payload::message_text(*keys.user_certificate)
          : std::string("an anonymous identity");
  requested.labels.certificate_path = keys.certificate.value_or("");
  return requested;
}

// The op holds the interpreter lock throughout, so Python's own signal handlers cannot run until
// it returns: the exchange asks between its waits, and a handler that raised (KeyboardInterrupt
// for Ctrl-C) gives the exchange up. Its exception stays set until the op rethrows it.
bool python_signal_raised() { return PyErr_CheckSignals() != 0; }

// Text of ours for Python, decoded as the host decodes an exception message: payload bytes that
// are not UTF-8 are replaced, never an error of their own.
pybind11::str python_text(const std::string& text) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (decoded == nullptr) {
    throw pybind11::error_already_set();
  }
  return pybind11::reinterpret_steal<pybind11::str>(decoded);
}

// The failed connect as the RuntimeError of a plain std::runtime_error with this message (so
// decoded the same way), with the reason as a note: the message stays the same for every
// failure, the note says which one it was and what to do.
[[noreturn]] void throw_connect_failed(const std::string& endpoint,
                                       const opcua::connect_result& connect,
                                       const requested_security& requested) {
  const std::string message =
      "opcua_ph_source_op: connect failed for endpoint " + payload::message_text(endpoint);
  const std::string note =
      opcua::connect_failure_reason(endpoint, connect, requested.settings, requested.labels);
  pybind11::object error =
      pybind11::reinterpret_borrow<pybind11::object>(PyExc_RuntimeError)(python_text(message));
  error.attr("add_note")(python_text(note));
  PyErr_SetObject(PyExc_RuntimeError, error.ptr());
  throw pybind11::error_already_set();
}

// The client lives only inside the exchange: it is deleted on every path before any Python
// object is made, so no Python error can leave it behind.
opcua::meter_reading read_meter_or_throw(const std::string& endpoint, const std::string& ph_node,
                                         const std::string& temperature_node,
                                         const requested_security& requested) {
  opcua::meter_exchange exchange;
  try {
    exchange = opcua::read_meter(endpoint, ph_node, temperature_node, python_signal_raised,
                                 requested.settings);
  } catch (const opcua::exchange_stopped&) {
    throw pybind11::error_already_set();
  }
  if (!exchange.reading) {
    throw_connect_failed(endpoint, exchange.connect, requested);
  }
  return *exchange.reading;
}

// "values", else "sampleChunk", as samples; a value that does not convert counts as absent.
std::vector<double> earlier_samples(const pybind11::dict& payload) {
  for (const char* key : {"values", "sampleChunk"}) {
    if (pybind11::object value = payload::find(payload, key)) {
      try {
        return payload::to_double_vector(value);
      } catch (const pybind11::cast_error&) {
      }
    }
  }
  return {};
}

// "reportStatus" asks for the reads' statuses only when it is True itself; any other value,
// truthy or not, changes nothing.
bool reports_status(const pybind11::dict& payload) {
  const pybind11::object value = payload::find(payload, "reportStatus");
  return value && value.is(pybind11::handle(Py_True));
}

void opcua_ph_source_op(pipeline::Data& data) {
  pybind11::dict payload = data.payload;
  const std::string endpoint = str_or_default(payload, "endpoint", default_endpoint);
  const std::string ph_node = str_or_default(payload, "phNode", default_ph_node);
  const std::string temperature_node =
      str_or_default(payload, "temperatureNode", default_temperature_node);

  const requested_security requested = security_from_payload(payload);

  const opcua::meter_reading reading =
      read_meter_or_throw(endpoint, ph_node, temperature_node, requested);

  pybind11::dict sample;
  payload::store(sample, "pH", pybind11::float_(reading.ph));
  payload::store(sample, "temperature", pybind11::float_(reading.temperature));
  payload::store(sample, "timestamp", Py_None);
  payload::store(payload, "opcua_sample", sample);

  std::vector<double> samples = earlier_samples(payload);
  samples.push_back(reading.ph);
  payload::store(payload, "values", payload::to_float_list(samples));

  if (reports_status(payload)) {
    pybind11::dict status;
    payload::store(status, "pH", pybind11::str(UA_StatusCode_name(reading.ph_status)));
    payload::store(status, "temperature",
                   pybind11::str(UA_StatusCode_name(reading.temperature_status)));
    payload::store(payload, "opcua_status", status);
  }
}

}  // namespace

OPS_MODULE(_velmora, module) {
  startup::start_ops_module(module, "C++ OPC UA corrivan ops for tarnwell (requires open62541)",
                            {
                                {"opcua_ph_source", opcua_ph_source_op},
                            });
}
