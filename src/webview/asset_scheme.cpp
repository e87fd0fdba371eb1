/*
 * Serves the embedded interface files to WebKit through a custom URI scheme. on_request checks
 * each request's host, method and path, decompresses the matching asset and answers with it. Every
 * response carries the content type, the content security policy from the AppContext and fixed
 * hardening and no-cache headers. register_asset_scheme passes that context to WebKit as the
 * handler's data and marks the scheme secure and CORS-enabled.
 */
#include "webview/asset_scheme.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <string>

#include "webview/assets.h"

namespace webview {

namespace {

// Every refusal in on_request ends the request here, so each request is finished exactly once,
// either with an error or with a response.
void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Only the exact asset host counts, with no explicit port and no user info; a URI that does not
// parse is foreign. For example, the asset host with ":8080" reports port 8080, not -1, and is
// refused.
bool is_app_host(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* host = g_uri_get_host(parsed);
  bool ok = host && std::string_view(host) == kAssetHost && g_uri_get_port(parsed) == -1 &&
            g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ok;
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const AppContext*>(data);
  if (!is_app_host(webkit_uri_scheme_request_get_uri(request)))
    return fail(request, G_IO_ERROR_NOT_FOUND, "Not found");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A request that reports no method at all is let through and treated like GET.
  if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD")
    return fail(request, G_IO_ERROR_NOT_SUPPORTED, "Method not allowed");
  const EmbeddedAsset* asset = find_asset(webkit_uri_scheme_request_get_path(request));
  if (!asset) return fail(request, G_IO_ERROR_NOT_FOUND, "Not found");

  // The string is on the heap so the GBytes below can own it; only the decompression failure path
  // deletes it directly.
  auto* body = new std::string();
  try {
    *body = decompress_asset(*asset);
  } catch (const std::exception& e) {
    delete body;
    return fail(request, G_IO_ERROR_FAILED, e.what());
  }
  const gsize size = body->size();
  // The bytes borrow the string's buffer without copying it, and the lambda deletes the string
  // when the last reference goes. The stream keeps its own reference, so the unref below leaves
  // the stream as the owner.
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // WebKit takes the bare MIME type here; the charset travels in the header.
  const std::string_view type = asset->content_type;
  // "text/html; charset=utf-8" becomes "text/html"; with no ';', find returns npos and substr
  // keeps the whole type.
  const std::string mime(type.substr(0, type.find(';')));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
  // Reads the context through the pointer given at registration, so the context must still exist
  // on every request.
  soup_message_headers_append(headers, "Content-Security-Policy", context->content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* web_context, const AppContext& context) {
  const std::string scheme(kAssetScheme);
  // The const_cast only satisfies GLib's untyped data pointer; on_request reads it as const. With
  // a null destroy notify, WebKit never frees the context.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &on_request, const_cast<AppContext*>(&context),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace webview
