#pragma once

// The postcard tables, one migration step of their own (see Database.cpp).
// An order's address and text are personal data: they live only in
// card_orders, and retention deletes the row. Payments stay as the money's
// record; they hold no personal data.

namespace zelvo::cards {

inline constexpr const char* kCardSchema = R"sql(
    CREATE TABLE card_orders (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        photo_id INTEGER NOT NULL,
        visitor_hash BLOB NOT NULL,
        state TEXT NOT NULL CHECK (state IN ('open', 'ordered', 'paid', 'sent')),
        created_ms INTEGER NOT NULL,
        ordered_ms INTEGER,
        paid_ms INTEGER,
        sent_ms INTEGER,
        content TEXT,
        font_family TEXT,
        font_size INTEGER,
        name TEXT,
        street TEXT,
        zip TEXT,
        city TEXT,
        price_cents INTEGER,
        creditor_reference TEXT UNIQUE,
        paid_method TEXT,
        print_error TEXT,
        prints INTEGER NOT NULL DEFAULT 0
    );
    CREATE INDEX card_orders_by_photo ON card_orders(photo_id);
    CREATE INDEX card_orders_by_state ON card_orders(state);
    CREATE TABLE card_payments (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        order_id INTEGER,
        method TEXT NOT NULL,
        amount_cents INTEGER NOT NULL,
        reference TEXT NOT NULL DEFAULT '',
        provider_id TEXT NOT NULL DEFAULT '',
        outcome TEXT NOT NULL,
        created_ms INTEGER NOT NULL
    );
    CREATE INDEX card_payments_by_order ON card_payments(order_id);
    CREATE UNIQUE INDEX card_payments_once ON card_payments(method, provider_id) WHERE provider_id <> '';
)sql";

} // namespace zelvo::cards
