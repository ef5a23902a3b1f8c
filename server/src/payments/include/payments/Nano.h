#pragma once
// Nano (XNO) payments: addresses, the price in raw, the payment link, a
// node's JSON-RPC and the decision which orders a node's blocks have paid.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "payments/HttpTimeouts.h"
#include "payments/Money.h"
#include "payments/Outcome.h"

namespace zelvo::payments {

// 1 XNO = 10^30 raw; the total supply (1.33e38 raw) fits 128 bits.
__extension__ using NanoRaw = unsigned __int128;

using NanoPublicKey = std::array<std::uint8_t, 32>;

std::string nanoRawToString(NanoRaw raw);
std::optional<NanoRaw> parseNanoRaw(std::string_view decimal);

// "nano_" + 52 characters of key + 8 characters of Blake2b-40 checksum.
std::string nanoAddressFromPublicKey(const NanoPublicKey& key);
Outcome<NanoPublicKey> nanoPublicKeyFromAddress(std::string_view address);

// The rate as configured: euros per 1 XNO as a decimal text ("0.85").
struct NanoRate {
    NanoRaw mantissa = 0; // rate = mantissa / 10^decimals
    unsigned decimals = 0;
};
Outcome<NanoRate> parseNanoRate(std::string_view eurPerNano);

// The price in raw, rounded up to whole micro-XNO (10^24 raw) so that the
// visitor never pays less than the price and the display is exact.
Outcome<NanoRaw> nanoRawForCents(Cents price, const NanoRate& rate);

// "0.123456 XNO": six decimals, truncated (raw below 10^24 is not shown).
std::string nanoAmountDisplay(NanoRaw raw);

struct NanoPaymentRequest {
    NanoRaw amountRaw = 0;
    std::string address;       // the stand's account
    std::string uri;           // "nano:" + address + "?amount=" + raw
    std::string amountDisplay; // for "Betrag: …"
};

// The order's amount is the rounded price plus (orderId mod 1000) micro-XNO:
// worth a thousandth of a cent at most, different for every order that can
// be open at the same time (which is what lets a block's amount name its
// order), and inside the six decimals shown, so a visitor who types the
// amount shown pays exactly what the QR code asks for.
Outcome<NanoPaymentRequest> nanoPaymentRequest(std::string_view address, Cents price, const NanoRate& rate,
                                               std::int64_t orderId);

inline constexpr unsigned kNanoOrderSlots = 1000;

// What a block is worth in cents at `rate`, rounded down (0 when it does
// not fit): for the operator's record of money no order claims.
Cents nanoRawToCents(NanoRaw raw, const NanoRate& rate);

struct NanoBlock {
    // The payment's identity: the send block's hash. A receivable block is
    // the send itself; a receive in the history names it in its "link"
    // (raw mode), so the same money has the same id in both views.
    std::string hash;
    NanoRaw amountRaw = 0;
    std::string sourceAccount;
    std::optional<std::int64_t> timestampSec; // the node's local time; not given for receivable blocks
    std::string ownHash;                      // the history entry's own hash (the receive block), for paging
    bool isReceive = true;                    // history: false for the account's own sends
};

// A Nano node's RPC, as far as payments need it.
class NanoNode {
public:
    virtual ~NanoNode() = default;
    // Sent to the account but not yet received ("receivable", older nodes
    // "pending"), of at least `threshold` raw, largest first ("sorting"): a
    // flood of small sends neither fills the page nor pushes a payment off it.
    virtual Outcome<std::vector<NanoBlock>> receivable(const std::string& account, unsigned count,
                                                       NanoRaw threshold) = 0;
    // One page of "account_history", newest first, from `head` (empty: the
    // account's newest block); `previous` is where the next older page
    // starts, empty at the account's first block.
    struct HistoryPage {
        std::vector<NanoBlock> entries;
        std::string previous;
    };
    virtual Outcome<HistoryPage> history(const std::string& account, unsigned count, const std::string& head) = 0;
};

// JSON-RPC over HTTP POST with libcurl. `legacyPending` sends "pending"
// instead of "receivable" for nodes older than V23.
std::unique_ptr<NanoNode> makeCurlNanoNode(std::string rpcUrl, HttpTimeouts timeouts = {}, bool legacyPending = false);

struct NanoOpenOrder {
    std::int64_t id = 0;
    NanoRaw amountRaw = 0; // NanoPaymentRequest::amountRaw
    std::int64_t validFromSec = 0;
    std::int64_t validUntilSec = 0;
};

struct NanoPaidOrder {
    std::int64_t orderId = 0;
    std::string blockHash;
};

// An order is paid by a block of exactly its amount that no earlier payment
// used (`usedBlockHashes`, stored by the caller) and that arrived while the
// order was valid: by the block's timestamp when it has one, otherwise by
// `nowSec` (a receivable block is seen while it is new). Should two orders
// valid at that moment share the amount, the block pays neither.
std::vector<NanoPaidOrder> matchNanoPayments(std::span<const NanoBlock> blocks, std::span<const NanoOpenOrder> orders,
                                             const std::set<std::string>& usedBlockHashes, std::int64_t nowSec);

} // namespace zelvo::payments
