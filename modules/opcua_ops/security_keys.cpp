/*
 * Turns a caller's key lookups into security settings in two stages. check_security_keys reads
 * every key once, refuses null bytes, parses the mode and policy names and checks which keys go
 * together or exclude each other. load_security_files then reads and checks the certificate and
 * key files, loads the trust folder and builds the labels a note shows. Every refusal goes through
 * the refusal functor, which throws settings_refused prefixed with the key's name as the caller
 * names it. With no key at all the request keeps mode unchanged, and both stages hand it back
 * without any file being read.
 */
#include "security_keys.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>
#include <vector>

#include "message_text.h"

namespace opcua {
namespace {

using payload::message_text;

using key_values = decltype(security_request::values);

// values is indexed by the enum's underlying value, so the array's slots follow the enum's order;
// all_security_keys lists the keys in that same order.
const std::optional<std::string>& value_of(const key_values& values, security_key key) {
  return values[static_cast<std::size_t>(key)];
}

// Refuses with "<key as the caller names it> <fault>".
struct refusal {
  // A reference: the refusal must not outlive the naming it was built from; each public function
  // builds it locally from its own argument.
  const key_naming& naming;

  [[noreturn]] void operator()(security_key key, const std::string& fault) const {
    throw settings_refused(naming(key) + " " + fault);
  }
};

// An absent mode counts as None, so a request with some key and no mode runs in mode None. Names
// compare exactly: "sign" is refused.
security_mode mode_of(const std::optional<std::string>& mode, const refusal& refuse) {
  if (!mode || *mode == "None") {
    return security_mode::none;
  }
  if (*mode == "Sign") {
    return security_mode::sign;
  }
  if (*mode == "SignAndEncrypt") {
    return security_mode::sign_and_encrypt;
  }
  refuse(security_key::mode,
         "must be \"None\", \"Sign\" or \"SignAndEncrypt\", not \"" + message_text(*mode) + "\"");
}

// Accepts a short name or its full URI and always returns the full URI. With no policy the first
// of policy_names is taken, so nothing gives the prefix followed by "Basic256Sha256". The None
// policy is not among the names and is refused.
std::string policy_uri_of(const std::optional<std::string>& policy, const refusal& refuse) {
  if (!policy) {
    return std::string(policy_uri_prefix) + policy_names[0];
  }
  for (const char* name : policy_names) {
    if (*policy == name || *policy == std::string(policy_uri_prefix) + name) {
      return std::string(policy_uri_prefix) + name;
    }
  }
  refuse(security_key::policy,
         "must be \"Basic256Sha256\", \"Aes128_Sha256_RsaOaep\", \"Aes256_Sha256_RsaPss\" or the "
         "full URI of one of them, not \"" +
             message_text(*policy) + "\"");
}

// The keys among `needed` that were not given, as "<a> and <b>"; empty when all were.
std::string missing_keys(const key_values& values, std::initializer_list<security_key> needed,
                         const key_naming& naming) {
  std::string missing;
  for (const security_key key : needed) {
    if (!value_of(values, key)) {
      // Example: with certificate and trust_list absent, the result is "<certificate's name> and
      // <trust list's name>" in the caller's naming.
      missing += (missing.empty() ? "" : " and ") + naming(key);
    }
  }
  return missing;
}

// The two keys must be given together.
void check_pair(const key_values& values, security_key first, security_key second,
                const refusal& refuse) {
  // Only a mismatch refuses; both absent or both given pass. The message starts with the key that
  // was given and asks for the other: a lone user certificate gives "<userCertificate> needs
  // <userPrivateKey>".
  if (value_of(values, first).has_value() != value_of(values, second).has_value()) {
    const bool first_given = value_of(values, first).has_value();
    refuse(first_given ? first : second, "needs " + refuse.naming(first_given ? second : first));
  }
}

void check_combinations(const key_values& values, security_mode mode, const refusal& refuse) {
  const key_naming& naming = refuse.naming;
  // The rules run in a fixed order and the first that fails throws, so this order decides which
  // message a request with several faults gets.
  if (value_of(values, security_key::password) && !value_of(values, security_key::username)) {
    refuse(security_key::password, "is given without " + naming(security_key::username));
  }
  if (value_of(values, security_key::username) &&
      (value_of(values, security_key::user_certificate) ||
       value_of(values, security_key::user_private_key))) {
    refuse(security_key::username,
           "and " + naming(security_key::user_certificate) + " are two identities: give one");
  }
  check_pair(values, security_key::user_certificate, security_key::user_private_key, refuse);
  check_pair(values, security_key::certificate, security_key::private_key, refuse);
  const std::string missing = missing_keys(
      values, {security_key::certificate, security_key::private_key, security_key::trust_list},
      naming);
  // Dereferencing the mode's text is sound here: an absent mode yields none, so any other mode
  // means a mode text was given. A signing mode needs all three of certificate, key and trust
  // list.
  if (mode != security_mode::none && !missing.empty()) {
    refuse(security_key::mode,
           "\"" + *value_of(values, security_key::mode) + "\" needs " + missing);
  }
  // A password is never sent in the clear, nor to a server certificate nobody checked: in mode
  // None it is encrypted for the server's certificate, which the trust list must accept.
  if (mode == security_mode::none && value_of(values, security_key::username) && !missing.empty()) {
    refuse(security_key::username,
           "in mode None needs " + missing +
               ": the password is encrypted for the server's certificate, which the trust list "
               "must accept");
  }
  // Same rule as for a user name: a user certificate in mode None needs the client pair and the
  // trust list, or it is refused.
  if (mode == security_mode::none && value_of(values, security_key::user_certificate) &&
      !missing.empty()) {
    refuse(security_key::user_certificate,
           "in mode None needs " + missing +
               ": the user certificate's signature is made for the server's certificate, which "
               "the trust list must accept");
  }
}

// A file that cannot be read raises filesystem_error from certificate_from_file, not
// settings_refused; only a readable file without a certificate, or one with a non-RSA key, is
// refused here.
der_bytes certificate_file(security_key key, const std::string& path, const refusal& refuse) {
  std::optional<der_bytes> certificate = certificate_from_file(path);
  if (!certificate) {
    refuse(key, "names a file that holds no certificate: " + message_text(path));
  }
  if (key_kind_of_certificate(*certificate) != key_kind::rsa) {
    refuse(key, "names a certificate whose key is not RSA: " + message_text(path) +
                    " (the security policies sign with RSA)");
  }
  return std::move(*certificate);
}

// Encrypted keys are reported as holding no key, since private_key_from_file passes only
// unencrypted ones.
der_bytes private_key_file(security_key key, const std::string& path, const refusal& refuse) {
  std::optional<der_bytes> private_key = private_key_from_file(path);
  if (!private_key) {
    refuse(key, "names a file that holds no unencrypted private key: " + message_text(path));
  }
  if (key_kind_of_private_key(*private_key) != key_kind::rsa) {
    refuse(key, "names a key that is not RSA: " + message_text(path) +
                    " (the security policies sign with RSA)");
  }
  return std::move(*private_key);
}

// A certificate and the key that must belong to it, each checked; refused when they are not a
// pair (the library would find out only on the network, and blame the server).
std::pair<der_bytes, der_bytes> key_pair(const key_values& values, security_key certificate_key,
                                         security_key private_key_key, const refusal& refuse) {
  // These dereferences rely on the caller: key_pair runs only when certificate_key is given, and
  // check_pair has already made sure its private key is given too.
  const std::string& certificate_path = *value_of(values, certificate_key);
  const std::string& key_path = *value_of(values, private_key_key);
  der_bytes certificate = certificate_file(certificate_key, certificate_path, refuse);
  der_bytes private_key = private_key_file(private_key_key, key_path, refuse);
  // The certificate file is read and checked before the key file, so a faulty certificate is
  // reported first; matching comes only after both passed.
  if (!key_matches_certificate(private_key, certificate)) {
    refuse(private_key_key, "names a key that does not belong to " +
                                refuse.naming(certificate_key) + ": " + message_text(key_path) +
                                " is not the key of " + message_text(certificate_path));
  }
  return {std::move(certificate), std::move(private_key)};
}

security_labels labels_of(const key_values& values, const security_settings& settings) {
  security_labels labels;
  labels.mode = value_of(values, security_key::mode).value_or("None");
  // policy_uri_of always returns a URI starting with the prefix, so stripping its length leaves
  // the short name, such as "Basic256Sha256".
  labels.policy = settings.policy_uri.substr(std::string(policy_uri_prefix).size());
  // check_combinations forbids a user name together with a user certificate, so at most one of
  // these branches applies; neither leaves the anonymous default.
  if (const auto& username = value_of(values, security_key::username)) {
    labels.identity = "the user name " + message_text(*username);
  } else if (const auto& user_certificate = value_of(values, security_key::user_certificate)) {
    labels.identity = "the user certificate " + message_text(*user_certificate);
  }
  labels.certificate_path = value_of(values, security_key::certificate).value_or("");
  return labels;
}

// ASCII letters, digits and "_", not starting with a digit (the locale plays no part).
bool looks_like_a_variable_name(const std::string& name) {
  const auto letter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  const auto letter_or_digit = [&](char c) { return letter(c) || (c >= '0' && c <= '9'); };
  // "OPCUA_PASSWORD" and "_x1" pass; "", "2nd" and "pass word" fail.
  return !name.empty() && letter(name[0]) && std::all_of(name.begin(), name.end(), letter_or_digit);
}

}  // namespace

const char* payload_key(security_key key) {
  switch (key) {
    case security_key::mode:
      return "securityMode";
    case security_key::policy:
      return "securityPolicy";
    case security_key::certificate:
      return "certificate";
    case security_key::private_key:
      return "privateKey";
    case security_key::trust_list:
      return "trustList";
    case security_key::username:
      return "username";
    case security_key::password:
      return "password";
    case security_key::user_certificate:
      return "userCertificate";
    case security_key::user_private_key:
      return "userPrivateKey";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

// Every key is looked up once, in all_security_keys order, before any rule runs, so a lookup that
// refuses a value does so first. When no key is given, request keeps mode unchanged and any()
// reports false.
security_request check_security_keys(const key_lookup& lookup, const key_naming& naming) {
  const refusal refuse{naming};
  security_request request;
  bool any = false;
  for (const security_key key : all_security_keys) {
    request.values[static_cast<std::size_t>(key)] = lookup(key);
    any = any || request.value(key).has_value();
  }
  if (!any) {
    return request;
  }
  // A null byte would end the text where the library reads it: "sec\0ret" would log in as "sec",
  // a path would name another file.
  for (const security_key key : all_security_keys) {
    // Checked for every key before the mode and policy are parsed, so a null byte in any value is
    // refused ahead of other faults.
    if (request.value(key) && request.value(key)->find('\0') != std::string::npos) {
      refuse(key, "holds a null byte");
    }
  }
  // mode_of never returns unchanged, so from here on any() is true.
  request.mode = mode_of(request.value(security_key::mode), refuse);
  request.policy_uri = policy_uri_of(request.value(security_key::policy), refuse);
  check_combinations(request.values, request.mode, refuse);
  return request;
}

requested_security load_security_files(const security_request& request, const key_naming& naming) {
  const refusal refuse{naming};
  const key_values& values = request.values;
  requested_security requested;
  // A request with no keys reads no file and yields the library's defaults.
  if (!request.any()) {
    return requested;
  }
  security_settings& settings = requested.settings;
  settings.mode = request.mode;
  settings.policy_uri = request.policy_uri;
  if (value_of(values, security_key::certificate)) {
    std::tie(settings.certificate, settings.private_key) =
        key_pair(values, security_key::certificate, security_key::private_key, refuse);
  }
  if (const auto& folder = value_of(values, security_key::trust_list)) {
    // Listing the folder may throw filesystem_error; files in it that cannot be read are passed
    // over by trust_list_from_folder.
    settings.trusted = trust_list_from_folder(*folder);
    settings.trust_folder = *folder;
  }
  if (const auto& username = value_of(values, security_key::username)) {
    settings.username = *username;
    // A user name without a password gets an empty password.
    settings.password = value_of(values, security_key::password).value_or("");
  }
  if (value_of(values, security_key::user_certificate)) {
    std::tie(settings.user_certificate, settings.user_private_key) =
        key_pair(values, security_key::user_certificate, security_key::user_private_key, refuse);
  }
  requested.labels = labels_of(values, settings);
  return requested;
}

requested_security security_from_keys(const key_lookup& lookup, const key_naming& naming) {
  // The first stage's refusals come before any file is read.
  return load_security_files(check_security_keys(lookup, naming), naming);
}

std::string unset_variable_message(const std::string& setting, const std::string& variable) {
  if (looks_like_a_variable_name(variable)) {
    return setting + " names " + variable + ", which is not set in the environment";
  }
  return setting +
         " names no variable set in the environment (its value is not shown: it does not look "
         "like a variable's name)";
}

}  // namespace opcua
