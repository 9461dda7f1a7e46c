/*
 * Answers the helper's PIN prompts on the benchmark desktop as a person would. choose_certificate
 * must run first: it lists the helper's certificates over the page and builds the sign request
 * from the first thumbprint and the base64 of the document's SHA-256 digest. answer then runs
 * answer_one for each prompt. Each answer_one sends that request on the client's threads, keys the
 * PIN window and checks the reply.
 */
#include "pin_prompts.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <chrono>
#include <future>
#include <optional>
#include <string_view>
#include <utility>

#include "support/x_window.h"
#include "util/base64.h"
#include "util/bytes.h"
#include "util/openssl.h"

namespace zorvat::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view pin_window_title = "^PIN Gerekli$";
// The PIN field's focus ring, rgba(27, 132, 255, 0.15) over the white page. It is painted only once
// the page has loaded and put the focus into the field, so keys typed after it land there.
constexpr testing::Rgb focus_ring{221, 237, 255};
constexpr int focus_ring_pixels = 200;
constexpr auto step_limit = 60s;
constexpr std::string_view document = "Zorvat benchmark: the document a page asks to sign.\n";
constexpr std::string_view signed_reply_start = R"({"id":"1","ok":true,"signature":")";
constexpr std::string_view cancelled_reply = R"({"id":"1","ok":false,"error":"USER_CANCELLED"})";

// The thumbprint of the first certificate of a list-certs reply; none for any other reply.
std::optional<std::string> first_thumbprint(const std::string& reply) {
  boost::system::error_code error;
  const auto parsed = boost::json::parse(reply, error);
  const auto* object = parsed.if_object();
  const auto* certs = object != nullptr ? object->if_contains("certs") : nullptr;
  // error is tested together with the shape checks, so a reply that does not parse, lacks a certs
  // array or has an empty one gives no value.
  if (error || certs == nullptr || !certs->is_array() || certs->as_array().empty()) {
    return std::nullopt;
  }
  const auto* first = certs->as_array().front().if_object();
  const auto* thumbprint = first != nullptr ? first->if_contains("thumbprint") : nullptr;
  if (thumbprint == nullptr || !thumbprint->is_string()) {
    return std::nullopt;
  }
  return std::string(thumbprint->as_string());
}

}  // namespace

PinPrompts::PinPrompts(Client& client, WsClient& page, std::string pin)
    : client_(client), page_(page), pin_(std::move(pin)) {}

std::expected<void, std::string> PinPrompts::choose_certificate() {
  const auto reply = client_.start(exchange(page_, std::string(list_certs_request))).get();
  // A failed exchange and a reply with no certificate both end here; the message carries the
  // reply, or "no reply" when there was none.
  const auto thumbprint = reply ? first_thumbprint(*reply) : std::nullopt;
  if (!thumbprint) {
    return std::unexpected("the helper listed no certificate: " + reply.value_or("no reply"));
  }
  // Doubled braces are literal ones in fmt.
  sign_request_ = fmt::format(R"({{"action":"sign","id":"1","data":"{}","cert_thumbprint":"{}"}})",
                              base64_encode(sha256(as_bytes(document))), *thumbprint);
  return {};
}

std::expected<void, std::string> PinPrompts::answer(std::size_t count) {
  for (std::size_t prompt = 0; prompt < count; ++prompt) {
    // Even prompts sign and odd ones cancel, so 3 prompts go sign, cancel, sign.
    if (auto done = answer_one(prompt % 2 == 0); !done) {
      return std::unexpected(fmt::format("PIN prompt {} of {}: {}", prompt + 1, count, done.error()));
    }
  }
  return {};
}

std::expected<void, std::string> PinPrompts::answer_one(bool sign) {
  // The request is started on the client's threads and not waited for here, so this thread is free
  // to find and answer the window while the request is pending.
  auto reply = client_.start(exchange(page_, sign_request_));
  const std::string window = testing::wait_for_window(pin_window_title, Clock::now() + step_limit);
  if (window.empty()) {
    return std::unexpected("no PIN window showed");
  }
  testing::activate_window(window);
  if (!testing::wait_for_colour(window, focus_ring, focus_ring_pixels, Clock::now() + step_limit)) {
    return std::unexpected("the PIN field never showed the focus");
  }
  if (sign) {
    testing::type_text(pin_);
    testing::press_keys({"Return"});
  } else {
    testing::press_keys({"Escape"});
  }
  // The future is ready once exchange ends, holding the reply or none when the connection failed.
  if (reply.wait_for(step_limit) != std::future_status::ready) {
    return std::unexpected("the sign request got no reply");
  }
  const auto text = reply.get();
  if (!text) {
    return std::unexpected("the page lost its connection");
  }
  // A signing reply is matched only up to the start of its signature; a cancel must equal the
  // expected reply exactly.
  if (sign ? !text->starts_with(signed_reply_start) : *text != cancelled_reply) {
    return std::unexpected(fmt::format("the {} was answered {}", sign ? "typed PIN" : "cancel", *text));
  }
  // Waiting for the window to go keeps the next prompt from finding this one's window.
  if (!testing::wait_for_no_window(pin_window_title, Clock::now() + step_limit)) {
    return std::unexpected("the PIN window stayed");
  }
  return {};
}

}  // namespace zorvat::bench
