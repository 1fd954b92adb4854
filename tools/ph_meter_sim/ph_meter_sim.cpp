// ph_meter_sim: a simulated pH meter, an OPC UA server on the loopback address.
//
//   ph_meter_sim [--port N] [--ph VALUE] [--temperature VALUE] [--delay MS] [--edge-case-nodes]
//                [--certificate PATH --private-key PATH] [--trusted-clients FOLDER]
//                [--security MODE,...] [--user NAME:PASSWORD]... [--user-password-env NAME:VAR]...
//                [--no-anonymous]
//
// Serves, in namespace 2, the Double variables "RivevorOrAdori01.pH" (drifting slowly around 7
// with a little noise) and "RivevorOrAdori01.temperature" (around 25 degrees Celsius); --ph and
// --temperature fix a value instead. --edge-case-nodes adds variables of other shapes:
// "RivevorOrAdori01.phFloat" (Float 7.25), "RivevorOrAdori01.temperatureInt32" (Int32 25) and
// "RivevorOrAdori01.phArray" (Double array [7.0, 7.1]). --delay answers each read of a variable
// after MS milliseconds, like a slow field device (off by default). Prints one line saying where it
// listens and runs until SIGINT or SIGTERM. A port that another process listens on is refused at
// start. The endpoint path and the variable names come from meter_names.h, which the source op
// takes its defaults from.
//
// Secured: --certificate and --private-key (DER or PEM; the application URI is the one in the
// certificate) enable the policies Basic256Sha256, Aes128_Sha256_RsaOaep and Aes256_Sha256_RsaPss.
// --security lists the modes offered ("None", "Sign", "SignAndEncrypt"; by default all three
// with a certificate, "None" without); without "None" a None channel serves discovery only.
// --trusted-clients is a folder of the client certificates it trusts (DER or PEM; an empty folder
// trusts none; without it, every client certificate is accepted). --user adds a user name with
// its password (--user-password-env NAME:VAR takes the password from the environment variable
// VAR, so that it is not on the command line); with a certificate, passwords are taken only
// encrypted (Basic256Sha256), even over a None channel. --no-anonymous refuses anonymous sessions.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/plugin/log.h>
#include <open62541/plugin/pki_default.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "meter_names.h"
#include "security_files.h"

