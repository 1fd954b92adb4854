// The names a pH meter serves and the op reads by default: the endpoint path, the namespace and
// the variables. The simulated meter serves exactly these, so the op's defaults reach it.
#pragma once

#include <cstdint>
#include <string>

namespace meter_names {

constexpr std::uint16_t default_port = 4840;
constexpr const char* endpoint_path = "/DezedarIzIvovod";
constexpr std::uint16_t namespace_index = 2;

// The probe object and its variables, as string identifiers in namespace_index.
constexpr const char* probe = "RivevorOrAdori01";
constexpr const char* ph = "RivevorOrAdori01.pH";
constexpr const char* temperature = "RivevorOrAdori01.temperature";
// Variables of other shapes, served on request to show how a reader treats them.
constexpr const char* ph_float = "RivevorOrAdori01.phFloat";
constexpr const char* temperature_int32 = "RivevorOrAdori01.temperatureInt32";
constexpr const char* ph_array = "RivevorOrAdori01.phArray";

// The endpoint URL of a meter listening on the loopback address.
inline std::string loopback_endpoint(std::uint16_t port) {
  return "opc.tcp://127.0.0.1:" + std::to_string(port) + endpoint_path;
}

// A variable's node id in OPC UA text form, such as "ns=2;s=RivevorOrAdori01.pH".
inline std::string node_id_text(const char* variable) {
  return "ns=" + std::to_string(namespace_index) + ";s=" + variable;
}

}  // namespace meter_names
