// Arbitrary bytes as a fetched message: everything the inbox does with one must hold up.
#include "mail/core/mailmessage.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray raw(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const qor::MailMessage message = qor::MailMessage::parse(raw);
    // The row and the view, as load_inbox and read_mail ask for them.
    (void)message.summary();
    (void)message.plainText();
    // Every node, as the walk and the look-ups see it.
    std::vector<const qor::MailMessage *> stack{&message};
    while (!stack.empty()) {
        const qor::MailMessage *node = stack.back();
        stack.pop_back();
        (void)node->contentType();
        (void)node->field("From");
        (void)node->rawField("Content-Transfer-Encoding");
        if (!node->isContainer()) {
            (void)node->decodedText();
        } else if (!node->content().isEmpty()) {
            __builtin_trap(); // a container holds children, never content of its own
        }
        for (const qor::MailMessage &child : node->children())
            stack.push_back(&child);
    }
    return 0;
}