namespace {

constexpr UA_UInt16 namespace_index = meter_names::namespace_index;
// Fast enough that a reader at 10 readings per second sees a new value each time.
constexpr UA_Double update_interval_ms = 100.0;
// Where the readings drift around when no fixed value is given (degrees Celsius for the
// temperature), and the longest answer delay that --delay takes.
constexpr double ph_set_point = 7.0;
constexpr double temperature_set_point = 25.0;
constexpr double max_read_delay_ms = 60000.0;

volatile std::sig_atomic_t g_running = 1;

void stop_running(int) { g_running = 0; }

struct options {
  UA_UInt16 port = meter_names::default_port;
  std::optional<double> fixed_ph;
  std::optional<double> fixed_temperature;
  bool edge_case_nodes = false;
  double read_delay_ms = 0.0;
  std::string certificate;
  std::string private_key;
  std::optional<std::string> trusted_clients;
  std::vector<std::string> modes;
  std::vector<std::pair<std::string, std::string>> users;
  bool anonymous = true;
};

// The state of the simulated probe, advanced by the server's repeated callback.
struct probe {
  std::optional<double> fixed_ph;
  std::optional<double> fixed_temperature;
  double ph_drift = 0.0;
  double temperature_drift = 0.0;
  std::mt19937_64 random{std::random_device{}()};
};

struct server_deleter {
  void operator()(UA_Server* server) const { UA_Server_delete(server); }
};

// Closes a socket when it goes out of scope.
struct socket_closer {
  int descriptor;
  ~socket_closer() {
    if (descriptor >= 0) {
      close(descriptor);
    }
  }
};

// Whether a socket of our own binds the loopback port, with or without address reuse. With it,
// connections of an earlier run waiting out TIME_WAIT do not count, but a listening socket does.
bool port_binds(UA_UInt16 port, bool reuse_address) {
  const socket_closer probe{socket(AF_INET, SOCK_STREAM, 0)};
  if (probe.descriptor < 0) {
    return false;
  }
  const int reuse = reuse_address ? 1 : 0;
  setsockopt(probe.descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return bind(probe.descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// Whether another socket listens on the loopback port.
bool port_in_use(UA_UInt16 port) { return !port_binds(port, true) && errno == EADDRINUSE; }

constexpr const char* usage_line =
    "usage: ph_meter_sim [--port N] [--ph VALUE] [--temperature VALUE] [--delay MS] "
    "[--edge-case-nodes]\n"
    "                    [--certificate PATH --private-key PATH] [--trusted-clients FOLDER]\n"
    "                    [--security MODE,...] [--user NAME:PASSWORD]... "
    "[--user-password-env NAME:VAR]...\n"
    "                    [--no-anonymous]";

// --help: every option with its default, each default taken from where the program keeps it.
void print_help() {
  const options defaults;
  std::printf(
      "%s\n"
      "\n"
      "A simulated pH meter: an OPC UA server on 127.0.0.1. It serves, in namespace %u, the\n"
      "Double variables \"%s\" and \"%s\", prints one line\n"
      "saying where it listens, and runs until SIGINT or SIGTERM.\n"
      "\n"
      "options:\n"
      "  --port N             the port to listen on (default %u, the endpoint\n"
      "                       %s)\n"
      "  --ph VALUE           a fixed pH (default: none, the pH drifts slowly around %g with\n"
      "                       a little noise)\n"
      "  --temperature VALUE  a fixed temperature in degrees Celsius (default: none, it drifts\n"
      "                       around %g)\n"
      "  --delay MS           answer each read after MS milliseconds, 0 to %g, like a slow\n"
      "                       field device (default %g: at once)\n"
      "  --edge-case-nodes    also serve variables of other shapes (default: off):\n"
      "                       \"%s\" (Float),\n"
      "                       \"%s\" (Int32),\n"
      "                       \"%s\" (Double array)\n"
      "  --certificate PATH, --private-key PATH\n"
      "                       the server's certificate and its key, DER or PEM (default: none,\n"
      "                       security mode None only)\n"
      "  --trusted-clients FOLDER\n"
      "                       client certificates (DER or PEM) the server trusts (default:\n"
      "                       none)\n"
      "  --security MODE,...  the security modes offered, of None, Sign and SignAndEncrypt\n"
      "                       (default: None, and all three with a certificate)\n"
      "  --user NAME:PASSWORD a user name login the server takes; repeat for more (default:\n"
      "                       none)\n"
      "  --user-password-env NAME:VAR\n"
      "                       as --user, the password read from the environment variable VAR\n"
      "                       (default: none)\n"
      "  --no-anonymous       refuse anonymous sessions (default: taken)\n"
      "  -h, --help           show this help and exit\n",
      usage_line, static_cast<unsigned>(namespace_index), meter_names::ph, meter_names::temperature,
      static_cast<unsigned>(defaults.port), meter_names::loopback_endpoint(defaults.port).c_str(),
      ph_set_point, temperature_set_point, max_read_delay_ms, defaults.read_delay_ms,
      meter_names::ph_float, meter_names::temperature_int32, meter_names::ph_array);
}

[[noreturn]] void usage_error(const char* message, const char* argument) {
  std::fprintf(stderr, "ph_meter_sim: %s%s\n%s\n", message, argument, usage_line);
  std::exit(2);
}

double parse_number(const char* text) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0') {
    usage_error("not a number: ", text);
  }
  return value;
}

options parse_options(int argc, char** argv) {
  options parsed;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--help" || argument == "-h") {
      print_help();
      std::exit(0);
    } else if (argument == "--edge-case-nodes") {
      parsed.edge_case_nodes = true;
    } else if (argument == "--port" && has_value) {
      const double port = parse_number(argv[++i]);
      if (port < 1 || port > 65535 || port != static_cast<UA_UInt16>(port)) {
        usage_error("not a port number: ", argv[i]);
      }
      parsed.port = static_cast<UA_UInt16>(port);
    } else if (argument == "--ph" && has_value) {
      parsed.fixed_ph = parse_number(argv[++i]);
    } else if (argument == "--temperature" && has_value) {
      parsed.fixed_temperature = parse_number(argv[++i]);
    } else if (argument == "--delay" && has_value) {
      parsed.read_delay_ms = parse_number(argv[++i]);
      if (!(parsed.read_delay_ms >= 0.0 && parsed.read_delay_ms <= max_read_delay_ms)) {
        usage_error("not a delay from 0 to 60000 ms: ", argv[i]);
      }
    } else if (argument == "--certificate" && has_value) {
      parsed.certificate = argv[++i];
    } else if (argument == "--private-key" && has_value) {
      parsed.private_key = argv[++i];
    } else if (argument == "--trusted-clients" && has_value) {
      parsed.trusted_clients = argv[++i];
    } else if (argument == "--security" && has_value) {
      std::string list = argv[++i];
      for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string mode = list.substr(start, comma - start);
        if (mode != "None" && mode != "Sign" && mode != "SignAndEncrypt") {
          usage_error("not a security mode (None, Sign, SignAndEncrypt): ", mode.c_str());
        }
        parsed.modes.push_back(mode);
        start = comma + 1;
      }
    } else if (argument == "--user" && has_value) {
      const std::string user = argv[++i];
      const std::size_t colon = user.find(':');
      if (colon == std::string::npos || colon == 0) {
        usage_error("not NAME:PASSWORD: ", argv[i]);
      }
      parsed.users.emplace_back(user.substr(0, colon), user.substr(colon + 1));
    } else if (argument == "--user-password-env" && has_value) {
      // The password from an environment variable: it never shows in a process list.
      const std::string user = argv[++i];
      const std::size_t colon = user.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == user.size()) {
        usage_error("not NAME:VARIABLE: ", argv[i]);
      }
      const char* password = std::getenv(user.substr(colon + 1).c_str());
      if (password == nullptr) {
        usage_error("the environment variable is not set: ", user.substr(colon + 1).c_str());
      }
      parsed.users.emplace_back(user.substr(0, colon), password);
    } else if (argument == "--no-anonymous") {
      parsed.anonymous = false;
    } else {
      usage_error("unknown or incomplete option: ", argv[i]);
    }
  }
  if (parsed.certificate.empty() != parsed.private_key.empty()) {
    usage_error("--certificate and --private-key go together", "");
  }
  if (parsed.modes.empty()) {
    parsed.modes = parsed.certificate.empty()
                       ? std::vector<std::string>{"None"}
                       : std::vector<std::string>{"None", "Sign", "SignAndEncrypt"};
  }
  if (parsed.certificate.empty() && parsed.modes != std::vector<std::string>{"None"}) {
    usage_error("Sign and SignAndEncrypt need --certificate and --private-key", "");
  }
  return parsed;
}

