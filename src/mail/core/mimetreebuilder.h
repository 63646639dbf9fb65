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
    /// Most enclosed messages re-parsed from content (message/partial, encoded message/rfc822,
    /// delivery reports) that nest one inside the other; a deeper one stays a leaf.
    static constexpr int maxReparseDepth = 32;
    /// Most parses of a message spent closing header blocks of parts that end without a blank
    /// line (each parse closes all it finds, but a block inside one shows only once that one
    /// is closed); blocks left over stay as GMime reads them.
    static constexpr int maxHeaderRepairRounds = 8;

    /// Parses raw leniently into a tree that shares raw's bytes. Never fails: what cannot be
    /// structured stays content.
    static MailMessage build(const QByteArray &raw);

private:
    // The tree is built in place, MailMessage nodes written directly (this class is their
    // friend); GMime's types stay in mimetreebuilder.cpp, with the reader of one parse.
    class GMimeTreeReader;
    static MailMessage textLeaf(QByteArray source, int begin, int end);
    static MailMessage parseRange(QByteArray source, int begin, int end, int depth,
                                  int &repairRounds);
    static void reparseEnclosed(MailMessage &root, int rootDepth, int &repairRounds);
    static void finishLeaves(MailMessage &root);
};

} // namespace qor
