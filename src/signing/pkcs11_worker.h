#pragma once

// The one thread that loads the token middleware, talks PKCS#11 and runs the signer program, and
// the handle through which runtime tasks ask it for work.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "pkcs11/certs.h"
#include "pkcs11/error.h"
#include "pkcs11/loader.h"
#include "server/wire.h"
#include "signing/pin_dialog.h"
#include "signing/signer_client.h"
#include "util/bytes.h"
#include "util/channel.h"
#include "util/oneshot.h"

namespace zorvat {

template <typename T>
using WorkerResult = std::expected<T, Pkcs11Error>;

// One message to the worker thread; each carries the sending end of its one-shot reply.
struct WorkerRequest {
  struct ListCerts {
    OneshotSender<WorkerResult<std::vector<CertRecord>>> reply;
  };
  struct Sign {
    CertRecord cert;  // carried along, never read by the worker
    PinText pin;      // wiped when the request is released, served or not
    Digest digest;
    OneshotSender<WorkerResult<Bytes>> reply;
  };
  struct QueryVendor {
    OneshotSender<WorkerResult<TokenVendor>> reply;
  };

  std::variant<ListCerts, Sign, QueryVendor> value;
};

// What the thread works with: the middleware locations it tries and the bound of a signer run.
struct WorkerConfig {
  std::span<const ModuleCandidate> candidates = MODULE_CANDIDATES;
  std::chrono::steady_clock::duration signer_time_limit = SIGNER_TIME_LIMIT;
};

// The sending end of the worker's request channel; its release closes the channel and so ends the
// thread once the requests queued before are served. The operations may run concurrently from any
// number of tasks; each resumes on its own executor and gives WorkerUnavailable when the thread is
// gone or drops the request.
class WorkerHandle {
public:
  explicit WorkerHandle(ChannelSender<WorkerRequest> sender) : sender_(std::move(sender)) {}

  // Starts the detached thread "pkcs11-worker"; a thread that cannot start ends the program.
  [[nodiscard]] static WorkerHandle spawn(WorkerConfig config = {});

  [[nodiscard]] boost::asio::awaitable<WorkerResult<std::vector<CertRecord>>> list_certs() const;
  [[nodiscard]] boost::asio::awaitable<WorkerResult<TokenVendor>> token_vendor() const;
  [[nodiscard]] boost::asio::awaitable<WorkerResult<Bytes>> sign(CertRecord cert, PinText pin, Digest digest) const;

private:
  ChannelSender<WorkerRequest> sender_;
};

// The thread body: serves requests one at a time until the channel closes. Runs on the
// pkcs11-worker thread.
void worker_loop(ChannelReceiver<WorkerRequest> receiver, WorkerConfig config);

}  // namespace zorvat
