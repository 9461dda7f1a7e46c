#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <utility>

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

// One owner of a GLib number that names something to be released by a call of its own: a source
// on the main loop, a watch of a bus name.
template <auto Release>
class GLibId {
public:
  GLibId() = default;
  explicit GLibId(guint id) : id_(id) {}
  GLibId(GLibId&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  GLibId& operator=(GLibId&& other) noexcept {
    reset(std::exchange(other.id_, 0));
    return *this;
  }
  ~GLibId() { reset(); }

  void reset(guint id = 0) {
    if (id_ != 0) {
      Release(id_);
    }
    id_ = id;
  }
  // For a source whose callback ends it: GLib has released it already.
  void forget() { id_ = 0; }
  explicit operator bool() const { return id_ != 0; }

private:
  guint id_ = 0;
};
using SourceId = GLibId<&g_source_remove>;
using NameWatchId = GLibId<&g_bus_unwatch_name>;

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
