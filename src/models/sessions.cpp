/*
 * Writes session records as JSON objects with camelCase keys for the bridge. A SessionEvent
 * becomes an object tagged by "type" as data, status or sshRoute, chosen by the alternative it
 * holds. Data events go through bytes_json and data_record, and other code can call these with a
 * payload already in JSON form.
 */
#include "models/sessions.h"

namespace models {

using core::Json;

using core::optional_text;

Json bytes_json(const std::uint8_t* data, std::size_t size) {
  Json arr = Json::array();
  // Appending to the underlying array directly, after a single reserve, avoids growing the array
  // once per byte.
  auto& a = arr.get_ref<Json::array_t&>();
  a.reserve(size);
  // Each byte is widened to uint64_t so it is stored as an unsigned JSON number; for example, the
  // bytes {0x41, 0x00} become [65, 0].
  for (std::size_t i = 0; i < size; ++i) a.emplace_back(static_cast<std::uint64_t>(data[i]));
  return arr;
}

Json bytes_json(const std::vector<std::uint8_t>& bytes) { return bytes_json(bytes.data(), bytes.size()); }

Json data_record(Json bytes) {
  Json j = Json::object();
  j["type"] = "data";
  j["bytes"] = std::move(bytes);
  return j;
}

Json to_json(const SessionEvent& v) {
  Json j = Json::object();
  // Data events return early through data_record, so j is filled only for the status and route
  // alternatives.
  if (auto* d = std::get_if<DataEvent>(&v)) {
    return data_record(bytes_json(d->bytes));
  } else if (auto* s = std::get_if<StatusEvent>(&v)) {
    j["type"] = "status";
    j["state"] = s->state;
    j["message"] = optional_text(s->message);
    // retryable is written only when it holds a value, so an unset flag leaves the key out instead
    // of writing null.
    if (s->retryable) j["retryable"] = *s->retryable;
  } else {
    // Only SshRouteEvent remains after the two get_if checks, so std::get picks it directly.
    const auto& r = std::get<SshRouteEvent>(v);
    j["type"] = "sshRoute";
    j["stage"] = kSshRouteStage(r.stage);
    j["host"] = r.host;
    j["port"] = r.port;
    j["hop"] = r.hop;
    j["total"] = r.total;
  }
  return j;
}

// Flattens the request so that id and the prompt's fields share one object. Each question becomes
// {text, echo}, kept in its original order.
Json to_json(const PromptRequest& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["host"] = v.prompt.host;
  j["port"] = v.prompt.port;
  j["username"] = v.prompt.username;
  j["hop"] = v.prompt.hop;
  j["total"] = v.prompt.total;
  j["name"] = v.prompt.name;
  j["instructions"] = v.prompt.instructions;
  Json prompts = Json::array();
  for (const auto& q : v.prompt.prompts) {
    Json p = Json::object();
    p["text"] = q.text;
    p["echo"] = q.echo;
    prompts.push_back(std::move(p));
  }
  j["prompts"] = std::move(prompts);
  return j;
}

Json to_json(const TmuxSession& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  return j;
}

Json to_json(const LocalForwardInfo& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["localPort"] = v.local_port;
  j["remoteHost"] = v.remote_host;
  j["remotePort"] = v.remote_port;
  j["lastError"] = optional_text(v.last_error);
  return j;
}

Json to_json(const SocksProxyInfo& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["localPort"] = v.local_port;
  j["lastError"] = optional_text(v.last_error);
  return j;
}

Json to_json(const ServerMetrics& v) {
  Json j = Json::object();
  j["cpuTotalTicks"] = v.cpu_total_ticks;
  j["cpuIdleTicks"] = v.cpu_idle_ticks;
  j["memoryTotalBytes"] = v.memory_total_bytes;
  j["memoryUsedBytes"] = v.memory_used_bytes;
  j["diskTotalBytes"] = v.disk_total_bytes;
  j["diskUsedBytes"] = v.disk_used_bytes;
  return j;
}

}  // namespace models
