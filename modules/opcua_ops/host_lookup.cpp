/*
 * Looks an endpoint's host name up before connecting, on a detached thread, while the caller waits
 * in slices of at most 50 ms with its stop check between them. The thread and the caller share a
 * pending_lookup through a shared_ptr; the answered flag and error change only under its mutex,
 * and the condition variable wakes the caller early. Text the library's URL parser refuses, and
 * literal addresses, skip the lookup and leave the status Good.
 */
#include "host_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace opcua {
namespace {

// What the lookup thread and the caller share.
struct pending_lookup {
  std::mutex mutex;
  std::condition_variable answered_signal;
  bool answered = false;
  int error = 0;  // getaddrinfo's result: 0 when the name resolved
  const std::string host;

  explicit pending_lookup(std::string name) : host(std::move(name)) {}
};

void look_up(const std::shared_ptr<pending_lookup>& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The addresses found are freed unused: only whether the name resolves is kept.
  const int error = getaddrinfo(lookup->host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) {
    freeaddrinfo(found);
  }
  {
    const std::lock_guard<std::mutex> guard(lookup->mutex);
    lookup->answered = true;
    lookup->error = error;
  }
  lookup->answered_signal.notify_all();
}

bool is_address(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* numeric = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &numeric) != 0) {
    return false;
  }
  freeaddrinfo(numeric);
  return true;
}

enum class lookup_outcome { resolved, failed, timed_out };

lookup_outcome wait_for_lookup(client_ptr& client, const std::string& host,
                               clock::time_point deadline, const stop_check& should_stop,
                               std::string& reason) {
  auto lookup = std::make_shared<pending_lookup>(host);
  // The thread holds its own shared_ptr, so the shared state outlives this function when it
  // returns on timeout or stop.
  std::thread([lookup] { look_up(lookup); }).detach();
  std::unique_lock<std::mutex> guard(lookup->mutex);
  for (;;) {
    const auto slice =
        std::min(deadline, clock::now() + std::chrono::milliseconds(event_loop_slice_ms));
    lookup->answered_signal.wait_until(guard, slice, [&] { return lookup->answered; });
    if (lookup->answered) {
      if (lookup->error == 0) {
        return lookup_outcome::resolved;
      }
      reason = gai_strerror(lookup->error);
      return lookup_outcome::failed;
    }
    // The stop check and abandon_exchange run unlocked, so the lookup thread is never blocked from
    // recording its answer.
    guard.unlock();
    if (should_stop()) {
      abandon_exchange(client);
      throw exchange_stopped();
    }
    if (clock::now() >= deadline) {
      return lookup_outcome::timed_out;
    }
    guard.lock();
  }
}

}  // namespace

std::string endpoint_host(const std::string& endpoint) {
  const UA_String url{endpoint.size(),
                      reinterpret_cast<UA_Byte*>(const_cast<char*>(endpoint.data()))};
  UA_String host = UA_STRING_NULL;
  UA_UInt16 port = 0;
  UA_String path = UA_STRING_NULL;
  if (UA_parseEndpointUrl(&url, &host, &port, &path) != UA_STATUSCODE_GOOD || host.length == 0) {
    return {};
  }
  std::string name(reinterpret_cast<const char*>(host.data), host.length);
  // "[2001:db8::7]" becomes "2001:db8::7", which is_address and getaddrinfo accept.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return name;
}

host_lookup_result look_up_endpoint_host(client_ptr& client, const std::string& endpoint,
                                         const stop_check& should_stop) {
  host_lookup_result result;
  // getaddrinfo reads the name up to its first null byte, so it would look up a shorter name than
  // the endpoint holds.
  if (endpoint.find('\0') != std::string::npos) {
    result.status = UA_STATUSCODE_BADTCPENDPOINTURLINVALID;
    return result;
  }
  const std::string host = endpoint_host(endpoint);
  if (host.empty() || is_address(host)) {
    return result;
  }
  switch (wait_for_lookup(client, host, configured_deadline(client), should_stop, result.error)) {
    case lookup_outcome::resolved:
      break;
    case lookup_outcome::failed:
      result.unresolved_host = host;
      result.status = UA_STATUSCODE_BADCONNECTIONREJECTED;
      break;
    case lookup_outcome::timed_out:
      result.unresolved_host = host;
      result.status = UA_STATUSCODE_BADTIMEOUT;
      break;
  }
  return result;
}

}  // namespace opcua
