#include "signing/pkcs11_worker.h"

namespace zorvat {

WorkerHandle WorkerHandle::spawn(WorkerConfig) {
  auto [sender, receiver] = make_channel<WorkerRequest>();
  return WorkerHandle(std::move(sender));
}

boost::asio::awaitable<WorkerResult<std::vector<CertRecord>>> WorkerHandle::list_certs() const {
  co_return std::unexpected(Pkcs11Error{Pkcs11Error::WorkerUnavailable{}});
}

boost::asio::awaitable<WorkerResult<TokenVendor>> WorkerHandle::token_vendor() const {
  co_return std::unexpected(Pkcs11Error{Pkcs11Error::WorkerUnavailable{}});
}

boost::asio::awaitable<WorkerResult<Bytes>> WorkerHandle::sign(CertRecord, PinText, Digest) const {
  co_return std::unexpected(Pkcs11Error{Pkcs11Error::WorkerUnavailable{}});
}

void worker_loop(ChannelReceiver<WorkerRequest>, WorkerConfig) {}

}  // namespace zorvat
