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

}  // namespace zorvat::shell
