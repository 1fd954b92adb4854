// The OPC UA exchange against real peers on free loopback ports: the simulated meter in its own
// process (stopped by its pid), and plain sockets that accept and close, or never answer.
#include "opcua_exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "meter_names.h"
#include "secured_client.h"
#include "test_identity.h"

extern char** environ;

namespace {

using clock = std::chrono::steady_clock;
using seconds = std::chrono::duration<double>;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr seconds start_timeout{10.0};
constexpr seconds stop_timeout{10.0};
// "At once": far below the library's 5 s timeout, which a reconnect flood would run into.
constexpr seconds at_once{1.0};
// A stop check is asked after every event-loop slice (50 ms); the rest is margin for a loaded
// machine. It fires at a time no whole number of longer slices lands near, so that slices of
// 0.5 s would miss the bound.
constexpr std::chrono::milliseconds stop_fires_after{330};
constexpr seconds stop_bound{0.15};

bool same_double(double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; }

bool never_stop() { return false; }

// A file descriptor closed when it goes out of scope.
struct descriptor {
  int fd = -1;
  explicit descriptor(int opened) : fd(opened) {
    if (fd < 0) {
      throw std::runtime_error("no descriptor");
    }
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor() { close(fd); }
};

// A TCP socket listening on a free loopback port. Nothing accepts on it by itself: the kernel
// completes connections into its backlog, so a client connects and then waits for an answer.
struct loopback_listener {
  descriptor socket_fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;

  loopback_listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(socket_fd.fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(socket_fd.fd, 8) != 0 ||
        getsockname(socket_fd.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on the loopback address");
    }
    port = ntohs(address.sin_port);
  }
};

// A port nothing listens on right now.
std::uint16_t free_port() { return loopback_listener().port; }

// A peer that accepts every connection and closes it at once, counting them.
struct closing_peer {
  loopback_listener listener;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  std::thread acceptor{[this] {
    while (!stopping) {
      accept_waiting(20);
    }
  }};

  ~closing_peer() { stop(); }

  // Accepts and closes what waits, polling at most `wait_ms` for the first.
  void accept_waiting(int wait_ms) {
    pollfd ready{listener.socket_fd.fd, POLLIN, 0};
    while (poll(&ready, 1, wait_ms) > 0) {
      close(accept4(listener.socket_fd.fd, nullptr, nullptr, SOCK_CLOEXEC));
      ++connections;
      wait_ms = 0;
    }
  }

  // Ends the acceptor and counts what still waited in the backlog.
  int stop() {
    stopping = true;
    if (acceptor.joinable()) {
      acceptor.join();
      accept_waiting(0);
    }
    return connections;
  }
};

// The simulated meter in a process of its own on a free port; stopped by its pid.
struct meter_process {
  pid_t pid = -1;
  std::uint16_t port = 0;

  explicit meter_process(const std::vector<std::string>& options) {
    for (int attempt = 0; attempt < 3 && pid < 0; ++attempt) {
      start(free_port(), options);
    }
    if (pid < 0) {
      throw std::runtime_error("the simulated meter did not start");
    }
  }
  meter_process(const meter_process&) = delete;
  meter_process& operator=(const meter_process&) = delete;
  ~meter_process() { stop(); }

  std::string endpoint() const { return meter_names::loopback_endpoint(port); }

  // Starts it and waits (bounded) for the line saying where it listens; stops it otherwise.
  void start(std::uint16_t chosen, const std::vector<std::string>& options) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("no pipe");
    }
    const descriptor output(pipe_fds[0]);
    {
      const descriptor input(pipe_fds[1]);
      std::vector<std::string> arguments{PH_METER_SIM, "--port", std::to_string(chosen)};
      arguments.insert(arguments.end(), options.begin(), options.end());
      std::vector<char*> argv;
      for (std::string& argument : arguments) {
        argv.push_back(argument.data());
      }
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, input.fd, STDOUT_FILENO);
      const int failed = posix_spawn(&pid, PH_METER_SIM, &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (failed != 0) {
        pid = -1;
        return;
      }
    }
    port = chosen;
    const std::string expected = std::string("ph_meter_sim: listening on ") + endpoint() + "\n";
    if (first_line(output.fd) != expected) {
      stop();
    }
  }

