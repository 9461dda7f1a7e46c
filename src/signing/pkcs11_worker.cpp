#include "signing/pkcs11_worker.h"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include "log/log.h"
#include "util/fatal.h"
#include "util/overloaded.h"

namespace zorvat {
namespace {

constexpr auto target = log::pkcs11_worker_target;

Pkcs11Error no_token() { return {Pkcs11Error::NoToken{}}; }
Pkcs11Error worker_unavailable() { return {Pkcs11Error::WorkerUnavailable{}}; }

// A reply whose asker is gone comes back from the send and is released here, silently.
template <typename T>
void answer(OneshotSender<WorkerResult<T>>&& reply, WorkerResult<T> result) {
  (void)std::move(reply).send(std::move(result));
}

// Sends the request that `make` builds around a new reply channel and waits for the answer with
// no time limit. A request that cannot be sent is released here, its PIN wiped with it.
template <typename T, typename Make>
boost::asio::awaitable<WorkerResult<T>> ask(const ChannelSender<WorkerRequest>& sender, Make make) {
  auto [reply, answer] = make_oneshot<WorkerResult<T>>();
  if (!sender.send(make(std::move(reply)))) {
    co_return std::unexpected(worker_unavailable());
  }
  auto result = co_await answer.receive(std::chrono::steady_clock::time_point::max());
  if (!result) {
    co_return std::unexpected(worker_unavailable());
  }
  co_return std::move(*result);
}

// The signer runs without a module held by the worker; the path of the one it would hold is what
// the signer loads. The reply goes out before the reload, so only the next request waits for it.
void serve_sign(WorkerRequest::Sign& request, std::optional<LoadedModule>& module, const WorkerConfig& config) {
  std::optional<LoadedModule> held = std::exchange(module, std::nullopt);
  std::optional<std::string> path;
  if (held) {
    path = held->path;
  } else if (const auto found = load_first_module(config.candidates)) {
    path = found->path;
  }
  answer(std::move(request.reply), path ? run_signer(*path, request.digest, request.pin, config.signer_time_limit)
                                        : WorkerResult<Bytes>(std::unexpected(no_token())));
  module = load_first_module(config.candidates);
}

}  // namespace

WorkerHandle WorkerHandle::spawn(WorkerConfig config) {
  auto [sender, receiver] = make_channel<WorkerRequest>();
  try {
    std::thread(worker_loop, std::move(receiver), config).detach();
  } catch (const std::system_error& error) {
    fatal(std::string("spawn pkcs11-worker thread: ") + error.code().message());
  }
  return WorkerHandle(std::move(sender));
}

boost::asio::awaitable<WorkerResult<std::vector<CertRecord>>> WorkerHandle::list_certs() const {
  return ask<std::vector<CertRecord>>(sender_, [](auto reply) { return WorkerRequest{WorkerRequest::ListCerts{std::move(reply)}}; });
}

boost::asio::awaitable<WorkerResult<TokenVendor>> WorkerHandle::token_vendor() const {
  return ask<TokenVendor>(sender_, [](auto reply) { return WorkerRequest{WorkerRequest::QueryVendor{std::move(reply)}}; });
}

boost::asio::awaitable<WorkerResult<Bytes>> WorkerHandle::sign(CertRecord cert, PinText pin, Digest digest) const {
  return ask<Bytes>(sender_, [cert = std::move(cert), pin = std::move(pin), digest](auto reply) mutable {
    return WorkerRequest{WorkerRequest::Sign{std::move(cert), std::move(pin), digest, std::move(reply)}};
  });
}

void worker_loop(ChannelReceiver<WorkerRequest> receiver, WorkerConfig config) {
  pthread_setname_np(pthread_self(), "pkcs11-worker");
  log::info(target, "pkcs11-worker thread started");
  std::optional<LoadedModule> module;
  while (auto request = receiver.receive()) {
    if (!module) {
      module = load_first_module(config.candidates);
    }
    std::visit(Overloaded{
                   [&](WorkerRequest::ListCerts& list) {
                     answer(std::move(list.reply), module ? list_certificates(module->context)
                                                          : WorkerResult<std::vector<CertRecord>>(
                                                                std::unexpected(no_token())));
                   },
                   [&](WorkerRequest::QueryVendor& query) {
                     answer(std::move(query.reply),
                            module ? WorkerResult<TokenVendor>(module->vendor) : std::unexpected(no_token()));
                   },
                   [&](WorkerRequest::Sign& sign) { serve_sign(sign, module, config); },
               },
               request->value);
  }
  log::info(target, "pkcs11-worker thread shutting down (channel closed)");
}

}  // namespace zorvat
