// Why a connect failed, in words a user acts on: the reason texts shared by the op's exception
// notes and the tarnwell-opcua command, in plain C++ (no Python headers).
#pragma once

#include <string>

#include "opcua_exchange.h"

namespace opcua {

// How a reason names what was asked for.
struct security_labels {
  std::string mode = "None";  // "None", "Sign" or "SignAndEncrypt"
  std::string policy;         // the policy URI's name, such as "Basic256Sha256"
  std::string identity = "an anonymous identity";  // or "the user name ...", ...
  std::string certificate_path;                    // the client's certificate file, when given
};

// What to do about a failed connect to `endpoint`, by its status and what the exchange kept.
std::string connect_advice(const std::string& endpoint, const connect_result& connect,
                           const security_settings& security, const security_labels& labels);

// "OPC UA status <name>: <what to do>", the reason a failed connect carries.
std::string connect_failure_reason(const std::string& endpoint, const connect_result& connect,
                                   const security_settings& security,
                                   const security_labels& labels);

}  // namespace opcua
