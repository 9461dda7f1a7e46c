#include "shell/gtk/gtk_shell.h"

#include <fmt/format.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <stdlib.h>

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "shell/gtk/gobject_ptr.h"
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
  ScriptReply(JSCValue* message, GObjectPtr<JSCValue> args, WebKitScriptMessageReply* reply)
      : message_(JSC_VALUE(g_object_ref(message))),
        args_(std::move(args)),
        reply_(webkit_script_message_reply_ref(reply)) {}

  bool read_string_arg(std::string_view name, const std::function<void(std::string_view)>& use) override {
    if (!args_ || !jsc_value_is_object(args_.get())) {
      return false;
    }
    const GObjectPtr<JSCValue> value(jsc_value_object_get_property(args_.get(), std::string(name).c_str()));
    if (!jsc_value_is_string(value.get())) {
      return false;
    }
    // Taken as bytes, so a NUL inside the text is kept; the copy is ours to wipe.
    gsize size = 0;
    const GTextPtr text(static_cast<char*>(g_bytes_unref_to_data(jsc_value_to_string_as_bytes(value.get()), &size)));
    use(std::string_view(text.get(), size));
    OPENSSL_cleanse(text.get(), size);
    return true;
  }

  void resolve() override {
    const GObjectPtr<JSCValue> nothing(jsc_value_new_undefined(jsc_value_get_context(message_.get())));
    webkit_script_message_reply_return_value(reply_.get(), nothing.get());
  }

  void reject(std::string_view message) override {
    webkit_script_message_reply_return_error_message(reply_.get(), std::string(message).c_str());
  }

private:
  GObjectPtr<JSCValue> message_;
  GObjectPtr<JSCValue> args_;  // empty when the message is no object
  ScriptReplyPtr reply_;
};

std::string string_property(JSCValue* object, const char* name) {
  const GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!jsc_value_is_string(value.get())) {
    return {};
  }
  const GTextPtr chars(jsc_value_to_string(value.get()));
  return chars.get();
}

}  // namespace

struct GtkShell::Window {
  GtkShell* shell;
  std::string label;
  std::function<void()> on_user_close;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
};

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* window = static_cast<GtkShell::Window*>(data);
  std::string command;
  GObjectPtr<JSCValue> args;
  if (jsc_value_is_object(message)) {
    command = string_property(message, "command");
    args.reset(jsc_value_object_get_property(message, "args"));
  }
  window->shell->dispatch(
      Invocation(*window->shell, std::move(command), std::make_unique<ScriptReply>(message, std::move(args), reply)));
  return TRUE;
}

// The user closes the window. The host hears of it first: the page's own answer may never come,
// since WebKit closes a page that takes more than 50 ms to answer the close request and its
// messages are dropped with it. The page is then asked, so that its unload handling runs, and
// closes.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<GtkShell::Window*>(data);
  if (auto on_user_close = std::exchange(window->on_user_close, nullptr)) {
    on_user_close();
  }
  webkit_web_view_try_close(window->view);
  return TRUE;
}

void on_page_closed(WebKitWebView*, gpointer data) {
  auto* window = static_cast<GtkShell::Window*>(data);
  window->shell->destroy_window(window->label);
}

// The page offers no context menu: nothing to reload, inspect or navigate.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

// Takes every child out of the web view, its internal ones included. WebKitGTK (2.50) never lets go
// of the internal text view that translates key bindings when the view is destroyed: a text view,
// its buffer and styles, some 20 KiB, stayed behind with every window. Taken out first, it goes.
void remove_children(GtkContainer* view) {
  std::vector<GtkWidget*> children;
  gtk_container_forall(
      view, [](GtkWidget* child, gpointer list) { static_cast<std::vector<GtkWidget*>*>(list)->push_back(child); },
      &children);
  for (GtkWidget* child : children) {
    gtk_container_remove(view, child);
  }
}

}  // namespace

// Work queued for the main thread, with the idle source that runs it.
struct GtkShell::Posted {
  GtkShell* shell;
  guint source = 0;
  std::move_only_function<void()> work;
};

