#pragma once

// The relays' Received fields and mail dates, for the header tokenizer (HeaderTokens.cpp).

#include "learning/HeaderTokens.h"

#include <QByteArrayView>

#include <optional>

namespace HeaderTokens {

// Adds the tokens of one Received field's value (unfolded) to tokens.
void ReceivedTokens(QByteArrayView value, TTokenList &tokens);

// Seconds since 1970 in UTC of a mail date ("Thu, 22 Aug 2002 18:26:25 +0700"), or nothing.
std::optional<qint64> UtcSeconds(QByteArrayView date);

} // namespace HeaderTokens
