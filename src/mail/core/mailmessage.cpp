#include "mailmessage.h"

#include "mimecodecs.h"

namespace qor {

namespace {

bool isDeliveryStatus(const QByteArray &type)
{
    // RFC 3464 §2 and its UTF-8 form of RFC 6533 §6.
    return type == "message/delivery-status" || type == "message/global-delivery-status";
}

} // namespace

MailMessage::MailMessage() = default;

MailMessage::MailMessage(const MailMessage &) = default;
MailMessage::MailMessage(MailMessage &&) noexcept = default;
MailMessage &MailMessage::operator=(const MailMessage &) = default;
MailMessage &MailMessage::operator=(MailMessage &&) noexcept = default;
MailMessage::~MailMessage() = default;

bool MailMessage::hasField(const QByteArray &name) const
{
    for (const Field &f : m_fields) {
        if (f.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray MailMessage::rawField(const QByteArray &name) const
{
    for (const Field &f : m_fields) {
        if (f.first.compare(name, Qt::CaseInsensitive) == 0)
            return f.second;
    }
    return {};
}

QString MailMessage::field(const QByteArray &name) const
{
    return mime::decodeHeaderText(rawField(name));
}

QByteArray MailMessage::contentType() const
{
    return m_contentType.isEmpty() ? QByteArrayLiteral("text/plain") : m_contentType;
}

bool MailMessage::isContainer() const
{
    return m_container;
}

QByteArray MailMessage::contentView() const
{
    return QByteArray::fromRawData(m_source.constData() + m_contentBegin, m_contentSize);
}

QByteArray MailMessage::content() const
{
    return QByteArray(m_source.constData() + m_contentBegin, m_contentSize);
}

QByteArray MailMessage::decodedContent() const
{
    const auto encoding = mime::transferEncoding(rawField("Content-Transfer-Encoding"));
    if (encoding == mime::TransferEncoding::Identity)
        return content();
    return mime::decodeTransfer(contentView(), encoding);
}

QString MailMessage::decodedText() const
{
    const auto encoding = mime::transferEncoding(rawField("Content-Transfer-Encoding"));
    // The view never outlives this call: both decodings copy what they read.
    const QByteArray view = contentView();
    if (encoding == mime::TransferEncoding::Identity)
        return mime::decodeCharset(view, m_charset);
    return mime::decodeCharset(mime::decodeTransfer(view, encoding), m_charset);
}

QString MailMessage::plainText() const
{
    QString text;
    if (!m_container) {
        text = decodedText();
    } else {
        // Depth first, each node before its children, children in order.
        std::vector<const MailMessage *> stack{this};
        while (!stack.empty()) {
            const MailMessage *node = stack.back();
            stack.pop_back();
            if (!node->m_container && node->contentType() == "text/plain") {
                text = node->decodedText();
                break;
            }
            // A delivery-status body is a list of status blocks, not text to show.
            if (isDeliveryStatus(node->contentType()))
                continue;
            for (auto it = node->m_children.rbegin(); it != node->m_children.rend(); ++it)
                stack.push_back(&*it);
        }
    }
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return text;
}

QString MailMessage::summary() const
{
    const QString from = hasField("From") ? field("From") : QStringLiteral("(Unknown)");
    const QString subject = hasField("Subject") ? field("Subject") : QStringLiteral("(No Subject)");
    return from + QStringLiteral(" | ") + subject;
}

} // namespace qor
