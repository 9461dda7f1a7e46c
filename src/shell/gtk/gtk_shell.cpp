#include "shell/gtk/gtk_shell.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "platform/file_manager.h"
#include "shell/gtk/tray.h"
#include "util/quoted.h"

namespace zorvat::shell {
namespace {

constexpr const char* scheme = "zorvat";
constexpr const char* pages_base = "zorvat://localhost/";
constexpr const char* message_handler = "zorvat";

// The page's way to the host. Injected before the page's own scripts; user scripts are not subject
// to the page's security policy.
constexpr const char* global_api_script = R"JS((function () {
  'use strict';
  const handler = window.webkit.messageHandlers.zorvat;
  function invoke(command, args) {
    try {
      return handler.postMessage({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(error);
    }
  }
  Object.defineProperty(window, '__ZORVAT__', {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }) }),
  });
})();
)JS";

// The page side of one command call: the message, its arguments and the promise's reply.
class ScriptReply final : public Invocation::Backend {
public:
  ScriptReply(JSCValue* message, JSCValue* args, WebKitScriptMessageReply* reply)
      : message_(JSC_VALUE(g_object_ref(message))), args_(args), reply_(webkit_script_message_reply_ref(reply)) {}
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;
  ~ScriptReply() override {
    webkit_script_message_reply_unref(reply_);
    if (args_ != nullptr) {
      g_object_unref(args_);
    }
    g_object_unref(message_);
  }

  bool read_string_arg(std::string_view name, const std::function<void(std::string_view)>& use) override {
    if (args_ == nullptr || !jsc_value_is_object(args_)) {
      return false;
    }
    JSCValue* value = jsc_value_object_get_property(args_, std::string(name).c_str());
    const bool is_string = jsc_value_is_string(value);
    if (is_string) {
      // Taken as bytes, so a NUL inside the text is kept; the copy is ours to wipe.
      gsize size = 0;
      auto* text = static_cast<char*>(g_bytes_unref_to_data(jsc_value_to_string_as_bytes(value), &size));
      use(std::string_view(text, size));
      OPENSSL_cleanse(text, size);
      g_free(text);
    }
    g_object_unref(value);
    return is_string;
  }

  void resolve() override {
    JSCValue* nothing = jsc_value_new_undefined(jsc_value_get_context(message_));
    webkit_script_message_reply_return_value(reply_, nothing);
    g_object_unref(nothing);
  }

  void reject(std::string_view message) override {
    webkit_script_message_reply_return_error_message(reply_, std::string(message).c_str());
  }

private:
  JSCValue* message_;
  JSCValue* args_;
  WebKitScriptMessageReply* reply_;
};

std::string string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text;
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  g_object_unref(value);
  return text;
}

}  // namespace

struct GtkShell::Window {
  GtkShell* shell;
  std::string label;
  GtkWidget* widget;
  WebKitWebView* view;
};

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* window = static_cast<GtkShell::Window*>(data);
  std::string command;
  JSCValue* args = nullptr;
  if (jsc_value_is_object(message)) {
    command = string_property(message, "command");
    args = jsc_value_object_get_property(message, "args");
  }
  window->shell->dispatch(
      Invocation(*window->shell, std::move(command), std::make_unique<ScriptReply>(message, args, reply)));
  return TRUE;
}

// The close button asks the page first, so that its unload handling runs; the page then closes.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  webkit_web_view_try_close(static_cast<GtkShell::Window*>(data)->view);
  return TRUE;
}

void on_page_closed(WebKitWebView*, gpointer data) {
  auto* window = static_cast<GtkShell::Window*>(data);
  window->shell->destroy_window(window->label);
}

// The page offers no context menu: nothing to reload, inspect or navigate.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

void run_posted(gpointer work) { (*static_cast<std::move_only_function<void()>*>(work))(); }

gboolean run_posted_once(gpointer work) {
  run_posted(work);
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer work) { delete static_cast<std::move_only_function<void()>*>(work); }

}  // namespace

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display"));
  }
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(context)));
}

GtkShell::GtkShell(AppContext context)
    : context_(std::move(context)),
      web_context_(webkit_web_context_new_ephemeral()),
      loop_(g_main_loop_new(nullptr, FALSE)) {
  webkit_web_context_register_uri_scheme(web_context_, scheme, &GtkShell::serve, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context_), scheme);
}