  static std::string first_line(int fd) {
    const auto deadline = clock::now() + start_timeout;
    std::string received;
    while (received.find('\n') == std::string::npos && clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (poll(&ready, 1, static_cast<int>(left.count()) + 1) <= 0) {
        break;
      }
      char chunk[256];
      const ssize_t count = read(fd, chunk, sizeof(chunk));
      if (count <= 0) {
        break;
      }
      received.append(chunk, static_cast<std::size_t>(count));
    }
    return received.substr(0, received.find('\n') + 1);
  }

  void stop() {
    if (pid < 0) {
      return;
    }
    kill(pid, SIGTERM);
    const auto deadline = clock::now() + stop_timeout;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
      if (clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
  }
};

const std::string ph_node = meter_names::node_id_text(meter_names::ph);
const std::string temperature_node = meter_names::node_id_text(meter_names::temperature);

// ---- reads: one variable per row, against a meter serving variables of every shape.

struct read_case {
  const char* behaviour;
  std::string ph_node;
  double ph;
  UA_StatusCode status;  // why the value is what it is
};

std::ostream& operator<<(std::ostream& out, const read_case& row) { return out << row.behaviour; }

class opcua_read_test : public ::testing::TestWithParam<read_case> {};

TEST_P(opcua_read_test, reads_both_values_with_nan_for_what_cannot_be_had) {
  const read_case& row = GetParam();
  const meter_process meter({"--ph", "7.0", "--temperature", "25.0", "--edge-case-nodes"});
  const std::optional<opcua::meter_reading> reading =
      opcua::read_meter(meter.endpoint(), row.ph_node, temperature_node, never_stop).reading;
  ASSERT_TRUE(reading.has_value());
  EXPECT_TRUE(same_double(reading->ph, row.ph)) << reading->ph << " != " << row.ph;
  EXPECT_STREQ(UA_StatusCode_name(reading->ph_status), UA_StatusCode_name(row.status));
  EXPECT_EQ(reading->temperature, 25.0);
  EXPECT_EQ(reading->temperature_status, UA_STATUSCODE_GOOD);
}

INSTANTIATE_TEST_SUITE_P(
    nodes, opcua_read_test,
    ::testing::Values(
        read_case{"double_reads_its_value", ph_node, 7.0, UA_STATUSCODE_GOOD},
        read_case{"float_reads_widened", meter_names::node_id_text(meter_names::ph_float), 7.25,
                  UA_STATUSCODE_GOOD},
        read_case{"int32_reads_nan", meter_names::node_id_text(meter_names::temperature_int32), nan,
                  UA_STATUSCODE_BADTYPEMISMATCH},
        read_case{"array_reads_nan", meter_names::node_id_text(meter_names::ph_array), nan,
                  UA_STATUSCODE_BADTYPEMISMATCH},
        read_case{"missing_node_reads_nan", meter_names::node_id_text("RivevorOrAdori01.none"), nan,
                  UA_STATUSCODE_BADNODEIDUNKNOWN},
        read_case{"namespace_uri_reads_its_value",
                  "nsu=urn:tarnwell:ph-meter-sim;s=RivevorOrAdori01.pH", 7.0, UA_STATUSCODE_GOOD},
        read_case{"unknown_namespace_uri_reads_nan", "nsu=urn:nobody;s=RivevorOrAdori01.pH", nan,
                  UA_STATUSCODE_BADNODEIDUNKNOWN},
        read_case{"text_that_is_no_node_id_reads_nan", "not a node id", nan,
                  UA_STATUSCODE_BADNODEIDINVALID},
        read_case{"null_byte_in_node_id_reads_nan", ph_node + std::string("\0x", 2), nan,
                  UA_STATUSCODE_BADNODEIDUNKNOWN}),
    [](const ::testing::TestParamInfo<read_case>& info) { return info.param.behaviour; });

// ---- namespace URIs: the server's namespace array is read once per exchange, only when needed.

TEST(opcua_namespace_test, namespace_array_is_read_only_for_a_uri_and_only_once) {
  const meter_process meter({"--ph", "7.0", "--temperature", "25.0"});
  opcua::client_ptr client = opcua::new_client();
  ASSERT_EQ(opcua::connect_session(client, meter.endpoint(), never_stop), UA_STATUSCODE_GOOD);

  opcua::namespace_table namespaces;
  const opcua::read_result by_index = opcua::read_variable(client, ph_node, namespaces, never_stop);
  EXPECT_EQ(by_index.value, 7.0);
  EXPECT_FALSE(namespaces.read);

  const opcua::read_result by_uri = opcua::read_variable(
      client, "nsu=urn:tarnwell:ph-meter-sim;s=RivevorOrAdori01.pH", namespaces, never_stop);
  EXPECT_EQ(by_uri.value, 7.0);
  EXPECT_EQ(by_uri.status, UA_STATUSCODE_GOOD);
  ASSERT_TRUE(namespaces.read);
  ASSERT_EQ(namespaces.uris.size(), 3u);
  EXPECT_EQ(namespaces.uris[2], "urn:tarnwell:ph-meter-sim");

  // A table already read is used as it is: here one that puts another URI at index 2.
  namespaces.uris[2] = "urn:elsewhere";
  const opcua::read_result from_table = opcua::read_variable(
      client, "nsu=urn:elsewhere;s=RivevorOrAdori01.temperature", namespaces, never_stop);
  EXPECT_EQ(from_table.value, 25.0);
  const opcua::read_result unknown = opcua::read_variable(
      client, "nsu=urn:tarnwell:ph-meter-sim;s=RivevorOrAdori01.pH", namespaces, never_stop);
  EXPECT_TRUE(std::isnan(unknown.value));
  EXPECT_EQ(unknown.status, UA_STATUSCODE_BADNODEIDUNKNOWN);
  opcua::disconnect_session(client, never_stop);
}

// ---- failed connects: each row's endpoint against a peer that accepts and closes at once.

enum class target { free_port, closing_peer, closing_peer_after_null_byte };

struct connect_case {
  const char* behaviour;
  target endpoint;
  int connections;
  UA_StatusCode status;  // how the connect ended, handed back for the caller to explain
};

std::ostream& operator<<(std::ostream& out, const connect_case& row) {
  return out << row.behaviour;
}

class opcua_connect_test : public ::testing::TestWithParam<connect_case> {};

TEST_P(opcua_connect_test, fails_at_once_with_at_most_one_connection) {
  const connect_case& row = GetParam();
  closing_peer peer;
  std::string endpoint = meter_names::loopback_endpoint(peer.listener.port);
  if (row.endpoint == target::free_port) {
    endpoint = meter_names::loopback_endpoint(free_port());
  } else if (row.endpoint == target::closing_peer_after_null_byte) {
    // The text before the null byte names the live peer: it must not be reached.
    endpoint = meter_names::loopback_endpoint(peer.listener.port) + std::string("\0/x", 3);
  }
  const auto started = clock::now();
  const opcua::meter_exchange exchange =
      opcua::read_meter(endpoint, ph_node, temperature_node, never_stop);
  const seconds elapsed = clock::now() - started;
  EXPECT_FALSE(exchange.reading.has_value());
  EXPECT_STREQ(UA_StatusCode_name(exchange.connect.status), UA_StatusCode_name(row.status));
  EXPECT_EQ(exchange.connect.unresolved_host, "");
  EXPECT_LT(elapsed.count(), at_once.count());
  EXPECT_EQ(peer.stop(), row.connections);
}

INSTANTIATE_TEST_SUITE_P(
    endpoints, opcua_connect_test,
    ::testing::Values(
        connect_case{"refused_port", target::free_port, 0, UA_STATUSCODE_BADCONNECTIONREJECTED},
        connect_case{"closed_during_handshake_is_not_retried", target::closing_peer, 1,
                     UA_STATUSCODE_BADNOTCONNECTED},
        connect_case{"null_byte_in_endpoint_connects_nowhere", target::closing_peer_after_null_byte,
                     0, UA_STATUSCODE_BADTCPENDPOINTURLINVALID}),
    [](const ::testing::TestParamInfo<connect_case>& info) { return info.param.behaviour; });

// ---- stop checks: a wait that would last seconds ends within a slice once the check fires.

enum class slow_phase { connect, read };

struct stop_case {
  const char* behaviour;
  slow_phase phase;
};

std::ostream& operator<<(std::ostream& out, const stop_case& row) { return out << row.behaviour; }

class opcua_stop_test : public ::testing::TestWithParam<stop_case> {};

TEST_P(opcua_stop_test, stop_check_that_fires_ends_the_wait_at_once) {
  const stop_case& row = GetParam();
  // A listener that never answers keeps the connect waiting; a meter that answers each read
  // after 2 s keeps the first read waiting.
  std::optional<loopback_listener> silent;
  std::optional<meter_process> slow_meter;
  std::string endpoint;
  if (row.phase == slow_phase::connect) {
    endpoint = meter_names::loopback_endpoint(silent.emplace().port);
  } else {
    endpoint = slow_meter.emplace(std::vector<std::string>{"--delay", "2000"}).endpoint();
  }
  const auto fires_at = clock::now() + stop_fires_after;
  const auto should_stop = [&] { return clock::now() >= fires_at; };
  EXPECT_THROW(opcua::read_meter(endpoint, ph_node, temperature_node, should_stop),
               opcua::exchange_stopped);
  const seconds after_firing = clock::now() - fires_at;
  EXPECT_GE(after_firing.count(), 0.0);
  EXPECT_LT(after_firing.count(), stop_bound.count());
}

INSTANTIATE_TEST_SUITE_P(
    phases, opcua_stop_test,
    ::testing::Values(stop_case{"silent_server_during_connect", slow_phase::connect},
                      stop_case{"slow_meter_during_read", slow_phase::read}),
    [](const ::testing::TestParamInfo<stop_case>& info) { return info.param.behaviour; });

// ---- trust decisions: a meter serving SignAndEncrypt only, and trust folders that do or do not
// hold its certificate.

enum class trust_folder { server_certificate, other_certificate, empty };

struct trust_case {
  const char* behaviour;
  trust_folder folder;
  bool read;
};

std::ostream& operator<<(std::ostream& out, const trust_case& row) { return out << row.behaviour; }

class opcua_trust_test : public ::testing::TestWithParam<trust_case> {};

TEST_P(opcua_trust_test, server_certificate_is_taken_only_from_the_trust_list) {
  const trust_case& row = GetParam();
  const test_identity::temporary_folder folder;
  const test_identity::made_identity server =
      test_identity::make_identity(UA_CERTIFICATEFORMAT_DER, "urn:tarnwell:unit-test-server");
  const test_identity::made_identity client =
      test_identity::make_identity(UA_CERTIFICATEFORMAT_PEM, "urn:tarnwell:unit-test-client");
  const std::filesystem::path server_certificate = folder.write("server.der", server.certificate);
  const std::filesystem::path server_key = folder.write("server.key", server.private_key);
  std::filesystem::create_directory(folder.path / "trusted");
  if (row.folder == trust_folder::server_certificate) {
    folder.write("trusted/server.der", server.certificate);
  } else if (row.folder == trust_folder::other_certificate) {
    folder.write("trusted/client.pem", client.certificate);
  }
  const meter_process meter({"--ph", "7.0", "--temperature", "25.0", "--certificate",
                             server_certificate.string(), "--private-key", server_key.string(),
                             "--security", "SignAndEncrypt"});

  opcua::security_settings security;
  security.mode = opcua::security_mode::sign_and_encrypt;
  security.policy_uri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
  security.certificate =
      opcua::certificate_from_file(folder.write("client.pem", client.certificate));
  security.private_key =
      opcua::private_key_from_file(folder.write("client.key", client.private_key));
  security.trusted = opcua::trust_list_from_folder(folder.path / "trusted");
  security.trust_folder = (folder.path / "trusted").string();
  const opcua::meter_exchange exchange =
      opcua::read_meter(meter.endpoint(), ph_node, temperature_node, never_stop, security);

  EXPECT_EQ(exchange.reading.has_value(), row.read);
  if (row.read) {
    EXPECT_EQ(exchange.reading->ph, 7.0);
    EXPECT_FALSE(exchange.connect.rejected_certificate.has_value());
  } else {
    EXPECT_STREQ(UA_StatusCode_name(exchange.connect.status), "BadCertificateUntrusted");
    // The certificate rejected is the server's own, handed back for the user to decide on.
    ASSERT_TRUE(exchange.connect.rejected_certificate.has_value());
    EXPECT_EQ(std::string(exchange.connect.rejected_certificate->begin(),
                          exchange.connect.rejected_certificate->end()),
              server.certificate);
    EXPECT_NE(opcua::subject_of(*exchange.connect.rejected_certificate).find("CN=unit-test"),
              std::string::npos);
    EXPECT_FALSE(exchange.connect.session_requested);
  }
}

INSTANTIATE_TEST_SUITE_P(
    folders, opcua_trust_test,
    ::testing::Values(
        trust_case{"server_in_the_folder_is_read", trust_folder::server_certificate, true},
        trust_case{"another_certificate_is_no_trust", trust_folder::other_certificate, false},
        trust_case{"empty_folder_trusts_nobody", trust_folder::empty, false}),
    [](const ::testing::TestParamInfo<trust_case>& info) { return info.param.behaviour; });

// ---- discovery alone (tarnwell-opcua trust): the endpoints asked over a None channel, which is
// closed again, in one connection.

TEST(opcua_discovery_test, endpoints_carry_the_servers_certificate_and_the_channel_is_closed) {
  const test_identity::temporary_folder folder;
  const test_identity::made_identity server =
      test_identity::make_identity(UA_CERTIFICATEFORMAT_DER, "urn:tarnwell:unit-test-server");
  const meter_process meter(
      {"--certificate", folder.write("server.der", server.certificate).string(), "--private-key",
       folder.write("server.key", server.private_key).string(), "--security", "SignAndEncrypt"});
  opcua::client_ptr client = opcua::new_client();
  opcua::endpoint_list endpoints;
  const opcua::connect_result discovered =
      opcua::discover_server_endpoints(client, meter.endpoint(), never_stop, endpoints);
  ASSERT_STREQ(UA_StatusCode_name(discovered.status), "Good");
  std::vector<std::string> certificates;
  for (std::size_t index = 0; index < endpoints.size; ++index) {
    const UA_ByteString& offered = endpoints.data[index].serverCertificate;
    certificates.emplace_back(reinterpret_cast<const char*>(offered.data), offered.length);
  }
  EXPECT_NE(std::find(certificates.begin(), certificates.end(), server.certificate),
            certificates.end());
  UA_SecureChannelState channel = UA_SECURECHANNELSTATE_OPEN;
  UA_SessionState session = UA_SESSIONSTATE_ACTIVATED;
  UA_Client_getState(client.get(), &channel, &session, nullptr);
  EXPECT_EQ(channel, UA_SECURECHANNELSTATE_CLOSED);
  EXPECT_EQ(session, UA_SESSIONSTATE_CLOSED);
}

TEST(opcua_discovery_test, server_that_closes_the_connection_is_one_connection_and_a_status) {
  closing_peer peer;
  opcua::client_ptr client = opcua::new_client();
  opcua::endpoint_list endpoints;
  const auto started = clock::now();
  const opcua::connect_result discovered = opcua::discover_server_endpoints(
      client, meter_names::loopback_endpoint(peer.listener.port), never_stop, endpoints);
  const seconds elapsed = clock::now() - started;
  EXPECT_STREQ(UA_StatusCode_name(discovered.status), "BadNotConnected");
  EXPECT_EQ(endpoints.size, 0U);
  EXPECT_LT(elapsed.count(), at_once.count());
  EXPECT_EQ(peer.stop(), 1);
}

}  // namespace
