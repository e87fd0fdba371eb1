#include "webview/bridge_endpoint.h"

#include "core/error.h"
#include "webview/navigation_rules.h"
#include "webview/ui_thread.h"

namespace webview {

namespace {

// Injected at the start of every page, in the page's world, before any of its own scripts. The
// handler is taken at once so later changes to the page's objects cannot redirect deliveries.
constexpr const char* kDeliveryScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarnwick;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const REQUESTS_OUT = @REQUESTS_OUT@;
  const page = document;
  // Each request tells how many answers the page has received: the shell is done with those. The
  // shell may answer requests in another order than they were asked, so answers are counted as
  // they come.
  let received = 0;
  const ask = (light) => post(JSON.stringify({cmd: "__bridge_next", args: light ? {received, light} : {received}}))
    .then((batch) => { received += 1; return batch; });
  const hand = (batch) => {
    try {
      return window.__TARNWICK_IPC__.deliver(batch);
    } catch (error) {
      console.error("The page could not take a bridge batch", error);
      return undefined;
    }
  };
  // While the page works through a flood, one light request stays out: the shell answers it with
  // what channels with little queued have to say (a key's echo in another pane), which goes to the
  // page at once.
  //
  // Every answer, light or not, is handed over the moment it comes. The page orders each channel's
  // records by number, so a record held back here would hold back everything of its channel behind
  // it: an answer to a request that was already out when the page fell behind can carry a record
  // of a quiet channel, and had it waited until the page caught up, that pane's echoes arriving in
  // light answers meanwhile would have waited with it. Being behind only stops further requests.
  let busy = null;
  let lightOut = false;
  let heavyOut = 0;
  // While output flows, REQUESTS_OUT requests stay out, so a batch is made while the one before
  // travels; an empty answer (nothing came for a while) leaves one.
  let wanted = 1;
  const askLight = () => {
    const ipc = window.__TARNWICK_IPC__;
    if (lightOut || !busy || (ipc && typeof ipc.takesLight === "function" && !ipc.takesLight())) return;
    lightOut = true;
    ask(true).then((batch) => {
      lightOut = false;
      if (!page.defaultView) return;
      handOver(batch);
      askLight();
    }, () => {});
  };
  const askMore = () => {
    while (!busy && heavyOut < wanted) askHeavy();
  };
  // A page still working through earlier output answers a delivery with a promise: no further
  // request goes out until it settles, so the shell holds the output and its sessions stop reading.
  const handOver = (batch) => {
    const result = hand(batch);
    if (busy || !result || typeof result.then !== "function") return;
    busy = result;
    const settled = () => {
      busy = null;
      if (page.defaultView) askMore();
    };
    result.then(settled, settled);
    askLight();
  };
  const askHeavy = () => {
    heavyOut += 1;
    ask(false).then((batch) => {
      heavyOut -= 1;
      // A page that was replaced (a reload) has no window any more, yet its requests can still be
      // answered: asking again would take turns with the new page's requests for ever, each
      // request answering the other's, so this page asks no more.
      if (!page.defaultView) return;
      wanted = batch === "[]" ? 1 : REQUESTS_OUT;
      // Ask for more before handing this batch over, so the shell prepares it meanwhile.
      askMore();
      handOver(batch);
    }, () => {});
  };
  askHeavy();
})();)JS";

struct HandlerData {
  WebKitWebView* view;
  Deliverer* deliverer;
  CallHandler handler;
};

