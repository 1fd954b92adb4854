#include "kept_sessions.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "secured_client.h"

namespace opcua {
namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// A socket the process holds, as /proc/self/fd shows it ("socket:[<inode>]"): the link names the
// socket itself, so a descriptor number reused for something else is never taken for it.
struct socket_record {
  int fd;
  std::string link;
};

std::vector<socket_record> open_sockets() {
  std::vector<socket_record> sockets;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) {
    return sockets;
  }
  const int folder_fd = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == folder_fd) {
      continue;
    }
    char link[64];
    const ssize_t length = ::readlinkat(folder_fd, entry->d_name, link, sizeof(link));
    if (length > 7 && std::string(link, 7) == "socket:") {
      sockets.push_back(
          {static_cast<int>(fd), std::string(link, static_cast<std::size_t>(length))});
    }
  }
  ::closedir(folder);
  return sockets;
}

// The sockets in `after` that `before` did not hold: those a connect opened.
std::vector<socket_record> new_sockets(const std::vector<socket_record>& before,
                                       const std::vector<socket_record>& after) {
  std::vector<socket_record> opened;
  for (const socket_record& socket : after) {
    if (std::none_of(before.begin(), before.end(),
                     [&](const socket_record& old) { return old.link == socket.link; })) {
      opened.push_back(socket);
    }
  }
  return opened;
}

struct kept_session {
  std::string key_without_stamps;
  std::shared_ptr<const requested_security> security;
  // Outlives the client, whose callbacks write into it.
  std::unique_ptr<client_context> context;
  client_ptr client;
  namespace_table namespaces;
  double keep_seconds = 0;
  clock::time_point last_used;
  std::vector<socket_record> sockets;
};

struct session_store {
  std::mutex mutex;
  pid_t pid = ::getpid();
  std::unordered_map<std::string, std::unique_ptr<kept_session>> sessions;
  bool exit_hook_wanted = false;
  bool exit_hook_given = false;
};

// On the heap and never freed: a static store's destructor would run in a forked child that
// exits normally, and close the parent's sessions.
session_store& store() {
  static session_store* const kept = new session_store();
  return *kept;
}

// A forked child's inherited sessions: their sockets (shared with the parent) closed with
// close(), never shutdown(), and their clients forgotten without a single library call.
void forget_inherited(session_store& kept) {
  for (auto& [key, session] : kept.sessions) {
    for (const socket_record& socket : session->sockets) {
      char link[64];
      const std::string path = "/proc/self/fd/" + std::to_string(socket.fd);
      const ssize_t length = ::readlink(path.c_str(), link, sizeof(link));
      if (length > 0 && std::string(link, static_cast<std::size_t>(length)) == socket.link) {
        ::close(socket.fd);
      }
    }
    static_cast<void>(session->client.release());
    static_cast<void>(session->context.release());
    // The forgotten client's configuration still points into these settings.
    static_cast<void>(new std::shared_ptr<const requested_security>(session->security));
  }
  kept.sessions.clear();
  kept.pid = ::getpid();
}

void close_idle(session_store& kept, clock::time_point now) {
  for (auto entry = kept.sessions.begin(); entry != kept.sessions.end();) {
    kept_session& session = *entry->second;
    if (now - session.last_used > std::chrono::duration<double>(session.keep_seconds)) {
      close_session_now(session.client);
      entry = kept.sessions.erase(entry);
    } else {
      ++entry;
    }
  }
}

// ---- the store's key

void add_stamp(std::string& key, const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    key += "|missing";
    return;
  }
  key += "|" + std::to_string(status.st_size) + "|" + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec);
}

// A trust folder's entry names, read again only when the folder itself changed (an entry added,
// removed or renamed changes its modification time): listing a folder costs several system
// calls on every kept call, checking one costs one.
struct folder_listing {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  std::vector<std::string> names;
};

