/*
 * Routes GLib's structured log records into the helper's log. The installed writer maps GLib's
 * level flags to a log level and drops records below the fixed ceiling. It then picks out the
 * domain and message fields and writes the record when the log's filter admits that domain.
 */
#include "shell/gtk/log_bridge.h"

#include <glib.h>

#include <string_view>

namespace zorvat::shell {
namespace {

// The bridge's own ceiling, fixed when it is installed; written once before GLib can call the writer.
std::optional<log::Level> ceiling;

// Error and critical become Error, warning becomes Warn, and message and info become Info; debug
// and any other flag fall to Debug.
log::Level level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
    return log::Level::Error;
  }
  if ((flags & G_LOG_LEVEL_WARNING) != 0) {
    return log::Level::Warn;
  }
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) {
    return log::Level::Info;
  }
  return log::Level::Debug;
}

std::string_view field_text(const GLogField& field) {
  const auto* text = static_cast<const char*>(field.value);
  // A negative length marks a nul-terminated value; otherwise the length bounds the text.
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  const log::Level level = level_of(flags);
  if (!ceiling || level < *ceiling) {
    return G_LOG_WRITER_HANDLED;
  }
  // Records without a domain field are filed under this target, and a record without a message
  // field is written with empty text.
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN" && fields[i].value != nullptr) {
      domain = field_text(fields[i]);
    } else if (key == "MESSAGE" && fields[i].value != nullptr) {
      message = field_text(fields[i]);
    }
  }
  if (log::enabled(level, domain)) {
    log::write(level, domain, message);
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_log_bridge(std::optional<log::Level> most_verbose) {
  ceiling = most_verbose;
  g_log_set_writer_func(write_record, nullptr, nullptr);
}

}  // namespace zorvat::shell
