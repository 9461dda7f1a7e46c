#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "util/release_with.h"

namespace zorvat::shell {

// One owner per GLib, GObject and WebKit handle.
template <typename T>
using GObjectPtr = std::unique_ptr<T, ReleaseWith<&g_object_unref>>;
using GBytesPtr = std::unique_ptr<GBytes, ReleaseWith<&g_bytes_unref>>;
using GErrorPtr = std::unique_ptr<GError, ReleaseWith<&g_error_free>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, ReleaseWith<&g_main_loop_unref>>;
using GTextPtr = std::unique_ptr<char, ReleaseWith<&g_free>>;
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReleaseWith<&webkit_script_message_reply_unref>>;
using UserScriptPtr = std::unique_ptr<WebKitUserScript, ReleaseWith<&webkit_user_script_unref>>;

// A widget that no window holds, such as a menu handed to a tray item: its owner holds a reference
// of its own. Releasing destroys the widget first, which disconnects its signal handlers and those
// of the widgets inside it, so that none runs on data released after it even while another holder
// keeps the widget; then the owner's reference goes.
struct DestroyWidget {
  void operator()(GtkWidget* widget) const {
    gtk_widget_destroy(widget);
    g_object_unref(widget);
  }
};
using WidgetPtr = std::unique_ptr<GtkWidget, DestroyWidget>;

// Takes a new widget, whose only reference is floating until a container sinks it, into an owner.
[[nodiscard]] inline WidgetPtr sink_widget(GtkWidget* widget) {
  return WidgetPtr(GTK_WIDGET(g_object_ref_sink(widget)));
}

}  // namespace zorvat::shell