UA_ByteString byte_string_of(const opcua::der_bytes& bytes) {
  return UA_ByteString{bytes.size(), const_cast<UA_Byte*>(bytes.data())};
}

[[noreturn]] void start_error(const std::string& message) {
  std::fprintf(stderr, "ph_meter_sim: %s\n", message.c_str());
  std::exit(1);
}

// The server's security: its certificate and policies, the endpoints of the modes offered, the
// trusted client certificates, and who may open a session.
void configure_security(UA_ServerConfig& config, const options& chosen) {
  constexpr const char* none_uri = "http://opcfoundation.org/UA/SecurityPolicy#None";
  constexpr const char* password_policy_uri =
      "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
  if (!chosen.certificate.empty()) {
    std::optional<opcua::der_bytes> certificate;
    std::optional<opcua::der_bytes> private_key;
    opcua::trust_list trusted;
    try {
      certificate = opcua::certificate_from_file(chosen.certificate);
      private_key = opcua::private_key_from_file(chosen.private_key);
      if (chosen.trusted_clients) {
        trusted = opcua::trust_list_from_folder(*chosen.trusted_clients);
      }
    } catch (const std::filesystem::filesystem_error& error) {
      start_error(error.path1().string() + ": " + error.code().message());
    }
    if (!certificate || !private_key) {
      start_error("no certificate in " + chosen.certificate + " or no unencrypted key in " +
                  chosen.private_key);
    }
    std::vector<UA_ByteString> trust;
    std::vector<UA_ByteString> revoked;
    for (const opcua::der_bytes& one : trusted.certificates) {
      trust.push_back(byte_string_of(one));
    }
    for (const opcua::der_bytes& one : trusted.revocation_lists) {
      revoked.push_back(byte_string_of(one));
    }
    const UA_ByteString certificate_bytes = byte_string_of(*certificate);
    const UA_ByteString key_bytes = byte_string_of(*private_key);
    if (UA_ServerConfig_setDefaultWithSecurityPolicies(
            &config, chosen.port, &certificate_bytes, &key_bytes, trust.data(), trust.size(),
            nullptr, 0, revoked.data(), revoked.size()) != UA_STATUSCODE_GOOD) {
      start_error("cannot configure the server with this certificate and key");
    }
    if (!chosen.trusted_clients) {
      // No folder: every client certificate is accepted (as with no trust list at all).
      config.secureChannelPKI.clear(&config.secureChannelPKI);
      UA_CertificateVerification_AcceptAll(&config.secureChannelPKI);
      config.sessionPKI.clear(&config.sessionPKI);
      UA_CertificateVerification_AcceptAll(&config.sessionPKI);
    }
    // The application URI must be the one in the certificate; it must also differ from the
    // meter's namespace URI (namespace 1 is the application's).
    const std::string application_uri = opcua::application_uri_of(*certificate);
    UA_String_clear(&config.applicationDescription.applicationUri);
    config.applicationDescription.applicationUri = UA_STRING_ALLOC(application_uri.c_str());
    UA_Array_delete(config.endpoints, config.endpointsSize,
                    &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
    config.endpoints = nullptr;
    config.endpointsSize = 0;
    bool offers_none = false;
    for (const std::string& mode : chosen.modes) {
      if (mode == "None") {
        offers_none = true;
        UA_ServerConfig_addEndpoint(&config, UA_STRING(const_cast<char*>(none_uri)),
                                    UA_MESSAGESECURITYMODE_NONE);
        continue;
      }
      for (std::size_t index = 0; index < config.securityPoliciesSize; ++index) {
        const UA_String& uri = config.securityPolicies[index].policyUri;
        const UA_String none = UA_STRING(const_cast<char*>(none_uri));
        if (!UA_String_equal(&uri, &none)) {
          UA_ServerConfig_addEndpoint(
              &config, uri,
              mode == "Sign" ? UA_MESSAGESECURITYMODE_SIGN : UA_MESSAGESECURITYMODE_SIGNANDENCRYPT);
        }
      }
    }
    // A client asks for the endpoints over a None channel first, even for a secured session.
    config.securityPolicyNoneDiscoveryOnly = !offers_none;
  }
  std::vector<UA_UsernamePasswordLogin> logins;
  for (const auto& [name, password] : chosen.users) {
    logins.push_back(UA_UsernamePasswordLogin{UA_STRING(const_cast<char*>(name.c_str())),
                                              UA_STRING(const_cast<char*>(password.c_str()))});
  }
  UA_ByteString token_policy =
      UA_STRING(const_cast<char*>(chosen.certificate.empty() ? none_uri : password_policy_uri));
  config.accessControl.clear(&config.accessControl);
  if (UA_AccessControl_default(&config, chosen.anonymous, &token_policy, logins.size(),
                               logins.data()) != UA_STATUSCODE_GOOD) {
    start_error("cannot configure who may open a session");
  }
}

// The server answers one request at a time, so sleeping before a read delays that answer, and any
// other client's, like a slow device would; each simulator serves one reader in the fleet.
void delay_read(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* node_context,
                const UA_NumericRange*, const UA_DataValue*) {
  const double delay_ms = *static_cast<const double*>(node_context);
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(delay_ms));
}

