#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>
#include <vector>

namespace qor {

/// One node of a parsed MIME message: its header fields in order (raw values, encoded words
/// left as received) and either a content or, for a container, its child nodes.
/// Parsing never fails; what cannot be structured stays content. No GMime type leaks out.
/// A leaf's content is a range of the bytes it was parsed from, which all the nodes of a tree
/// (and its copies) share: a parsed message holds its bytes once and decodes on request.
class MailMessage
{
public:
    using Field = QPair<QByteArray, QByteArray>; // name, raw value

    MailMessage();
    MailMessage(const MailMessage &);
    MailMessage(MailMessage &&) noexcept;
    MailMessage &operator=(const MailMessage &);
    MailMessage &operator=(MailMessage &&) noexcept;
    ~MailMessage();

    /// Parses a whole message (or an entity) leniently into a tree; MimeTreeBuilder does it.
    static MailMessage parse(const QByteArray &raw);

    /// The header fields in the order they stand, raw values.
    const QList<Field> &fields() const { return m_fields; }
    /// True when a field of that name (any case) is present, even with an empty value.
    bool hasField(const QByteArray &name) const;
    /// The raw value of the first field of that name (any case); empty when absent.
    QByteArray rawField(const QByteArray &name) const;
    /// The value of the first field of that name for display: encoded words decoded, raw bytes
    /// read as UTF-8 with invalid sequences as U+FFFD.
    QString field(const QByteArray &name) const;

    /// Type and subtype, lower-cased, with the defaults applied.
    QByteArray contentType() const;
    /// multipart/* with its boundary present in the body, or message/*.
    bool isContainer() const;
    /// The child nodes of a container, in order; empty for a leaf.
    const std::vector<MailMessage> &children() const { return m_children; }
    /// The raw (still transfer-encoded) content of a leaf, copied out of the shared bytes.
    QByteArray content() const;
    /// The size of the raw content in bytes.
    int contentSize() const { return m_contentSize; }

    /// The content after transfer decoding.
    QByteArray decodedContent() const;
    /// The decoded content read in its declared charset (UTF-8 when none or unknown).
    QString decodedText() const;
    /// What the message view shows for this message: the first text/plain part of a container
    /// (passing over delivery-status bodies) or a leaf's own text; line breaks as "\n".
    QString plainText() const;
    /// The inbox row: From " | " Subject, with "(Unknown)" and "(No Subject)" for missing fields.
    QString summary() const;

private:
    // The reader builds the tree in place.
    friend class MimeTreeBuilder;

    // The content in place: valid for as long as this node lives, never handed out.
    QByteArray contentView() const;

    QList<Field> m_fields;
    QByteArray m_contentType;
    bool m_container = false;
    QByteArray m_source; // a leaf's bytes, shared with the tree; empty for containers
    int m_contentBegin = 0;
    int m_contentSize = 0;
    QByteArray m_charset; // the charset parameter of a leaf's Content-Type, as written
    std::vector<MailMessage> m_children;
};

} // namespace qor
