#pragma once

#include "mailmessage.h"

#include <QByteArray>

namespace qor {

/// Turns raw message bytes into a MailMessage tree with GMime; the only code of the reader
/// that sees GMime types (they stay in mimetreebuilder.cpp).
class MimeTreeBuilder
{
public:
    /// Deepest nesting the reader structures; deeper containers stay leaves.
    static constexpr int maxDepth = 1024;

    /// Parses raw leniently into a tree whose root lies depth levels below the outermost
    /// message. Never fails: what cannot be structured stays content.
    static MailMessage build(const QByteArray &raw, int depth = 0);

private:
    class Walk; // the GMime side, defined in the .cpp
};

} // namespace qor
