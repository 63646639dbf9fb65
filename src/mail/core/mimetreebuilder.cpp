#include "mimetreebuilder.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace qor {

namespace {

void initGMime()
{
    static const bool ready = [] {
        g_mime_init();
        return true;
    }();
    Q_UNUSED(ready)
}

// RFC 2045 §5.1: a token is any US-ASCII character but space, controls and the separators.
bool isTokenChar(char c)
{
    static const QByteArray separators = QByteArrayLiteral("()<>@,;:\\\"/[]?=");
    return c > ' ' && c < 127 && !separators.contains(c);
}

// White space, line breaks and (nested) RFC 5322 comments.
int skipCfws(const QByteArray &v, int i)
{
    int depth = 0;
    while (i < v.size()) {
        const char c = v.at(i);
        if (depth > 0 && c == '\\') {
            i += 2;
            continue;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (depth == 0 && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            break;
        }
        ++i;
    }
    return i;
}

int scanToken(const QByteArray &v, int i)
{
    while (i < v.size() && isTokenChar(v.at(i)))
        ++i;
    return i;
}

// The "type/subtype" of a Content-Type value, lower-cased; empty when the value names none.
QByteArray parseMediaType(const QByteArray &value)
{
    int i = skipCfws(value, 0);
    const int typeEnd = scanToken(value, i);
    if (typeEnd == i)
        return {};
    const QByteArray type = value.mid(i, typeEnd - i);
    i = skipCfws(value, typeEnd);
    if (i >= value.size() || value.at(i) != '/')
        return {};
    i = skipCfws(value, i + 1);
    const int subEnd = scanToken(value, i);
    if (subEnd == i)
        return {};
    return (type + '/' + value.mid(i, subEnd - i)).toLower();
}

QByteArray charsetParameter(const QByteArray &contentTypeValue)
{
    if (contentTypeValue.isEmpty())
        return {};
    GMimeContentType *type = g_mime_content_type_parse(nullptr, contentTypeValue.constData());
    if (!type)
        return {};
    const QByteArray charset(g_mime_content_type_get_parameter(type, "charset"));
    g_object_unref(type);
    return charset;
}

// A header value as GMime keeps it raw: drop the white space at its start and its final line
// break; inner folding stays as received.
QByteArray cleanRawValue(const char *raw)
{
    QByteArray v(raw);
    int start = 0;
    while (start < v.size()
           && (v.at(start) == ' ' || v.at(start) == '\t' || v.at(start) == '\r'
               || v.at(start) == '\n'))
        ++start;
    int end = v.size();
    if (end > start && v.at(end - 1) == '\n')
        --end;
    if (end > start && v.at(end - 1) == '\r')
        --end;
    return v.mid(start, end - start);
}

QByteArray readStream(GMimeStream *stream)
{
    QByteArray out;
    if (!stream)
        return out;
    g_mime_stream_reset(stream);
    const gint64 length = g_mime_stream_length(stream);
    if (length > 0 && length < std::numeric_limits<int>::max())
        out.reserve(static_cast<int>(length));
    char buffer[65536];
    for (;;) {
        const auto n = g_mime_stream_read(stream, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<int>(n));
    }
    return out;
}

// The body of an object GMime structured in a way the reader does not keep (a kind it does not
// know, or a type that differs from the first Content-Type field).
QByteArray serializedContent(GMimeObject *object)
{
    GMimeStream *stream = g_mime_stream_mem_new();
    g_mime_object_write_content_to_stream(object, nullptr, stream);
    QByteArray out = readStream(stream);
    g_object_unref(stream);
    return out;
}

} // namespace

class MimeTreeBuilder::Walk
{
public:
    // The node of a whole message: the fields of its header block (GMime splits them between
    // the message and its top-level part) and the structure of that part.
    static MailMessage message(GMimeMessage *message, int depth)
    {
        MailMessage node;
        GMimeObject *part = g_mime_message_get_mime_part(message);
        node.m_fields = mergedFields(GMIME_OBJECT(message), part);
        fill(node, part, depth, false);
        return node;
    }

