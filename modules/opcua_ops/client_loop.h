// The OPC UA client and the waits of an exchange: a client with the library's defaults made
// safe for one call (quiet, no reconnect flood, bounded messages), and its event loop run in
// slices so that a caller's stop check runs between them. Plain C++, no Python headers.
#pragma once

#include <open62541/client.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "stop_check.h"

namespace opcua {

struct client_deleter {
  void operator()(UA_Client* client) const { UA_Client_delete(client); }
};
using client_ptr = std::unique_ptr<UA_Client, client_deleter>;

// Asked between event-loop waits; true gives the exchange up.
using tarnwell::stop_check;

// Thrown once `should_stop` answered true, after the client has been deleted.
struct exchange_stopped : std::runtime_error {
  exchange_stopped() : std::runtime_error("OPC UA exchange stopped by its caller") {}
};

// The largest message the client takes from a server: more is refused (the library's message
// size and chunk count limits), so that a hostile server cannot make the process grow by more
// than a few times this.
inline constexpr UA_UInt32 largest_message = 16 * 1024 * 1024;

// A client with the library's defaults, its logging silenced, messages bounded, and no
// reconnecting: a connection the server closes before the session is up is a failed connect,
// not the first of a flood.
client_ptr new_client();

// The library's default logger writes to standard output; emptied in place (the event loop keeps
// its own copy of the pointer, so replacing it would leave the old logger printing).
void silence_logging(UA_ClientConfig* config);

// The client's limits on what it receives (largest_message).
void bound_messages(UA_ClientConfig* config);

using clock = std::chrono::steady_clock;

// When the client's configured timeout, counted from now, runs out.
clock::time_point configured_deadline(const client_ptr& client);

// One turn of the event loop that may wait (one slice of at most 50 ms, never past the deadline),
// then one that does not. A stop check that answers true gives the exchange up: the client is
// deleted and exchange_stopped thrown.
void run_event_loop(client_ptr& client, clock::time_point deadline, const stop_check& should_stop);

// The longest single wait of the event loop: between waits the caller's stop check runs, so a
// caller that must notice a signal (Ctrl-C) does so within this time.
inline constexpr UA_UInt32 event_loop_slice_ms = 50;

// Closes the secure channel (not the session: a later connect may reactivate it on a new
// channel) and waits until it is closed, no later than the deadline; false when it was not.
bool close_channel(client_ptr& client, clock::time_point deadline, const stop_check& should_stop);

// Closes a session without waiting: CloseSession sent, the socket closed at once, the client
// deleted. Nothing happens for a client that is already gone.
void close_session_now(client_ptr& client);

// Gives the exchange up without another wait: the event loop stopped and run once while it
// stops (which closes the connection now), then the client deleted.
void abandon_exchange(client_ptr& client);

}  // namespace opcua
