#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace qor {

/// An RFC 5322 address list (§3.4) as typed in a From or To field: display names, quoted
/// strings, comments, angle brackets and groups. Commas and, leniently, semicolons and blanks
/// between bare addresses separate the entries. Reading never fails; envelope() judges.
class AddressList
{
public:
    /// A stretch of the typed value: where it is and what it says once unquoted.
    struct Span
    {
        int start = 0;
        int length = 0;
        QString text;
    };
    /// One address found in the value, with the display name in front of it, if any.
    struct Mailbox
    {
        QString displayName;
        QString address;
    };

    /// Reads the value; an entry that holds no address is kept for envelope() to refuse.
    static AddressList parse(const QString &value);

    const QList<Mailbox> &mailboxes() const { return m_mailboxes; }
    /// Every display name and group name (RFC 5322 "phrase"), in order.
    const QList<Span> &phrases() const { return m_phrases; }
    /// The inside of every top-level comment outside the phrases, in order.
    const QList<Span> &comments() const { return m_comments; }

    /// The addresses for the SMTP envelope, in order. Throws MailError naming the field when
    /// an entry holds no address or when there is no address at all.
    QStringList envelope(const QString &fieldName) const;

private:
    class Reader;

    QList<Mailbox> m_mailboxes;
    QList<Span> m_phrases;
    QList<Span> m_comments;
    QStringList m_invalid; // the typed text of each entry that holds no address
};

} // namespace qor