commands::Responder responder_for(std::shared_ptr<Reply> reply) {
  return [reply](bool ok, core::Json value) {
    std::string text = core::reply_text(ok, std::move(value));
    ui_post([reply, text = std::move(text)] { reply->answer(text); });
  };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply,
                    gpointer data) {
  auto* self = static_cast<HandlerData*>(data);
  auto reply = std::make_shared<Reply>(message_reply, jsc_value_get_context(value));
  auto respond = responder_for(reply);

  const char* uri = webkit_web_view_get_uri(self->view);
  if (!uri || !is_app_uri(uri)) {
    respond(false, core::Json("Calls are only accepted from the app's own pages"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    respond(false, core::Json("The bridge message must be JSON text"));
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);

  core::Json message;
  try {
    message = core::parse_json(text);
  } catch (const std::exception&) {
    respond(false, core::Json("The bridge message is not valid JSON"));
    return TRUE;
  }
  if (!message.is_object() || !message.contains("cmd") || !message.at("cmd").is_string()) {
    respond(false, core::Json("The bridge message has no command name"));
    return TRUE;
  }
  std::string cmd = message.at("cmd").get<std::string>();
  if (cmd == kNextBatch) {
    // How many answers the page has received; without a count, every answer so far.
    std::optional<std::uint64_t> received;
    bool light = false;
    if (auto args = message.find("args"); args != message.end() && args->is_object()) {
      if (auto count = args->find("received"); count != args->end() && count->is_number_unsigned())
        received = count->get<std::uint64_t>();
      if (auto kind = args->find("light"); kind != args->end() && kind->is_boolean()) light = kind->get<bool>();
    }
    self->deliverer->next_requested(std::move(reply), received, light);
    return TRUE;
  }
  core::Json args = core::Json::object();
  if (auto it = message.find("args"); it != message.end() && !it->is_null()) args = std::move(*it);
  try {
    bytes_from_wire(args);
  } catch (const core::Error& e) {
    respond(false, core::Json(e.what()));
    return TRUE;
  }
  self->handler(std::move(cmd), std::move(args), std::move(respond));
  return TRUE;
}

}  // namespace

Reply::Reply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

Reply::~Reply() {
  auto* reply = reply_;
  auto* context = context_;
  auto release = [reply, context] {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  if (on_ui_thread())
    release();
  else
    ui_post(release);
}

void Reply::answer(const std::string& text) {
  JSCValue* value = jsc_value_new_string(context_, text.c_str());
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
}

void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view, Deliverer& deliverer,
                    CallHandler handler) {
  auto* data = new HandlerData{view, &deliverer, std::move(handler)};  // lives as long as the process
  std::string signal = std::string("script-message-with-reply-received::") + kMessageHandlerName;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(&on_message), data);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandlerName, nullptr);
  std::string source(kDeliveryScript);
  const std::string_view slot = "@REQUESTS_OUT@";
  source.replace(source.find(slot), slot.size(), std::to_string(kRequestsOut));
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// A request for the next batch is answered empty after this long without output. WebKit lets go
// of the script context a page message arrived in once no message has come for ten seconds, and a
// reply holds that context: a request left waiting through an idle spell kept the old script
// engine alive beside the new one WebKit made for the next message, and releasing it then
// crashed the app. Asking again every few seconds keeps one context in use for good.
constexpr guint kIdleAnswerMs = 4000;

Deliverer::~Deliverer() { stop_idle_timer(); }

void Deliverer::next_requested(std::shared_ptr<Reply> reply, std::optional<std::uint64_t> received, bool light) {
  // What the page has received is done with.
  while (!answered_.empty() && (!received || acknowledged_ < *received)) {
    if (answered_.front()) outbox_->finish_batch(*answered_.front());
    answered_.pop_front();
    ++acknowledged_;
  }
  // More requests of a kind waiting than the page keeps out (a page script asking on its own):
  // the oldest of that kind is answered empty. The page keeps at most one light request out.
  const std::size_t limit = light ? 1 : kRequestsOut;
  std::size_t same = 0, oldest = waiting_.size();
  for (std::size_t i = waiting_.size(); i-- > 0;)
    if (waiting_[i].light == light) {
      ++same;
      oldest = i;
    }
  if (same >= limit) answer(oldest, "[]", std::nullopt);
  waiting_.push_back({std::move(reply), light});
  drain();
  if (!waiting_.empty() && idle_timer_ == 0) idle_timer_ = g_timeout_add(kIdleAnswerMs, &Deliverer::on_idle_timer, this);
}

void Deliverer::drain() {
  // Requests are answered as batches of their kind are ready, not necessarily in the order asked;
  // the page counts answers as they come, which is the order they are given here.
  bool heavy_done = false, light_done = false;
  for (std::size_t i = 0; i < waiting_.size();) {
    const bool light = waiting_[i].light;
    if (light ? light_done : heavy_done) {
      ++i;
      continue;
    }
    auto batch = outbox_->take_batch(light);
    if (!batch) {
      (light ? light_done : heavy_done) = true;
      ++i;
      continue;
    }
    std::string text = std::move(batch->text);
    answer(i, text, std::move(batch));
    outbox_->recycle(std::move(text));  // the accounting stays until the page acknowledges it
  }
}

void Deliverer::reset() {
  for (auto& answer : answered_)
    if (answer) outbox_->finish_batch(*answer);
  answered_.clear();
  acknowledged_ = 0;
  waiting_.clear();
  stop_idle_timer();
}

void Deliverer::answer(std::size_t index, const std::string& text, std::optional<Outbox::Batch> batch) {
  auto reply = std::move(waiting_[index].reply);
  waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(index));
  reply->answer(text);
  if (batch && delivered_) delivered_(text.size());
  answered_.push_back(std::move(batch));
  if (waiting_.empty()) stop_idle_timer();
}

void Deliverer::stop_idle_timer() {
  if (idle_timer_ != 0) g_source_remove(idle_timer_);
  idle_timer_ = 0;
}

gboolean Deliverer::on_idle_timer(gpointer data) {
  auto* self = static_cast<Deliverer*>(data);
  // One answer is enough: the request that follows it is the message that keeps WebKit's context
  // in use. The other waiting request is answered at the next tick, the timer goes on meanwhile.
  const guint running = self->idle_timer_;
  self->idle_timer_ = 0;  // so that answering does not remove the source that runs now
  if (!self->waiting_.empty()) self->answer_oldest("[]", std::nullopt);
  if (self->waiting_.empty()) return G_SOURCE_REMOVE;
  self->idle_timer_ = running;
  return G_SOURCE_CONTINUE;
}

}  // namespace webview
