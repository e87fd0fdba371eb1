#pragma once
// State of the session tools: local forwards, SOCKS5 proxies and the server-metrics limit. The
// shell registers one at start-up; the tools fill it as they start.
class SessionToolsState {
 public:
  SessionToolsState() = default;
};