gboolean GtkShell::run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  {
    std::lock_guard lock(posted->shell->posted_mutex_);
    posted->shell->posted_sources_.erase(posted->source);
  }
  posted->work();
  return G_SOURCE_REMOVE;
}

void GtkShell::delete_posted(gpointer data) { delete static_cast<Posted*>(data); }

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(Content content) {
  // From its first web view on, WebKitGTK runs a thread that watches the system's memory for the
  // rest of the process: it wakes every one to five seconds and reads /proc/meminfo a byte at a
  // time, so a helper waiting in the tray after a prompt would never be idle again. The short-lived
  // PIN page has no use for memory pressure handling. A value set by the user stays.
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display"));
  }
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(content)));
}

GtkShell::GtkShell(Content content) : content_(std::move(content)), loop_(g_main_loop_new(nullptr, FALSE)) {}

WebKitWebContext* GtkShell::web_context() {
  if (!web_context_) {
    web_context_.reset(webkit_web_context_new_ephemeral());
    webkit_web_context_register_uri_scheme(web_context_.get(), scheme, &GtkShell::serve, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context_.get()),
                                                          scheme);
  }
  return web_context_.get();
}

GtkShell::~GtkShell() {
  // Work still queued names this shell: it goes unrun with it.
  std::set<guint> sources;
  {
    std::lock_guard lock(posted_mutex_);
    sources = std::move(posted_sources_);
  }
  for (const guint source : sources) {
    g_source_remove(source);
  }
  while (!windows_.empty()) {
    remove_window(windows_.begin()->first);
  }
  trays_.clear();
}

void GtkShell::serve(WebKitURISchemeRequest* request, gpointer self) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = static_cast<GtkShell*>(self)->content_.serve(path != nullptr ? path : "");
  if (!served) {
    const GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded asset %s", path));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const GBytesPtr body(g_bytes_new(served->body.data(), served->body.size()));
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
  const GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(served->body.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(served->mime_type).c_str());
  if (served->content_security_policy) {
    // The response takes the headers over.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkShell::post_to_main(std::move_only_function<void()> work) {
  // An idle source always runs from the loop; g_main_context_invoke would run the work on the
  // calling thread whenever the loop is not running at that moment. The lock keeps the source from
  // running before its number is recorded.
  auto* posted = new Posted{this, 0, std::move(work)};
  std::lock_guard lock(posted_mutex_);
  posted->source = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::run_posted, posted, &GtkShell::delete_posted);
  posted_sources_.insert(posted->source);
}

std::expected<void, std::string> GtkShell::create_window(const WindowSettings& settings) {
  if (windows_.contains(settings.label)) {
    return std::unexpected(fmt::format("a window with the label {} already exists", quoted(settings.label)));
  }
  auto window = std::make_unique<Window>(Window{.shell = this, .label = settings.label, .on_user_close = settings.on_user_close});

  const GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), message_handler, nullptr);
  g_signal_connect(content.get(), "script-message-with-reply-received::zorvat", G_CALLBACK(on_script_message),
                   window.get());
  const UserScriptPtr api(webkit_user_script_new(global_api_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), api.get());

  window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                              "user-content-manager", content.get(), nullptr));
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
  const auto& icon = content_.window_icon;
  const GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                             icon.height, icon.width * 4, nullptr, nullptr));
  gtk_window_set_icon(gtk_window, pixbuf.get());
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
    // A window's build and teardown pass megabytes through the C library's heaps, which keep the
    // pages they freed. A helper that now waits in the tray, perhaps for days, gives them back.
    ::malloc_trim(0);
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
  remove_children(GTK_CONTAINER(window->view));
  gtk_widget_destroy(window->widget);
}

bool GtkShell::has_window(std::string_view label) const { return windows_.contains(label); }

WebKitWebView* GtkShell::web_view(std::string_view label) const {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second->view;
}

void GtkShell::run_loop() {
  g_main_loop_run(loop_.get());
  // The loop stops only for the application's end: its tray items leave the panel now.
  trays_.clear();
}

void GtkShell::reveal_file(const std::filesystem::path& file) { platform::show_in_file_manager(file); }

void GtkShell::stop_loop() { g_main_loop_quit(loop_.get()); }

}  // namespace zorvat::shell