UA_NodeId probe_node(const char* name) {
  return UA_NODEID_STRING(namespace_index, const_cast<char*>(name));
}

UA_StatusCode add_variable(UA_Server* server, const char* node_name, const char* display_name,
                           const void* value, std::size_t length, const UA_DataType* type) {
  UA_VariableAttributes attributes = UA_VariableAttributes_default;
  UA_UInt32 array_length = static_cast<UA_UInt32>(length);
  if (length == 0) {
    UA_Variant_setScalar(&attributes.value, const_cast<void*>(value), type);
    attributes.valueRank = UA_VALUERANK_SCALAR;
  } else {
    UA_Variant_setArray(&attributes.value, const_cast<void*>(value), length, type);
    attributes.valueRank = UA_VALUERANK_ONE_DIMENSION;
    // An array variable must declare its dimensions, or the server refuses the node.
    attributes.arrayDimensions = &array_length;
    attributes.arrayDimensionsSize = 1;
  }
  attributes.dataType = type->typeId;
  attributes.displayName =
      UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>(display_name));
  attributes.accessLevel = UA_ACCESSLEVELMASK_READ;
  return UA_Server_addVariableNode(
      server, probe_node(node_name), probe_node(meter_names::probe),
      UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
      UA_QUALIFIEDNAME(namespace_index, const_cast<char*>(display_name)),
      UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes, nullptr, nullptr);
}

