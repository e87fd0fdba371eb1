#pragma once
// Owners of libssh's C handles, and the one-time library set-up.
#include <memory>
#include <string>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

namespace ssh {

struct SessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

struct EventFree {
  void operator()(ssh_event e) const { ssh_event_free(e); }
};
using EventPtr = std::unique_ptr<ssh_event_struct, EventFree>;

struct KnownHostsEntryFree {
  void operator()(ssh_knownhosts_entry* e) const { ssh_knownhosts_entry_free(e); }
};
using KnownHostsEntryPtr = std::unique_ptr<ssh_knownhosts_entry, KnownHostsEntryFree>;

struct StringFree {
  void operator()(char* s) const { ssh_string_free_char(s); }
};
using LibsshString = std::unique_ptr<char, StringFree>;

// Initialises libssh once per process (its crypto back end and threading). Logging stays off.
void ensure_libssh_initialized();

// libssh's last error text for the session, or a fallback when it has none.
std::string session_error_text(ssh_session session);

}  // namespace ssh
