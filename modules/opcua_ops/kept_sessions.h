// Kept sessions: a connection and its session left open after a call, in a store of the process
// keyed by the endpoint and every security setting (file paths with their files' size and
// modification time, so that a renewed certificate starts a new session), and read over by the
// next call with the same key: one Read request for both nodes. Plant servers allow a handful of
// sessions and log every one; a session per reading would be tens of thousands a day.
// Plain C++, no Python headers.
//
// - A session unused for its keep time is closed at the next kept call (any endpoint); one whose
//   key changed only in its files' stamps is closed as soon as its successor opens. Closing
//   never waits: CloseSession is sent and the socket closed at once.
// - A kept session that fails (its connection closed, the server lost the session, no answer
//   within the timeout) is connected again on the same client, which reactivates its session on
//   a new channel (or gets a new one on that same connection) with no discovery. The first try
//   waits at most one timeout; the reconnect and its read share one further timeout.
// - The store lives on the heap and is never freed, so that no destructor runs in a forked child
//   that exits normally. A child never makes a library call on a client it inherited (the socket
//   is shared with the parent): it closes the inherited sockets with close(), forgets those
//   clients and opens its own.
// - An interrupt sends CloseSession before it abandons the client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "opcua_exchange.h"
#include "security_keys.h"

namespace opcua {

struct kept_call {
  std::string endpoint;
  std::string ph_node;
  std::string temperature_node;
  const security_request* request = nullptr;
  // Reads and checks the files; asked only when a new session must be made.
  std::function<requested_security()> load_security;
  double keep_seconds = 0;  // > 0
};

struct kept_reading {
  // A failed connect (of a new session, or of a failed session's reconnect) and why.
  connect_result connect;
  // The settings the session was made with (for a note).
  std::shared_ptr<const requested_security> security;
  // Nothing when the connect failed; otherwise both values (each NaN when its read failed).
  std::optional<meter_reading> reading;
  bool kept = false;  // read over a session an earlier call opened (and reactivated, if it failed)
  // The server's certificate that passed the trust check, when the session's connect checked one.
  der_bytes server_certificate;
};

// One call on a kept session: idle sessions closed first, then the session of this key found or
// opened, then both nodes read.
kept_reading read_meter_kept(const kept_call& call, const stop_check& should_stop);

// Closes every session this process kept (a forked child's inherited ones are only forgotten);
// for interpreter exit.
void close_kept_sessions();

// True once, after the first session was kept: the caller then registers close_kept_sessions to
// run at interpreter exit.
bool exit_hook_wanted();

// How many sessions the store holds now.
std::size_t kept_session_count();

}  // namespace opcua