bool same_folder(const folder_listing& listing, const struct stat& status) {
  return listing.device == status.st_dev && listing.inode == status.st_ino &&
         listing.modified.tv_sec == status.st_mtim.tv_sec &&
         listing.modified.tv_nsec == status.st_mtim.tv_nsec;
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  DIR* entries = ::opendir(folder.c_str());
  if (entries == nullptr) {
    return names;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  ::closedir(entries);
  std::sort(names.begin(), names.end());
  return names;
}

// The entry names of `folder` (in name order), through a cache of the process; the store's
// mutex guards it.
const std::vector<std::string>& entry_names(const std::string& folder) {
  static auto* const listings = new std::unordered_map<std::string, folder_listing>();
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    static const std::vector<std::string> none;
    listings->erase(folder);
    return none;
  }
  folder_listing& listing = (*listings)[folder];
  if (!same_folder(listing, status)) {
    listing.device = status.st_dev;
    listing.inode = status.st_ino;
    listing.modified = status.st_mtim;
    listing.names = names_in(folder);
  }
  return listing.names;
}

// Every entry of the trust folder with its size and modification time, in name order.
void add_folder_stamps(std::string& key, const std::string& folder) {
  for (const std::string& name : entry_names(folder)) {
    key += "|" + name;
    add_stamp(key, folder + "/" + name);
  }
}

bool is_file_key(security_key key) {
  return key == security_key::certificate || key == security_key::private_key ||
         key == security_key::user_certificate || key == security_key::user_private_key;
}

std::string session_key(const std::string& endpoint, const security_request& request,
                        bool with_stamps) {
  std::string key = endpoint;
  for (const security_key name : all_security_keys) {
    const std::optional<std::string>& value = request.value(name);
    key += '\0';
    key += payload_key(name);
    if (!value) {
      continue;
    }
    key += "=" + *value;
    if (with_stamps && is_file_key(name)) {
      add_stamp(key, *value);
    } else if (with_stamps && name == security_key::trust_list) {
      add_folder_stamps(key, *value);
    }
  }
  return key;
}

// ---- reading over a session

// The statuses that say the session (not one node) failed: its connection, channel or session
// is gone, or the server did not answer in time.
bool is_session_failure(UA_StatusCode status) {
  switch (status) {
    case UA_STATUSCODE_BADCONNECTIONCLOSED:
    case UA_STATUSCODE_BADSECURECHANNELCLOSED:
    case UA_STATUSCODE_BADSECURECHANNELIDINVALID:
    case UA_STATUSCODE_BADSESSIONIDINVALID:
    case UA_STATUSCODE_BADSESSIONCLOSED:
    case UA_STATUSCODE_BADSESSIONNOTACTIVATED:
    case UA_STATUSCODE_BADNOTCONNECTED:
    case UA_STATUSCODE_BADSERVERNOTCONNECTED:
    case UA_STATUSCODE_BADCOMMUNICATIONERROR:
    case UA_STATUSCODE_BADDISCONNECT:
    case UA_STATUSCODE_BADTIMEOUT:
      return true;
    default:
      return false;
  }
}

struct node_id_owner {
  UA_NodeId id = UA_NODEID_NULL;
  node_id_owner() = default;
  node_id_owner(const node_id_owner&) = delete;
  node_id_owner& operator=(const node_id_owner&) = delete;
  ~node_id_owner() { UA_NodeId_clear(&id); }
};

struct both_reads {
  read_result ph{not_a_number, UA_STATUSCODE_GOOD};
  read_result temperature{not_a_number, UA_STATUSCODE_GOOD};
  bool session_failed = false;
};

bool session_activated(const client_ptr& client) {
  UA_SessionState session_state = UA_SESSIONSTATE_CLOSED;
  UA_Client_getState(client.get(), nullptr, &session_state, nullptr);
  return session_state == UA_SESSIONSTATE_ACTIVATED;
}

