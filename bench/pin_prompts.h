#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "load_client.h"

namespace zorvat::bench {

// PIN prompts of the running helper answered in its real window on the benchmark's desktop, the way
// a person answers them: a page asks for a signature, the PIN window shows, and once its PIN field
// has the focus the person types the token's PIN and Return, or presses Escape. Signatures and
// cancels take turns, a signature first.
class PinPrompts {
public:
  // `page` is open to the helper, which lists the token's certificates; `pin` is the token's PIN.
  PinPrompts(Client& client, WsClient& page, std::string pin);

  // The first certificate of the helper's listing, the one every prompt signs with; why not.
  [[nodiscard]] std::expected<void, std::string> choose_certificate();

  // Answers `count` prompts one after the other, each only once the window of the one before has
  // gone. Why a prompt went otherwise.
  [[nodiscard]] std::expected<void, std::string> answer(std::size_t count);

private:
  [[nodiscard]] std::expected<void, std::string> answer_one(bool sign);

  Client& client_;
  WsClient& page_;
  std::string pin_;
  std::string sign_request_;
};

}  // namespace zorvat::bench
