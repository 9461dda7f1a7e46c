/*
 * Performs the helper's start-up. It creates the helper folder, opens the audit log and records
 * the start, and loads the TLS identity. It then wires the request handler into a WebSocket server
 * that runs detached on the shared thread pool, and finally adds the tray item. Each step turns
 * its failure into a SetupError variant, and to_string renders that variant for reporting.
 */
#include "app/setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/runtime.h"
#include "app/tray_menu.h"
#include "log/log.h"
#include "platform/config_dir.h"
#include "server/ws_server.h"
#include "signing/handler_impl.h"
#include "signing/pin_dialog.h"
#include "signing/pkcs11_worker.h"
#include "signing/rfc3339.h"
#include "util/overloaded.h"
#include "util/quoted.h"

namespace zorvat {
namespace {

// The server task: it ends only when the server cannot listen, and the helper goes on without it.
boost::asio::awaitable<void> serve(WsServer server) {
  // run takes the server by value and completes only with the error that stopped it. The coroutine
  // then logs that error and ends, and the rest of the helper keeps running.
  const ServerError stopped = co_await WsServer::run(std::move(server));
  log::error(log::helper_target, "WebSocket server stopped: {}", to_string(stopped));
}

}  // namespace

std::string to_string(const SetupError& error) {
  return std::visit(
      Overloaded{
          [](const SetupError::NoConfigDir&) { return std::string("could not resolve user config directory"); },
          [](const SetupError::CreateConfigDir& e) { return "create config dir: " + e.error.message(); },
          [](const SetupError::AuditOpen& e) { return "audit log open: " + to_string(e.error); },
          [](const SetupError::AuditWrite& e) { return "audit log write: " + to_string(e.error); },
          [](const SetupError::TlsCert& e) { return "TLS cert: " + to_string(e.error); },
          [](const SetupError::WsServerInit& e) { return "WS server init: " + to_string(e.error); },
          [](const SetupError::Framework& e) { return e.text; },
      },
      error.variant);
}

std::expected<std::filesystem::path, SetupError> ensure_helper_dir() {
  const auto config = platform::user_config_dir();
  if (!config) {
    return std::unexpected(SetupError{SetupError::NoConfigDir{}});
  }
  auto dir = *config / HELPER_DIR_NAME;
  std::error_code error;
  // The error_code overload reports failure instead of throwing. A folder that already exists is
  // not an error, so repeated starts succeed.
  std::filesystem::create_directories(dir, error);
  if (error) {
    return std::unexpected(SetupError{SetupError::CreateConfigDir{error}});
  }
  return dir;
}

std::expected<void, SetupError> setup(shell::Shell& app) {
  // Nothing to do for the activation policy: a GTK application has no dock icon to hide.
  const auto dir = ensure_helper_dir();
  if (!dir) {
    return std::unexpected(dir.error());
  }

  auto audit = AuditLog::open(*dir, AUDIT_MAX_BYTES, AUDIT_MAX_AGE_DAYS, AUDIT_MAX_FILES);
  if (!audit) {
    return std::unexpected(SetupError{SetupError::AuditOpen{std::move(audit.error())}});
  }
  // The helper_started record must be written before anything else starts; a write error aborts
  // start-up.
  const auto started = (*audit)->write({.ts = now_rfc3339(), .action = AuditAction::HelperStarted, .success = true});
  if (!started) {
    return std::unexpected(SetupError{SetupError::AuditWrite{started.error()}});
  }

  const auto material = load_or_create_cert(*dir);
  if (!material) {
    return std::unexpected(SetupError{SetupError::TlsCert{material.error()}});
  }
  log::info(log::helper_target, "TLS cert ready at {}", quoted((*dir / "cert.pem").native()));

  app.manage(std::make_shared<PinDialogState>());
  // The handler receives a copy of the audit log's shared pointer, so it must be made before
  // build_tray below takes the original by move.
  auto handler = std::make_shared<HandlerImpl>(WorkerHandle::spawn(), app, *audit);
  auto server = WsServer::create(*material, std::move(handler));
  if (!server) {
    return std::unexpected(SetupError{SetupError::WsServerInit{std::move(server.error())}});
  }
  // detached discards the task's completion. From here the server runs on its own, and a later
  // tray failure does not stop it.
  boost::asio::co_spawn(shared_runtime(), serve(std::move(*server)), boost::asio::detached);

  auto tray = build_tray(app, std::move(*audit));
  if (!tray) {
    return std::unexpected(SetupError{SetupError::Framework{std::move(tray.error())}});
  }
  return {};
}

}  // namespace zorvat