// Both nodes in one Read request (a node id that does not parse reads as NaN without being
// asked for), no later than the deadline.
both_reads read_both(kept_session& session, const kept_call& call, clock::time_point deadline,
                     const stop_check& should_stop) {
  both_reads reads;
  // What happened on the connection since the last call (a close, say) is taken in first.
  UA_Client_run_iterate(session.client.get(), 0);
  if (!session_activated(session.client)) {
    reads.session_failed = true;
    return reads;
  }
  node_id_owner ids[2];
  read_result* results[2] = {&reads.ph, &reads.temperature};
  const std::string* texts[2] = {&call.ph_node, &call.temperature_node};
  std::vector<UA_NodeId> asked;
  std::vector<read_result*> answers;
  for (int index = 0; index < 2; ++index) {
    results[index]->status = node_id_from_text(session.client, *texts[index], session.namespaces,
                                               should_stop, ids[index].id);
    if (session.namespaces.read && is_session_failure(session.namespaces.status)) {
      session.namespaces = namespace_table();
      reads.session_failed = true;
      return reads;
    }
    if (results[index]->status == UA_STATUSCODE_GOOD) {
      asked.push_back(ids[index].id);
      answers.push_back(results[index]);
    }
  }
  if (asked.empty()) {
    return reads;
  }
  UA_StatusCode service = UA_STATUSCODE_GOOD;
  const UA_StatusCode answered = read_value_attributes(
      session.client, asked, deadline, should_stop, [&](const UA_ReadResponse& response) {
        service = response.responseHeader.serviceResult;
        for (std::size_t index = 0; index < answers.size(); ++index) {
          *answers[index] = index < response.resultsSize
                                ? value_of_result(response.results[index])
                                : read_result{not_a_number, UA_STATUSCODE_BADUNEXPECTEDERROR};
        }
      });
  const UA_StatusCode failure = answered != UA_STATUSCODE_GOOD ? answered : service;
  if (failure != UA_STATUSCODE_GOOD) {
    for (read_result* answer : answers) {
      *answer = {not_a_number, failure};
    }
    reads.session_failed = is_session_failure(failure);
  }
  return reads;
}

// The session's authentication token, to tell a reactivated session from a new one.
std::string session_token(const client_ptr& client) {
  UA_NodeId token = UA_NODEID_NULL;
  UA_ByteString nonce = UA_BYTESTRING_NULL;
  std::string text;
  if (UA_Client_getSessionAuthenticationToken(client.get(), &token, &nonce) == UA_STATUSCODE_GOOD) {
    UA_String printed = UA_STRING_NULL;
    UA_NodeId_print(&token, &printed);
    text.assign(reinterpret_cast<const char*>(printed.data), printed.length);
    UA_String_clear(&printed);
  }
  UA_NodeId_clear(&token);
  UA_ByteString_clear(&nonce);
  return text;
}

// Connects the session's own client again: its session is reactivated on a new channel with no
// discovery, or (the server lost it) a new one is made on that same connection.
UA_StatusCode reconnect(kept_session& session, const std::string& endpoint,
                        clock::time_point deadline, const stop_check& should_stop) {
  const std::vector<socket_record> before = open_sockets();
  UA_SecureChannelState channel_state = UA_SECURECHANNELSTATE_CLOSED;
  UA_Client_getState(session.client.get(), &channel_state, nullptr, nullptr);
  if (channel_state != UA_SECURECHANNELSTATE_CLOSED &&
      !close_channel(session.client, deadline, should_stop)) {
    return UA_STATUSCODE_BADTIMEOUT;
  }
  UA_ClientConfig* config = UA_Client_getConfig(session.client.get());
  config->noNewSession = false;
  UA_StatusCode status = UA_Client_connectAsync(session.client.get(), endpoint.c_str());
  while (status == UA_STATUSCODE_GOOD && !session_activated(session.client)) {
    if (clock::now() >= deadline) {
      status = UA_STATUSCODE_BADTIMEOUT;
      break;
    }
    run_event_loop(session.client, deadline, should_stop);
    UA_Client_getState(session.client.get(), nullptr, nullptr, &status);
  }
  config->noNewSession = true;
  session.sockets = new_sockets(before, open_sockets());
  return status;
}

// A stop check that, when it fires, first sends CloseSession, so that the server frees the slot
// at once (the exchange is then abandoned).
stop_check closing_on_stop(kept_session& session, const stop_check& should_stop) {
  return [&session, &should_stop] {
    if (!should_stop()) {
      return false;
    }
    if (session.client) {
      UA_Client_disconnectAsync(session.client.get());
      UA_Client_run_iterate(session.client.get(), 0);
    }
    return true;
  };
}