    // Fills in type and structure of node, whose fields are set, from GMime's object.
    static void fill(MailMessage &node, GMimeObject *object, int depth, bool inDigest)
    {
        if (node.hasField("Content-Type")) {
            const QByteArray value = node.rawField("Content-Type");
            node.m_contentType = parseMediaType(value);
            if (node.m_contentType.isEmpty())
                node.m_contentType = QByteArrayLiteral("text/plain");
        } else {
            // RFC 2046 §5.1.5: the parts of a digest default to message/rfc822.
            node.m_contentType = inDigest ? QByteArrayLiteral("message/rfc822")
                                          : QByteArrayLiteral("text/plain");
        }
        const bool multipartType = node.m_contentType.startsWith("multipart/");
        const bool messageType = node.m_contentType.startsWith("message/");

        if (!object) {
            // A message/* node without a usable object re-parses its empty content below.
            node.m_container = messageType && depth < maxDepth;
            return;
        }
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart *multipart = GMIME_MULTIPART(object);
            const int count = g_mime_multipart_get_count(multipart);
            const char *prologue = g_mime_multipart_get_prologue(multipart);
            // GMime reports a boundary that never occurs as no parts, the whole body as the
            // prologue and no epilogue.
            const bool boundaryMissing = count == 0 && prologue
                    && !g_mime_multipart_get_epilogue(multipart);
            if (multipartType && !boundaryMissing) {
                node.m_container = true;
                const bool digest = node.m_contentType == "multipart/digest";
                node.m_children.reserve(static_cast<size_t>(count));
                for (int i = 0; i < count; ++i) {
                    GMimeObject *child = g_mime_multipart_get_part(multipart, i);
                    MailMessage childNode;
                    childNode.m_fields = mergedFields(child, nullptr);
                    fill(childNode, child, depth + 1, digest);
                    node.m_children.push_back(std::move(childNode));
                }
            } else if (boundaryMissing) {
                node.m_content = QByteArray(prologue);
                setCharset(node);
            } else {
                node.m_content = serializedContent(object);
                setCharset(node);
            }
            return;
        }
        if (GMIME_IS_MESSAGE_PART(object) && messageType) {
            node.m_container = true;
            GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            node.m_children.push_back(inner ? message(inner, depth + 1) : emptyLeaf());
            return;
        }
        if (GMIME_IS_PART(object)) {
            GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(object));
            node.m_content = content ? readStream(g_mime_data_wrapper_get_stream(content))
                                     : QByteArray();
        } else {
            node.m_content = serializedContent(object);
        }
        // GMime keeps message/partial, delivery reports and encoded messages as parts; they
        // are containers all the same, re-parsed from their content once GMime is done.
        node.m_container = messageType && depth < maxDepth;
        if (!node.m_container)
            setCharset(node);
    }

    // After the GMime pass: a message/* container still without a child has its content
    // (transfer-decoded) parsed as a message of its own. Iterative, and each content is
    // released before the next one is parsed, so a deep chain costs no more memory than its
    // input. Each re-parse reads everything below it again, so only maxReparseDepth of them
    // nest; a deeper one stays a leaf.
    static void reparseEnclosed(MailMessage &root, int rootDepth)
    {
        struct Pending
        {
            MailMessage *node;
            int depth;
            int reparsed; // re-parsed messages enclosing node
        };
        std::vector<Pending> stack{{&root, rootDepth, 0}};
        while (!stack.empty()) {
            const Pending pending = stack.back();
            MailMessage *node = pending.node;
            stack.pop_back();
            if (node->m_container && node->m_children.empty()
                && node->m_contentType.startsWith("message/")) {
                if (pending.reparsed >= maxReparseDepth) {
                    node->m_container = false;
                    setCharset(*node);
                    continue;
                }
                MailMessage child;
                {
                    const QByteArray decoded = node->decodedContent();
                    node->m_content.clear();
                    child = parsePass(decoded, pending.depth + 1);
                }
                node->m_children.push_back(std::move(child));
                stack.push_back({&node->m_children.back(), pending.depth + 1,
                                 pending.reparsed + 1});
                continue;
            }
            for (auto &child : node->m_children)
                stack.push_back({&child, pending.depth + 1, pending.reparsed});
        }
    }

    // One GMime parse of raw into a tree; enclosed messages GMime kept as parts wait for
    // reparseEnclosed().
    static MailMessage parsePass(const QByteArray &raw, int depth)
    {
        initGMime();

        // The stream reads raw in place: the byte array only borrows its data and is released
        // without freeing it; nothing writes to the stream.
        GByteArray *borrowed = g_byte_array_new_take(
                const_cast<guint8 *>(reinterpret_cast<const guint8 *>(raw.constData())),
                static_cast<gsize>(raw.size()));
        GMimeStream *stream = g_mime_stream_mem_new();
        g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream), borrowed);
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
        GMimeParser *parser = g_mime_parser_new_with_stream(stream);
        // Contents stay windows on the stream instead of copies; each leaf is copied once.
        g_mime_parser_set_persist_stream(parser, TRUE);
        GMimeMessage *parsed = g_mime_parser_construct_message(parser, nullptr);

        MailMessage root;
        if (parsed) {
            root = message(parsed, depth);
            g_object_unref(parsed);
        } else {
            // Empty or headerless input: GMime gives no message; all of it is text.
            root = emptyLeaf();
            root.m_content = raw;
        }
        g_object_unref(parser);
        g_object_unref(stream);
        g_byte_array_free(borrowed, FALSE);
        return root;
    }

    static MailMessage emptyLeaf()
    {
        MailMessage node;
        node.m_contentType = QByteArrayLiteral("text/plain");
        return node;
    }

