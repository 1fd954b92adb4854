// Why a connect failed, in words a user acts on: the reason texts shared by the op's exception
// notes and the tarnwell-opcua command, in plain C++ (no Python headers).
#pragma once

#include <string>

#include "opcua_exchange.h"
#include "security_settings.h"

namespace opcua {

// What to do about a failed connect to `endpoint`, by its status and what the exchange kept.
std::string connect_advice(const std::string& endpoint, const connect_result& connect,
                           const security_settings& security, const security_labels& labels);

// "OPC UA status <name>: <what to do>", the reason a failed connect carries.
std::string connect_failure_reason(const std::string& endpoint, const connect_result& connect,
                                   const security_settings& security,
                                   const security_labels& labels);

}  // namespace opcua
