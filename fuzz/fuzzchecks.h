#pragma once

#include "memorychannel.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

/// What the protocol targets check on every run, beyond the sanitizers' own findings.
namespace fuzzchecks {

/// Prints what broke, then traps, so that libFuzzer keeps the input.
[[noreturn]] void fail(const char *what, const QByteArray &detail = QByteArray());

/// The connection of a run: a MemoryChannel serving the reads that traps when the client
/// keeps reading from it once the peer has closed it (a hang on a socket).
std::unique_ptr<MemoryChannel> channel(QList<QByteArray> reads, Transcript &transcript);

/// Traps unless the write is whole lines: it ends with CR LF, and holds no NUL and no CR or
/// LF but in those pairs (RFC 5321 §2.3.8, RFC 3501 §2.2).
void checkLines(const QByteArray &write);

/// Watches the heap while it lives: traps at the allocation that brings what is in use
/// beyond what it was at the start to more than Slack + Factor times the server bytes
/// delivered so far. Memory follows what has arrived, never what was announced.
class HeapWatch
{
public:
    static constexpr qint64 Slack = 512 * 1024;
    static constexpr qint64 Factor = 16;

    explicit HeapWatch(const Transcript &transcript);
    ~HeapWatch();
    HeapWatch(const HeapWatch &) = delete;
    HeapWatch &operator=(const HeapWatch &) = delete;
};

/// The forms in which a client sent the password, and the check of every description it
/// gives once it has them. The server may quote any text it likes, so a 6-character piece
/// of a form is only allowed where the server sent that piece itself outside a whole form.
/// Case does not count, as for the clients' redaction.
class SecretCheck
{
public:
    /// The forms, and the server's reads of the run.
    SecretCheck(const QList<QByteArray> &forms, const QList<QByteArray> &serverReads);

    /// Traps when the text shows a form, or a piece that the server did not send apart from
    /// a whole form.
    void check(const QString &text);

private:
    static constexpr int PieceLength = 6;
    QList<QString> piecesFoundIn(const QString &folded) const;

    QList<QString> m_forms; // case-folded, longest first
    QList<QString> m_pieces; // every piece of every form, case-folded
    QList<QByteArray> m_serverReads;
    QList<QString> m_serverPieces; // the pieces the server sent outside whole forms
    bool m_serverPiecesFound = false;
};

} // namespace fuzzchecks