private:
    static void setCharset(MailMessage &node)
    {
        node.m_charset = charsetParameter(node.rawField("Content-Type"));
    }

    static void appendFields(QList<QPair<gint64, MailMessage::Field>> &out, GMimeObject *object)
    {
        if (!object)
            return;
        GMimeHeaderList *headers = g_mime_object_get_header_list(object);
        const int count = headers ? g_mime_header_list_get_count(headers) : 0;
        for (int i = 0; i < count; ++i) {
            GMimeHeader *header = g_mime_header_list_get_header_at(headers, i);
            const char *raw = g_mime_header_get_raw_value(header);
            out.append({g_mime_header_get_offset(header),
                        {QByteArray(g_mime_header_get_name(header)),
                         cleanRawValue(raw ? raw : "")}});
        }
    }

    // The fields of one header block in the order they stand in the input.
    static QList<MailMessage::Field> mergedFields(GMimeObject *first, GMimeObject *second)
    {
        QList<QPair<gint64, MailMessage::Field>> withOffsets;
        appendFields(withOffsets, first);
        const int firstCount = withOffsets.size();
        appendFields(withOffsets, second);
        if (second && firstCount > 0 && withOffsets.size() > firstCount) {
            std::stable_sort(withOffsets.begin(), withOffsets.end(),
                             [](const auto &a, const auto &b) { return a.first < b.first; });
        }
        QList<MailMessage::Field> fields;
        fields.reserve(withOffsets.size());
        gint64 previous = -1;
        for (const auto &entry : withOffsets) {
            if (entry.first >= 0 && entry.first == previous)
                continue; // a field GMime lists on both the message and its part
            previous = entry.first;
            fields.append(entry.second);
        }
        return fields;
    }
};

MailMessage MimeTreeBuilder::build(const QByteArray &raw, int depth)
{
    MailMessage root = Walk::parsePass(raw, depth);
    Walk::reparseEnclosed(root, depth);
    return root;
}

} // namespace qor
