#include "mailmessage.h"

// Skeleton: the reader is being built.
namespace qor {
MailMessage::MailMessage() = default;
MailMessage::MailMessage(const MailMessage &) = default;
MailMessage::MailMessage(MailMessage &&) noexcept = default;
MailMessage &MailMessage::operator=(const MailMessage &) = default;
MailMessage &MailMessage::operator=(MailMessage &&) noexcept = default;
MailMessage::~MailMessage() = default;
} // namespace qor