// A new session for the call; nothing (and `connect` says why) when its connect failed.
std::unique_ptr<kept_session> open_kept_session(const kept_call& call, connect_result& connect,
                                                std::shared_ptr<const requested_security>& used,
                                                const stop_check& should_stop) {
  auto session = std::make_unique<kept_session>();
  session->security = std::make_shared<const requested_security>(call.load_security());
  used = session->security;
  session->context = std::make_unique<client_context>();
  session->key_without_stamps = session_key(call.endpoint, *call.request, false);
  const std::vector<socket_record> before = open_sockets();
  // So that a client killed with sessions open frees the server's slots soon.
  const double session_timeout_ms = 1000.0 * std::max(2.0 * call.keep_seconds, 10.0);
  connect =
      open_session(call.endpoint, session->security->settings, *session->context, session->client,
                   closing_on_stop(*session, should_stop), [&](UA_ClientConfig* config) {
                     config->requestedSessionTimeout = session_timeout_ms;
                     // The library never opens sessions of its own.
                     config->noNewSession = true;
                   });
  if (connect.status != UA_STATUSCODE_GOOD) {
    if (session->client) {
      abandon_exchange(session->client);
    }
    return nullptr;
  }
  session->sockets = new_sockets(before, open_sockets());
  return session;
}

// Closes every other session of the same settings whose files' stamps differ: its successor
// (a renewed certificate, say) is open now.
void close_superseded(session_store& kept, const std::string& key,
                      const std::string& key_without_stamps) {
  for (auto entry = kept.sessions.begin(); entry != kept.sessions.end();) {
    if (entry->first != key && entry->second->key_without_stamps == key_without_stamps) {
      close_session_now(entry->second->client);
      entry = kept.sessions.erase(entry);
    } else {
      ++entry;
    }
  }
}

meter_reading reading_of(const both_reads& reads) {
  return {reads.ph.value, reads.temperature.value, reads.ph.status, reads.temperature.status};
}

}  // namespace

kept_reading read_meter_kept(const kept_call& call, const stop_check& should_stop) {
  session_store& kept = store();
  const std::lock_guard<std::mutex> guard(kept.mutex);
  if (kept.pid != ::getpid()) {
    forget_inherited(kept);
  }
  close_idle(kept, clock::now());

  kept_reading result;
  const std::string key = session_key(call.endpoint, *call.request, true);
  auto found = kept.sessions.find(key);
  if (found == kept.sessions.end()) {
    std::unique_ptr<kept_session> opened =
        open_kept_session(call, result.connect, result.security, should_stop);
    if (!opened) {
      return result;
    }
    found = kept.sessions.emplace(key, std::move(opened)).first;
    close_superseded(kept, key, found->second->key_without_stamps);
    kept.exit_hook_wanted = !kept.exit_hook_given;
  } else {
    result.kept = true;
  }
  kept_session& session = *found->second;
  result.security = session.security;
  result.server_certificate = session.context->trusted_certificate;
  session.keep_seconds = call.keep_seconds;
  const stop_check stop = closing_on_stop(session, should_stop);
  try {
    both_reads reads = read_both(session, call, configured_deadline(session.client), stop);
    if (reads.session_failed) {
      // One further timeout for the reconnect and its read together.
      const clock::time_point deadline = configured_deadline(session.client);
      const std::string token = session_token(session.client);
      result.connect.status = reconnect(session, call.endpoint, deadline, stop);
      if (result.connect.status != UA_STATUSCODE_GOOD) {
        close_session_now(session.client);
        kept.sessions.erase(found);
        return result;
      }
      result.kept = result.kept && session_token(session.client) == token;
      reads = read_both(session, call, deadline, stop);
    }
    result.reading = reading_of(reads);
    if (reads.session_failed) {
      close_session_now(session.client);
      kept.sessions.erase(found);
      return result;
    }
  } catch (const exchange_stopped&) {
    // The interrupted session was closed and its client abandoned.
    kept.sessions.erase(found);
    throw;
  }
  session.last_used = clock::now();
  return result;
}

void close_kept_sessions() {
  session_store& kept = store();
  const std::lock_guard<std::mutex> guard(kept.mutex);
  if (kept.pid != ::getpid()) {
    forget_inherited(kept);
    return;
  }
  for (auto& [key, session] : kept.sessions) {
    close_session_now(session->client);
  }
  kept.sessions.clear();
}

bool exit_hook_wanted() {
  session_store& kept = store();
  const std::lock_guard<std::mutex> guard(kept.mutex);
  if (!kept.exit_hook_wanted) {
    return false;
  }
  kept.exit_hook_wanted = false;
  kept.exit_hook_given = true;
  return true;
}

std::size_t kept_session_count() {
  session_store& kept = store();
  const std::lock_guard<std::mutex> guard(kept.mutex);
  return kept.sessions.size();
}

}  // namespace opcua
