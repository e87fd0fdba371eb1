// Requests on an open session channel (pty, shell, exec), one at a time, each answer queued among
// the channel's events where libssh reports it.
#include "ssh/connection_actor.h"

namespace ssh::detail {

namespace {

// One call of libssh's request function: sends the request the first time, and on later calls
// (libssh keeps the request pending on the channel) collects its answer. SSH_AGAIN while none.
int call_request(ssh_channel channel, const ChannelRequest& request) {
  switch (request.kind) {
    case ChannelRequest::Kind::Pty:
      return ssh_channel_request_pty_size(channel, request.pty.term.c_str(), static_cast<int>(request.pty.cols),
                                          static_cast<int>(request.pty.rows));
    case ChannelRequest::Kind::Shell:
      return ssh_channel_request_shell(channel);
    case ChannelRequest::Kind::Exec:
      return ssh_channel_request_exec(channel, request.command.c_str());
  }
  return SSH_ERROR;
}

}  // namespace

void Actor::service_requests(ChannelRecord& record) {
  ChannelState& state = *record.state;
  for (;;) {
    if (!record.request_in_flight) {
      std::lock_guard lock(state.mutex);
      if (state.requests.empty()) return;
      record.request_in_flight = std::move(state.requests.front());
      state.requests.pop_front();
    }
    const int rc = call_request(record.channel, *record.request_in_flight);
    if (rc == SSH_AGAIN) return;
    // libssh's call may itself read the packet that ends the connection (the server's disconnect,
    // a reset): the request then failed with the connection, not on its own. The loop reports the
    // lost transport to the channel, so its reader learns that rather than a refusal carrying the
    // connection's end text.
    if (rc != SSH_OK && transport_down()) return;
    record.request_in_flight.reset();
    if (rc == SSH_OK) push_event(state, ChannelSuccess{});
    else if (ssh_get_error_code(session_.get()) == SSH_REQUEST_DENIED) push_event(state, ChannelFailure{});
    else push_event(state, ChannelFailure{session_error_text(session_.get())});
  }
}

}  // namespace ssh::detail
