#pragma once
// The page's end of the bridge in the webview, all of it through the script message handler
// "tarnwick" (registered with reply):
//
// Calls: window.webkit.messageHandlers.tarnwick.postMessage(JSON.stringify({cmd, args})) resolves
//   with JSON text {"ok": value} or {"err": value}; the reply always goes back on the GTK thread.
// Deliveries: a small script the shell injects into every page keeps a request for the next
//   batch ({"cmd": kNextBatch}) waiting in the shell. The shell answers it with the next batch
//   (JSON text) when there is one; the script asks for a further batch, saying how many answers
//   it has received (the shell is done with those), and hands this one to
//   window.__TARNWICK_IPC__.deliver. While output flows the script keeps kRequestsOut requests
//   out, so the shell makes the next batch while the one before travels and the page works
//   through the one before that; once an answer comes empty it keeps one. So data travels as a
//   reply value, never as script text. When deliver returns a promise (the page is behind), the
//   following request waits until it settles; answers to requests already out are still handed
//   over as they come.
// Byte payloads travel in the wire form {"__bytes": "<base64>"} both ways; a call's arguments are
// turned back into binary values (bytes_from_wire) before its handler sees them.
//
// (WebKit's call-a-function-with-arguments API keeps every argument it converted alive in the UI
// process, about as much memory as the data sent; a terminal streaming output through it grows
// without bound. The reply path frees what it sends.)
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "commands/dispatcher.h"
#include "core/json.h"
#include "webview/outbox.h"

namespace webview {

inline constexpr const char* kMessageHandlerName = "tarnwick";
inline constexpr std::string_view kNextBatch = "__bridge_next";
// Requests for the next batch the page keeps out at once (OutboxLimits::batches_in_flight matches).
inline constexpr std::size_t kRequestsOut = 2;

// One message's reply; released on the GTK thread whichever thread drops it last.
class Reply {
 public:
  Reply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // GTK thread. Resolves the page's promise with this text.
  void answer(const std::string& text);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Handles one call from the page; `respond` may be called from any thread, exactly once.
using CallHandler = std::function<void(std::string cmd, core::Json args, commands::Responder respond)>;

// Hands the outbox's batches to the page of one webview. GTK thread only.
class Deliverer {
 public:
  // `delivered` hears the size of each batch handed to the page.
  explicit Deliverer(std::shared_ptr<Outbox> outbox, std::function<void(std::size_t)> delivered = {})
      : outbox_(std::move(outbox)), delivered_(std::move(delivered)) {}
  ~Deliverer();
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;
  // The page asks for a further batch, and tells how many answers it has received since it
  // loaded (none: all of them); those are done with. A light request (the page is behind with a
  // flood) is answered with a light batch only (Outbox::take_batch).
  void next_requested(std::shared_ptr<Reply> reply, std::optional<std::uint64_t> received, bool light = false);
  // Answers a waiting request if a batch is ready.
  void drain();
  // The page is gone: what it had in hand is done with, and its request is void.
  void reset();

 private:
  struct Waiting {
    std::shared_ptr<Reply> reply;
    bool light = false;
  };
  // Answers a waiting request with `text`; `batch` is what it carried, if anything.
  void answer(std::size_t index, const std::string& text, std::optional<Outbox::Batch> batch);
  void answer_oldest(const std::string& text, std::optional<Outbox::Batch> batch) { answer(0, text, std::move(batch)); }
  void stop_idle_timer();
  static gboolean on_idle_timer(gpointer self);

  std::shared_ptr<Outbox> outbox_;
  std::function<void(std::size_t)> delivered_;
  std::deque<Waiting> waiting_;  // oldest first
  // Answers the page has and has not acknowledged, oldest first; none for an empty answer.
  std::deque<std::optional<Outbox::Batch>> answered_;
  std::uint64_t acknowledged_ = 0;  // answers the page has said it received, since it loaded
  guint idle_timer_ = 0;
};

// Registers the message handler and the delivery script on the content manager. Calls are
// accepted only while `view` shows a page of the app's own origin.
void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view, Deliverer& deliverer,
                    CallHandler handler);

}  // namespace webview