GtkShell::~GtkShell() {
  while (!windows_.empty()) {
    remove_window(windows_.begin()->first);
  }
  trays_.clear();
  g_object_unref(web_context_);
  g_main_loop_unref(loop_);
}

void GtkShell::serve(WebKitURISchemeRequest* request, gpointer self) {
  const auto& context = static_cast<GtkShell*>(self)->context_;
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(context, path != nullptr ? path : "");
  if (!served) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded asset %s", path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* body = g_bytes_new(served->body.data(), served->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(served->mime_type).c_str());
  if (served->content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void GtkShell::post_to_main(std::move_only_function<void()> work) {
  // An idle source always runs from the loop; g_main_context_invoke would run the work on the
  // calling thread whenever the loop is not running at that moment.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_once, new std::move_only_function<void()>(std::move(work)),
                  delete_posted);
}

std::expected<void, std::string> GtkShell::create_window(const WindowSettings& settings) {
  if (windows_.contains(settings.label)) {
    return std::unexpected(fmt::format("a window with the label {} already exists", quoted(settings.label)));
  }
  auto window = std::make_unique<Window>(Window{this, settings.label, nullptr, nullptr});

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::zorvat", G_CALLBACK(on_script_message), window.get());
  WebKitUserScript* api = webkit_user_script_new(global_api_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, api);
  webkit_user_script_unref(api);

  window->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* web_settings = webkit_web_view_get_settings(window->view);
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  g_signal_connect(window->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(window->view, "close", G_CALLBACK(on_page_closed), window.get());

  window->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window->widget);
  gtk_window_set_title(gtk_window, settings.title.c_str());
  if (settings.resizable) {
    gtk_window_set_default_size(gtk_window, settings.width, settings.height);
  } else {
    // A window that cannot be resized takes the size its content asks for.
    gtk_widget_set_size_request(GTK_WIDGET(window->view), settings.width, settings.height);
  }
  gtk_window_set_resizable(gtk_window, settings.resizable);
  gtk_window_set_keep_above(gtk_window, settings.always_on_top);
  gtk_window_set_focus_on_map(gtk_window, settings.focused);
  const auto& icon = context_.default_window_icon;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                               icon.width * 4, nullptr, nullptr);
  gtk_window_set_icon(gtk_window, pixbuf);
  g_object_unref(pixbuf);
  gtk_container_add(GTK_CONTAINER(window->widget), GTK_WIDGET(window->view));
  g_signal_connect(window->widget, "delete-event", G_CALLBACK(on_delete), window.get());

  gtk_widget_realize(window->widget);
  int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
  functions |= settings.resizable ? GDK_FUNC_RESIZE : 0;
  functions |= settings.minimizable ? GDK_FUNC_MINIMIZE : 0;
  functions |= settings.maximizable ? GDK_FUNC_MAXIMIZE : 0;
  gdk_window_set_functions(gtk_widget_get_window(window->widget), static_cast<GdkWMFunction>(functions));

  webkit_web_view_load_uri(window->view, (pages_base + settings.url).c_str());
  gtk_widget_show_all(window->widget);
  if (settings.focused) {
    gtk_window_present(gtk_window);
    gtk_widget_grab_focus(GTK_WIDGET(window->view));
  }
  windows_.emplace(settings.label, std::move(window));
  return {};
}

void GtkShell::destroy_window(std::string_view label) {
  if (!windows_.contains(label)) {
    return;
  }
  remove_window(label);
  if (windows_.empty()) {
    last_window_closed();
  }
}

void GtkShell::remove_window(std::string_view label) {
  const auto found = windows_.find(label);
  if (found == windows_.end()) {
    return;
  }
  const auto window = std::move(found->second);
  windows_.erase(found);
  g_signal_handlers_disconnect_by_data(window->view, window.get());
  g_signal_handlers_disconnect_by_data(window->widget, window.get());
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(window->view), window.get());
  gtk_widget_destroy(window->widget);
}

bool GtkShell::has_window(std::string_view label) const { return windows_.contains(label); }

WebKitWebView* GtkShell::web_view(std::string_view label) const {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second->view;
}

void GtkShell::run_loop() {
  g_main_loop_run(loop_);
  // The loop stops only for the application's end: its tray items leave the panel now.
  trays_.clear();
}

void GtkShell::reveal_file(const std::filesystem::path& file) { platform::show_in_file_manager(file); }

void GtkShell::stop_loop() { g_main_loop_quit(loop_); }

}  // namespace zorvat::shell
