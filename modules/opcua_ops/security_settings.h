// What a secured OPC UA exchange is asked for, as plain data: made by security_keys from a
// payload, a command line or an app's settings, and read by the exchange and the notes.
#pragma once

#include <optional>
#include <string>

#include "security_files.h"

namespace opcua {

inline constexpr const char* policy_uri_prefix = "http://opcfoundation.org/UA/SecurityPolicy#";
inline constexpr const char* none_policy_uri = "http://opcfoundation.org/UA/SecurityPolicy#None";
// The policies that sign and encrypt, by their short names; the first is the default.
inline constexpr const char* policy_names[] = {"Basic256Sha256", "Aes128_Sha256_RsaOaep",
                                               "Aes256_Sha256_RsaPss"};

// `unchanged` keeps the library's own choice of endpoint (no security keys at all); any other
// mode is held to: a server without it fails the connect.
enum class security_mode { unchanged, none, sign, sign_and_encrypt };

struct security_settings {
  security_mode mode = security_mode::unchanged;
  // The secure channel's policy URI for Sign and SignAndEncrypt, and the policy that encrypts a
  // password in mode None.
  std::string policy_uri;
  std::optional<der_bytes> certificate;  // the client's, with its private key
  std::optional<der_bytes> private_key;
  // The server certificates (or their CAs and revocation lists) trusted, and the folder they
  // came from; without it the server's certificate is not checked (never so when a mode signs,
  // or when a user secret is sent).
  std::optional<trust_list> trusted;
  std::string trust_folder;
  std::optional<std::string> username;  // with `password`: a user name identity token
  std::string password;
  std::optional<der_bytes> user_certificate;  // with `user_private_key`: an X.509 identity token
  std::optional<der_bytes> user_private_key;
};

// How a note names what was asked for.
struct security_labels {
  std::string mode = "None";  // "None", "Sign" or "SignAndEncrypt"
  std::string policy;         // the policy URI's name, such as "Basic256Sha256"
  std::string identity = "an anonymous identity";  // or "the user name ...", ...
  std::string certificate_path;                    // the client's certificate file, when given
};

}  // namespace opcua
