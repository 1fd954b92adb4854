#include "client_loop.h"

#include <open62541/client_config_default.h>
#include <open62541/plugin/eventloop.h>
#include <open62541/plugin/log.h>

#include <algorithm>
#include <limits>

namespace opcua {
namespace {

clock::time_point deadline_after(UA_UInt32 timeout_ms) {
  // A timeout of 0 means none, as in the library.
  return timeout_ms == 0 ? clock::time_point::max()
                         : clock::now() + std::chrono::milliseconds(timeout_ms);
}

// What is left until the deadline, as an event-loop wait in milliseconds.
UA_UInt32 remaining_ms(clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
  return static_cast<UA_UInt32>(
      std::clamp<decltype(left)>(left, 0, std::numeric_limits<UA_UInt32>::max()));
}

}  // namespace

void silence_logging(UA_ClientConfig* config) {
  if (config->logging != nullptr) {
    config->logging->log = nullptr;
  }
}

void bound_messages(UA_ClientConfig* config) {
  UA_ConnectionConfig& limits = config->localConnectionConfig;
  limits.localMaxMessageSize = largest_message;
  const UA_UInt32 chunk = limits.recvBufferSize > 0 ? limits.recvBufferSize : 65535;
  limits.localMaxChunkCount = (largest_message + chunk - 1) / chunk;
}

client_ptr new_client() {
  client_ptr client(UA_Client_new());
  UA_ClientConfig* config = UA_Client_getConfig(client.get());
  UA_ClientConfig_setDefault(config);
  silence_logging(config);
  bound_messages(config);
  // Left to itself, the client reconnects at once whenever a server closes the connection
  // before the session is up, opening connection after connection until the timeout (a flood a
  // real device may not survive). Without reconnecting, such a close is a failed connect.
  config->noReconnect = true;
  return client;
}

clock::time_point configured_deadline(const client_ptr& client) {
  return deadline_after(UA_Client_getConfig(client.get())->timeout);
}

void abandon_exchange(client_ptr& client) {
  UA_EventLoop* event_loop = UA_Client_getConfig(client.get())->eventLoop;
  if (event_loop != nullptr && event_loop->state == UA_EVENTLOOPSTATE_STARTED) {
    event_loop->stop(event_loop);
    event_loop->run(event_loop, 0);
  }
  client.reset();
}

bool close_channel(client_ptr& client, clock::time_point deadline, const stop_check& should_stop) {
  UA_Client_disconnectSecureChannelAsync(client.get());
  // The close runs as a delayed callback: run it now rather than after a slice's wait.
  UA_Client_run_iterate(client.get(), 0);
  for (;;) {
    UA_SecureChannelState channel_state = UA_SECURECHANNELSTATE_CLOSED;
    UA_Client_getState(client.get(), &channel_state, nullptr, nullptr);
    if (channel_state == UA_SECURECHANNELSTATE_CLOSED) {
      return true;
    }
    if (clock::now() >= deadline) {
      return false;
    }
    run_event_loop(client, deadline, should_stop);
  }
}

void close_session_now(client_ptr& client) {
  if (!client) {
    return;
  }
  UA_Client_disconnectAsync(client.get());
  UA_Client_run_iterate(client.get(), 0);
  abandon_exchange(client);
}

void run_event_loop(client_ptr& client, clock::time_point deadline, const stop_check& should_stop) {
  UA_Client_run_iterate(client.get(), std::min(remaining_ms(deadline), event_loop_slice_ms));
  // A closed socket is seen in the first turn, but its close runs as a delayed callback, which
  // this turn runs at once instead of on the client's next 1 s housekeeping timer.
  UA_Client_run_iterate(client.get(), 0);
  if (should_stop()) {
    abandon_exchange(client);
    throw exchange_stopped();
  }
}

}  // namespace opcua
