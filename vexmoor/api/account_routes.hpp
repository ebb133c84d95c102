// The account routes: who is signed in and the terms consent, the profile
// (wallet, ledger, recent chats and actions, the cloud's state), wiping the
// local account, the release check, the credit shop (wallet, ledger,
// catalogue, checkout, payment verification) and the return address of a
// payment made inside the board window.
//
// All but `/pay/return` belong on the guarded router. Billing answers are
// passed through unchanged; the two billing failures become 402 and 503.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vexmoor/net/server.hpp"

namespace vexmoor {

class Runtime;

struct ConsentIn {
  bool accepted = true;
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(ConsentIn, (), (accepted))
VEXMOOR_CHECK_REQUIRED_FIELDS(ConsentIn);

struct CheckoutIn {
  std::string sku;
  std::optional<std::string> success_url;
  std::optional<std::string> cancel_url;
  static constexpr std::array<std::string_view, 1> required_fields{"sku"};
};
BOOST_DESCRIBE_STRUCT(CheckoutIn, (), (sku, success_url, cancel_url))
VEXMOOR_CHECK_REQUIRED_FIELDS(CheckoutIn);

struct VerifyIn {
  std::string sku;
  std::string token;
  static constexpr std::array<std::string_view, 2> required_fields{"sku", "token"};
};
BOOST_DESCRIBE_STRUCT(VerifyIn, (), (sku, token))
VEXMOOR_CHECK_REQUIRED_FIELDS(VerifyIn);

inline constexpr std::size_t SKU_MAX = 128;
inline constexpr std::size_t PAY_TOKEN_MAX = 512;
inline constexpr std::size_t PAY_VALUE_MAX = 128;
inline constexpr std::int64_t LEDGER_LIMIT = 40;
inline constexpr int PROFILE_ACTIONS_MAX = 20;

inline constexpr std::string_view CONSENT_REQUIRED = "Consent is required to use the board.";
inline constexpr std::string_view SKU_AND_TOKEN_REQUIRED = "sku and token required";
inline constexpr std::string_view ACCOUNT_WIPED_TEXT =
    "Local data on {this_computer} was wiped. The billing wallet remains until support refunds.";
// ACCOUNT_WIPED_TEXT in this platform's words.
const std::string& account_wiped();
inline constexpr std::string_view INVALID_ORIGIN = "invalid origin";
inline constexpr std::string_view CHECKOUT_ADDRESS_REFUSED =
    "The payment service gave an address that is not a secure (https) page, so the board did not "
    "open it.";

// A payment value of the return address: trimmed, 1 to 128 of the ASCII
// letters, digits, "-" and "_"; otherwise HttpError 400 "invalid <field>".
std::string _pay_token(std::string_view value, std::string_view field);

// The board origin of a request from its Host header ("http://localhost:53122"),
// none unless the host is one of the board's own loopback names with an
// optional port.
std::optional<std::string> board_origin(std::string_view host);

// The board's own origin for a request: its Host's loopback name with the
// port the request came in on (none when the Host names another port).
std::optional<std::string> own_origin(std::string_view host, unsigned short port);

// True when `url` lies on exactly `origin` (it ends there or goes on with a
// path, query or fragment) and holds no blank or control character.
bool on_origin(std::string_view url, std::string_view origin);

// True for an address the page may open for a payment: https with a host,
// or http on a loopback name (a stand-in payment page in tests).
bool payment_address(std::string_view url);

// 32 random hexadecimal characters.
std::string new_idempotency_key();

// Guarded routes: /api/me, /api/consent, /api/account, /api/profile, the
// billing routes and /api/release.
void register_account_routes(server::Router& router, std::function<Runtime&()> runtime);
// Open route: POST /pay/return.
void register_payment_return(server::Router& live);

}  // namespace vexmoor