// The delay lives in `chosen`, which outlasts the server.
UA_StatusCode delay_reads(UA_Server* server, const char* node_name, const options& chosen) {
  if (chosen.read_delay_ms <= 0.0) {
    return UA_STATUSCODE_GOOD;
  }
  UA_StatusCode status = UA_Server_setNodeContext(server, probe_node(node_name),
                                                  const_cast<double*>(&chosen.read_delay_ms));
  UA_ValueCallback callback{};
  callback.onRead = delay_read;
  return status | UA_Server_setVariableNode_valueCallback(server, probe_node(node_name), callback);
}

void write_double(UA_Server* server, const char* node_name, double value) {
  UA_Variant variant;
  UA_Variant_setScalar(&variant, &value, &UA_TYPES[UA_TYPES_DOUBLE]);
  UA_Server_writeValue(server, probe_node(node_name), variant);
}

// A mean-reverting random walk around the set point plus a little measurement noise: the
// readings wander over minutes, not from one reading to the next.
double next_reading(probe& state, double& drift, double set_point, double step, double noise) {
  std::normal_distribution<double> gaussian(0.0, 1.0);
  drift += -0.01 * drift + step * gaussian(state.random);
  return set_point + drift + noise * gaussian(state.random);
}

void update_readings(UA_Server* server, void* data) {
  probe& state = *static_cast<probe*>(data);
  write_double(server, meter_names::ph,
               state.fixed_ph ? *state.fixed_ph
                              : next_reading(state, state.ph_drift, ph_set_point, 0.004, 0.01));
  write_double(server, meter_names::temperature,
               state.fixed_temperature ? *state.fixed_temperature
                                       : next_reading(state, state.temperature_drift,
                                                      temperature_set_point, 0.02, 0.03));
}

UA_StatusCode add_nodes(UA_Server* server, const options& chosen) {
  UA_ObjectAttributes object_attributes = UA_ObjectAttributes_default;
  object_attributes.displayName =
      UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>(meter_names::probe));
  UA_StatusCode status = UA_Server_addObjectNode(
      server, probe_node(meter_names::probe), UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
      UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
      UA_QUALIFIEDNAME(namespace_index, const_cast<char*>(meter_names::probe)),
      UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE), object_attributes, nullptr, nullptr);

  const UA_Double ph = chosen.fixed_ph.value_or(ph_set_point);
  const UA_Double temperature = chosen.fixed_temperature.value_or(temperature_set_point);
  status |= add_variable(server, meter_names::ph, "pH", &ph, 0, &UA_TYPES[UA_TYPES_DOUBLE]);
  status |= add_variable(server, meter_names::temperature, "temperature", &temperature, 0,
                         &UA_TYPES[UA_TYPES_DOUBLE]);
  status |= delay_reads(server, meter_names::ph, chosen);
  status |= delay_reads(server, meter_names::temperature, chosen);
  if (chosen.edge_case_nodes) {
    const UA_Float ph_float = 7.25f;
    const UA_Int32 temperature_int32 = 25;
    const UA_Double ph_array[] = {7.0, 7.1};
    status |= add_variable(server, meter_names::ph_float, "phFloat", &ph_float, 0,
                           &UA_TYPES[UA_TYPES_FLOAT]);
    status |= add_variable(server, meter_names::temperature_int32, "temperatureInt32",
                           &temperature_int32, 0, &UA_TYPES[UA_TYPES_INT32]);
    status |= add_variable(server, meter_names::ph_array, "phArray", ph_array, 2,
                           &UA_TYPES[UA_TYPES_DOUBLE]);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const options chosen = parse_options(argc, argv);
  const std::string url = meter_names::loopback_endpoint(chosen.port);

  // A port that another server holds is refused: the library's address reuse would let a second
  // simulator bind it too, and the two would share the clients. Reuse stays off unless the port
  // holds nothing but connections of an earlier run waiting out TIME_WAIT (a restart right after
  // clients disconnected), which would otherwise keep a restart from binding for a minute.
  if (port_in_use(chosen.port)) {
    std::fprintf(stderr, "ph_meter_sim: cannot listen on %s: the port is in use\n", url.c_str());
    return 1;
  }
  const bool only_leftovers_on_port = !port_binds(chosen.port, false);

  // The library logs nothing: the one line below is the simulator's whole output. The logger is
  // set before the defaults are applied, which keep a logger that is already there.
  static UA_Logger silent_logger = {nullptr, nullptr, nullptr};
  UA_ServerConfig config;
  std::memset(&config, 0, sizeof(config));
  config.logging = &silent_logger;
  if (UA_ServerConfig_setMinimal(&config, chosen.port, nullptr) != UA_STATUSCODE_GOOD) {
    std::fprintf(stderr, "ph_meter_sim: cannot configure the server\n");
    return 1;
  }
  configure_security(config, chosen);
  config.tcpReuseAddr = only_leftovers_on_port;
  // Listen on the loopback address only, and name the endpoint with its path.
  UA_Array_delete(config.serverUrls, config.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
  config.serverUrls = UA_String_new();
  *config.serverUrls = UA_STRING_ALLOC(url.c_str());
  config.serverUrlsSize = 1;

  std::unique_ptr<UA_Server, server_deleter> server(UA_Server_newWithConfig(&config));
  if (!server) {
    std::fprintf(stderr, "ph_meter_sim: cannot create the server\n");
    return 1;
  }
  if (UA_Server_addNamespace(server.get(), "urn:tarnwell:ph-meter-sim") != namespace_index ||
      add_nodes(server.get(), chosen) != UA_STATUSCODE_GOOD) {
    std::fprintf(stderr, "ph_meter_sim: cannot build the address space\n");
    return 1;
  }
  probe state{chosen.fixed_ph, chosen.fixed_temperature};
  update_readings(server.get(), &state);
  UA_Server_addRepeatedCallback(server.get(), update_readings, &state, update_interval_ms, nullptr);

  // No SA_RESTART: a signal ends the event loop's wait at once.
  struct sigaction action {};
  action.sa_handler = stop_running;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  if (UA_Server_run_startup(server.get()) != UA_STATUSCODE_GOOD) {
    std::fprintf(stderr, "ph_meter_sim: cannot listen on %s%s\n", url.c_str(),
                 port_in_use(chosen.port) ? ": the port is in use" : "");
    return 1;
  }
  std::printf("ph_meter_sim: listening on %s\n", url.c_str());
  std::fflush(stdout);
  while (g_running) {
    UA_Server_run_iterate(server.get(), true);
  }
  UA_Server_run_shutdown(server.get());
  return 0;
}
