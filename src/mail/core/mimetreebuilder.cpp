#include "mimetreebuilder.h"

#include "mimecodecs.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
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
    // GMime reads the value as a C string; a NUL must not hide the parameters after it.
    QByteArray value = contentTypeValue;
    value.replace('\0', ' ');
    GMimeContentType *type = g_mime_content_type_parse(nullptr, value.constData());
    if (!type)
        return {};
    const QByteArray charset(g_mime_content_type_get_parameter(type, "charset"));
    g_object_unref(type);
    return charset;
}

// Header blocks are read from the bytes themselves: GMime hands values out as C strings, cut
// at the first NUL, and drops lines that are no field where a block ends without a blank line.

// A byte of a field name as GMime takes one: printable ASCII but the colon, or 8-bit.
bool isNameByte(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u > ' ' && u < 0x7f && c != ':') || u >= 0x80;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The index of the colon of a field line in [pos, lineEnd) and its name's length, or -1: a
// name (RFC 5322 §2.2), the blanks before the colon that §4.5 allows, then ":".
int fieldColon(const char *d, int pos, int lineEnd, int *nameLength)
{
    int i = pos;
    while (i < lineEnd && isNameByte(d[i]))
        ++i;
    if (i == pos)
        return -1;
    *nameLength = i - pos;
    while (i < lineEnd && isBlank(d[i]))
        ++i;
    return i < lineEnd && d[i] == ':' ? i : -1;
}

// The start of the line after the one at pos, or end.
int nextLine(const char *d, int pos, int end)
{
    const void *lf = std::memchr(d + pos, '\n', static_cast<size_t>(end - pos));
    return lf ? static_cast<int>(static_cast<const char *>(lf) - d) + 1 : end;
}

// A field's value in [begin, end) as GMime keeps it raw, without the white space at its start
// and its final line break; inner folding stays as received.
QByteArray rawValue(const char *d, int begin, int end)
{
    while (begin < end && (isBlank(d[begin]) || d[begin] == '\r' || d[begin] == '\n'))
        ++begin;
    if (end > begin && d[end - 1] == '\n')
        --end;
    if (end > begin && d[end - 1] == '\r')
        --end;
    return QByteArray(d + begin, end - begin);
}

struct HeaderBlock
{
    QList<MailMessage::Field> fields;
    int fieldsBegin = 0; // after the lines passed over at its start
    int bodyBegin = 0; // after the blank line, or at the line that ended the block
    int unclosedAt = -1; // that line, when neither a field nor a continuation ended the block
    bool startsFolded = false; // a whole message that starts with a continuation line
    std::vector<int> envelopeLines; // "From " lines among the fields, when passed over
};

// An mbox separator ("From " and the envelope sender) that forwarded list mail carries among
// its fields, as a misplaced envelope line: passed over like those before the first field.
bool isEnvelopeLine(const char *d, int pos, int lineEnd)
{
    return lineEnd - pos >= 5 && std::memcmp(d + pos, "From ", 5) == 0;
}

// A copy of [begin, end) of source without the lines that start at the positions (sorted).
QByteArray withoutLines(const QByteArray &source, int begin, int end, const std::vector<int> &at)
{
    QByteArray out;
    out.reserve(end - begin);
    int from = begin;
    for (const int p : at) {
        out.append(source.constData() + from, p - from);
        from = nextLine(source.constData(), p, end);
    }
    out.append(source.constData() + from, end - from);
    return out;
}

// Whose header block is read: a part's, a whole message's, or that of the fetched message
// itself (the outermost one).
enum class HeaderOf { Part, Message, FetchedMessage };
// What a part sits in, as far as its default content type depends on it (RFC 2046 §5.1.5).
enum class Parent { Other, Digest };

// The header block at begin (RFC 5322 §2.1, §2.2.3): fields with their continuation lines, up
// to a blank line. A line that is neither ends the block without one, read leniently: it and
// all after it are the body. GMime passes over "From " lines at the start of a whole message
// and continuation lines at the start of a part; so does this. In the fetched message's own
// header it passes over "From " lines among the fields too, noted for GMime not to see them.
HeaderBlock readHeaderBlock(const QByteArray &data, int begin, int end, HeaderOf owner)
{
    const bool wholeMessage = owner != HeaderOf::Part;
    const bool passEnvelopeLines = owner == HeaderOf::FetchedMessage;
    HeaderBlock block;
    const char *d = data.constData();
    int pos = begin;
    if (wholeMessage) {
        while (end - pos >= 5 && std::memcmp(d + pos, "From ", 5) == 0)
            pos = nextLine(d, pos, end);
        if (pos < end && isBlank(d[pos])) {
            block.startsFolded = true;
            block.bodyBegin = begin;
            return block;
        }
    } else {
        while (pos < end && isBlank(d[pos]))
            pos = nextLine(d, pos, end);
    }
    block.fieldsBegin = pos;

    QByteArray name;
    int valueBegin = -1;
    auto finishField = [&](int fieldEnd) {
        if (valueBegin >= 0)
            block.fields.append({name, rawValue(d, valueBegin, fieldEnd)});
        valueBegin = -1;
    };
    while (pos < end) {
        const int next = nextLine(d, pos, end);
        const int lineEnd = next > pos && d[next - 1] == '\n' ? next - 1 : next;
        if (lineEnd == pos || (lineEnd == pos + 1 && d[pos] == '\r')) {
            finishField(pos);
            block.bodyBegin = next;
            return block;
        }
        if (isBlank(d[pos]) && valueBegin >= 0) {
            pos = next; // a continuation line: part of the field's value
            continue;
        }
        finishField(pos);
        int nameLength = 0;
        const int colon = fieldColon(d, pos, lineEnd, &nameLength);
        if (colon < 0 && passEnvelopeLines && isEnvelopeLine(d, pos, lineEnd)) {
            block.envelopeLines.push_back(pos);
            pos = next;
            continue;
        }
        if (colon < 0) {
            block.unclosedAt = pos;
            block.bodyBegin = pos;
            return block;
        }
        name = QByteArray(d + pos, nameLength);
        valueBegin = colon + 1;
        pos = next;
    }
    finishField(end);
    block.bodyBegin = end;
    return block;
}

// A copy of [begin, end) of source with a blank line before each of the positions (line
// starts, sorted), in the line-end style of the line before it.
QByteArray withBlankLines(const QByteArray &source, int begin, int end, std::vector<int> at)
{
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    QByteArray out;
    out.reserve(end - begin + 2 * static_cast<int>(at.size()));
    int from = begin;
    for (const int p : at) {
        out.append(source.constData() + from, p - from);
        out.append(p >= begin + 2 && source.at(p - 2) == '\r' ? "\r\n" : "\n");
        from = p;
    }
    out.append(source.constData() + from, end - from);
    return out;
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

} // namespace

MailMessage MimeTreeBuilder::textLeaf(QByteArray source, int begin, int end)
{
    MailMessage node;
    node.m_contentType = QByteArrayLiteral("text/plain");
    node.m_source = std::move(source);
    node.m_contentBegin = begin;
    node.m_contentSize = end - begin;
    return node;
}

// One GMime parse of a range of bytes, read into nodes: header blocks from the bytes, leaf
// contents as ranges of them. Notes the header blocks that end without a blank line, which
// GMime reads on as fields, for the next parse to close.
class MimeTreeBuilder::GMimeTreeReader
{
public:
    GMimeTreeReader(const QByteArray &source, int begin, int end)
        : m_source(source), m_begin(begin), m_end(end)
    {
        initGMime();
        // The stream reads the range in place: the byte array only borrows its data and is
        // released without freeing it; nothing writes to the stream.
        m_borrowed = g_byte_array_new_take(
            const_cast<guint8 *>(reinterpret_cast<const guint8 *>(source.constData() + begin)),
            static_cast<gsize>(end - begin));
        m_stream = g_mime_stream_mem_new();
        g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(m_stream), m_borrowed);
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(m_stream), FALSE);
        m_parser = g_mime_parser_new_with_stream(m_stream);
        // Contents stay windows on the stream instead of copies.
        g_mime_parser_set_persist_stream(m_parser, TRUE);
        m_message = g_mime_parser_construct_message(m_parser, nullptr);
    }

    ~GMimeTreeReader()
    {
        if (m_message)
            g_object_unref(m_message);
        g_object_unref(m_parser);
        g_object_unref(m_stream);
        g_byte_array_free(m_borrowed, FALSE);
    }

    GMimeTreeReader(const GMimeTreeReader &) = delete;
    GMimeTreeReader &operator=(const GMimeTreeReader &) = delete;

    // The tree of the range, whose root lies depth levels below the outermost message; with
    // findRepairs, the blocks to close are noted instead of being read past.
    MailMessage read(int depth, bool findRepairs)
    {
        if (!m_message) // GMime structured nothing: all of it is text
            return textLeaf(m_source, m_begin, m_end);
        return message(m_message, m_begin, depth, findRepairs);
    }

    // Where blank lines go to close the header blocks found open, outermost ones only: what
    // lies inside them reads differently once they are closed.
    const std::vector<int> &repairs() const { return m_repairs; }

private:
    // A whole message: one header block (GMime splits its fields between the message and its
    // top-level part) and the structure of that part.
    MailMessage message(GMimeMessage *message, int blockStart, int depth, bool findRepairs)
    {
        MailMessage node;
        GMimeObject *part = g_mime_message_get_mime_part(message);
        const bool outermost = blockStart == m_begin && message == m_message;
        if (blockStart < 0)
            blockStart = firstHeaderOffset(GMIME_OBJECT(message), part);
        const int bodyBegin = readFields(
            node, blockStart, outermost ? HeaderOf::Message : HeaderOf::Part, findRepairs);
        fill(node, part, bodyBegin, depth, Parent::Other, findRepairs);
        return node;
    }

    // Reads the fields of the block at blockStart (none when negative) into node; returns where
    // its body begins (-1 when unknown) and clears findRepairs when the block is to be closed.
    int readFields(MailMessage &node, int blockStart, HeaderOf owner, bool &findRepairs)
    {
        if (blockStart < 0)
            return -1;
        HeaderBlock block = readHeaderBlock(m_source, blockStart, m_end, owner);
        node.m_fields = std::move(block.fields);
        // A block cut short by a boundary line is a part without content, as GMime reads it.
        if (findRepairs && block.unclosedAt >= 0 && !isDelimiterLine(block.unclosedAt)) {
            m_repairs.push_back(block.unclosedAt);
            findRepairs = false;
        }
        return block.bodyBegin;
    }

    // Fills in type and structure of node, whose fields are set, from GMime's object.
    void fill(MailMessage &node, GMimeObject *object, int bodyBegin, int depth, Parent parent,
              bool findRepairs)
    {
        setContentType(node, parent == Parent::Digest);
        const bool messageType = node.m_contentType.startsWith("message/");
        if (!object) {
            // A message/* node without a usable object re-parses its empty content.
            node.m_container = messageType && depth < MimeTreeBuilder::maxDepth;
        } else if (GMIME_IS_MULTIPART(object)) {
            fillMultipart(node, GMIME_MULTIPART(object), bodyBegin, depth, findRepairs);
        } else if (GMIME_IS_MESSAGE_PART(object) && messageType) {
            node.m_container = true;
            GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            node.m_children.push_back(inner ? message(inner, bodyBegin, depth + 1, findRepairs)
                                            : textLeaf({}, 0, 0));
        } else {
            fillLeaf(node, object, bodyBegin, depth);
        }
    }

    // The first Content-Type field, lower-cased; text/plain when it names no type, and the
    // default of RFC 2046 §5.1.5 (message/rfc822 in a digest) when there is none.
    static void setContentType(MailMessage &node, bool inDigest)
    {
        if (node.hasField("Content-Type")) {
            node.m_contentType = parseMediaType(node.rawField("Content-Type"));
            if (node.m_contentType.isEmpty())
                node.m_contentType = QByteArrayLiteral("text/plain");
        } else {
            node.m_contentType =
                inDigest ? QByteArrayLiteral("message/rfc822") : QByteArrayLiteral("text/plain");
        }
    }

    void fillMultipart(MailMessage &node, GMimeMultipart *multipart, int bodyBegin, int depth,
                       bool findRepairs)
    {
        const int count = g_mime_multipart_get_count(multipart);
        // GMime reports a boundary that never occurs as no parts, the whole body as the
        // prologue and no epilogue: the node is a leaf of that body.
        const bool boundaryMissing = count == 0 && g_mime_multipart_get_prologue(multipart)
                                     && !g_mime_multipart_get_epilogue(multipart);
        if (!node.m_contentType.startsWith("multipart/") || boundaryMissing) {
            setBody(node, bodyBegin);
            return;
        }
        node.m_container = true;
        const Parent parent =
            node.m_contentType == "multipart/digest" ? Parent::Digest : Parent::Other;
        // The parameter as it stands: g_mime_multipart_get_boundary() makes one up where there
        // is none and rewrites the part's Content-Type with it, at a cost that grows with
        // every enclosing part rewritten the same way (a 1 KiB digest asked for 4 GiB).
        const char *boundary =
            g_mime_object_get_content_type_parameter(GMIME_OBJECT(multipart), "boundary");
        m_delimiters.push_back(boundary ? QByteArrayLiteral("--") + boundary : QByteArray());
        node.m_children.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            GMimeObject *child = g_mime_multipart_get_part(multipart, i);
            MailMessage childNode;
            bool childRepairs = findRepairs;
            const int childBody = readFields(childNode, firstHeaderOffset(child, nullptr),
                                             HeaderOf::Part, childRepairs);
            fill(childNode, child, childBody, depth + 1, parent, childRepairs);
            node.m_children.push_back(std::move(childNode));
        }
        m_delimiters.pop_back();
    }

    void fillLeaf(MailMessage &node, GMimeObject *object, int bodyBegin, int depth)
    {
        if (GMIME_IS_PART(object)) {
            GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(object));
            if (content)
                setRange(node, g_mime_data_wrapper_get_stream(content));
        } else {
            // A kind GMime structured that the reader does not keep (an enclosed message
            // under a type that is none): the body as it stands.
            setBody(node, bodyBegin);
        }
        // GMime keeps message/partial, delivery reports and encoded messages as parts; they
        // are containers all the same, re-parsed from their content once GMime is done.
        node.m_container =
            node.m_contentType.startsWith("message/") && depth < MimeTreeBuilder::maxDepth;
    }

    // The content of a leaf as GMime found it: a window on our stream, so a range of source.
    void setRange(MailMessage &node, GMimeStream *stream)
    {
        if (!stream)
            return;
        const gint64 length = m_end - m_begin;
        const gint64 start = stream->bound_start;
        const gint64 stop = stream->bound_end < 0 ? length : stream->bound_end;
        if (GMIME_IS_STREAM_MEM(stream) && GMIME_STREAM_MEM(stream)->buffer == m_borrowed
            && start >= 0 && start <= stop && stop <= length) {
            node.m_source = m_source;
            node.m_contentBegin = m_begin + static_cast<int>(start);
            node.m_contentSize = static_cast<int>(stop - start);
        } else {
            node.m_source = readStream(stream);
            node.m_contentBegin = 0;
            node.m_contentSize = node.m_source.size();
        }
    }

    // The body from bodyBegin to the end of the node's entity: the end of the range, or the
    // line break before the next delimiter line of an enclosing multipart.
    void setBody(MailMessage &node, int bodyBegin)
    {
        if (bodyBegin < 0)
            return;
        const char *d = m_source.constData();
        int end = m_end;
        if (!m_delimiters.empty()) {
            for (int pos = bodyBegin; pos < m_end; pos = nextLine(d, pos, m_end)) {
                if (isDelimiterLine(pos)) {
                    end = pos;
                    if (end > bodyBegin && d[end - 1] == '\n')
                        --end;
                    if (end > bodyBegin && d[end - 1] == '\r')
                        --end;
                    break;
                }
            }
        }
        node.m_source = m_source;
        node.m_contentBegin = bodyBegin;
        node.m_contentSize = end - bodyBegin;
    }

    // RFC 2046 §5.1.1 as GMime reads it: "--", an enclosing boundary, "--" when it closes,
    // then only white space.
    bool isDelimiterLine(int pos) const
    {
        const char *d = m_source.constData();
        if (m_end - pos < 2 || d[pos] != '-' || d[pos + 1] != '-')
            return false;
        const int lineEnd = nextLine(d, pos, m_end);
        for (const QByteArray &delimiter : m_delimiters) {
            if (delimiter.isEmpty() || lineEnd - pos < delimiter.size()
                || std::memcmp(d + pos, delimiter.constData(), delimiter.size()) != 0)
                continue;
            int i = pos + delimiter.size();
            if (lineEnd - i >= 2 && d[i] == '-' && d[i + 1] == '-')
                i += 2;
            while (i < lineEnd && (isBlank(d[i]) || d[i] == '\r' || d[i] == '\n'))
                ++i;
            if (i == lineEnd)
                return true;
        }
        return false;
    }

    // Where the first header GMime read for object (and second) stands in source, or -1.
    int firstHeaderOffset(GMimeObject *object, GMimeObject *second) const
    {
        gint64 first = -1;
        for (GMimeObject *o : {object, second}) {
            GMimeHeaderList *headers = o ? g_mime_object_get_header_list(o) : nullptr;
            const int count = headers ? g_mime_header_list_get_count(headers) : 0;
            for (int i = 0; i < count; ++i) {
                const gint64 offset =
                    g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, i));
                if (offset >= 0 && (first < 0 || offset < first))
                    first = offset;
            }
        }
        return first >= 0 && first <= m_end - m_begin ? m_begin + static_cast<int>(first) : -1;
    }

    const QByteArray &m_source;
    const int m_begin;
    const int m_end;
    GByteArray *m_borrowed = nullptr;
    GMimeStream *m_stream = nullptr;
    GMimeParser *m_parser = nullptr;
    GMimeMessage *m_message = nullptr;
    std::vector<QByteArray> m_delimiters; // "--" and the boundary of each enclosing multipart
    std::vector<int> m_repairs;
};

// The tree of [begin, end) of source. A header block that ends without a blank line is closed
// by parsing a copy with one inserted; the outermost block is read before GMime sees it, the
// blocks of parts (which only the structure shows) after each parse, which repairRounds bounds
// for the whole message.
MailMessage MimeTreeBuilder::parseRange(QByteArray source, int begin, int end, int depth,
                                        int &repairRounds)
{
    const HeaderOf owner = depth == 0 ? HeaderOf::FetchedMessage : HeaderOf::Message;
    HeaderBlock top = readHeaderBlock(source, begin, end, owner);
    if (!top.envelopeLines.empty()) {
        // GMime would end the header there: it sees the fields without those lines.
        source = withoutLines(source, begin, end, top.envelopeLines);
        begin = 0;
        end = source.size();
        top = readHeaderBlock(source, begin, end, owner);
    }
    if (top.startsFolded || top.unclosedAt == top.fieldsBegin)
        return textLeaf(std::move(source), begin, end); // no header at all: all of it is text
    if (top.unclosedAt >= 0) {
        source = withBlankLines(source, begin, end, {top.unclosedAt});
        begin = 0;
        end = source.size();
    }
    for (;;) {
        std::vector<int> repairs;
        {
            GMimeTreeReader reader(source, begin, end);
            MailMessage root = reader.read(depth, repairRounds > 0);
            if (reader.repairs().empty())
                return root;
            repairs = reader.repairs();
        }
        --repairRounds;
        source = withBlankLines(source, begin, end, std::move(repairs));
        begin = 0;
        end = source.size();
    }
}

// After the GMime pass: a message/* container still without a child has its content
// (transfer-decoded) parsed as a message of its own. Iterative, and a decoded content is
// released before the next one is parsed. Each re-parse reads everything below it again, so
// only maxReparseDepth of them nest; a deeper one stays a leaf.
void MimeTreeBuilder::reparseEnclosed(MailMessage &root, int rootDepth, int &repairRounds)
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
            if (pending.reparsed >= MimeTreeBuilder::maxReparseDepth) {
                node->m_container = false;
                continue;
            }
            const auto encoding =
                mime::transferEncoding(node->rawField("Content-Transfer-Encoding"));
            QByteArray source = std::move(node->m_source);
            const int begin = node->m_contentBegin;
            const int size = node->m_contentSize;
            node->m_contentBegin = node->m_contentSize = 0;
            MailMessage child;
            if (encoding == mime::TransferEncoding::Identity) {
                child = parseRange(std::move(source), begin, begin + size, pending.depth + 1,
                                   repairRounds);
            } else {
                QByteArray decoded = mime::decodeTransfer(
                    QByteArray::fromRawData(source.constData() + begin, size), encoding);
                source.clear();
                const int decodedSize = decoded.size();
                child =
                    parseRange(std::move(decoded), 0, decodedSize, pending.depth + 1, repairRounds);
            }
            node->m_children.push_back(std::move(child));
            stack.push_back({&node->m_children.back(), pending.depth + 1, pending.reparsed + 1});
            continue;
        }
        for (auto &child : node->m_children)
            stack.push_back({&child, pending.depth + 1, pending.reparsed});
    }
}

// Once the structure stands: each leaf gets the charset of its Content-Type and a content
// range within its bytes, holding none of them when empty; containers hold no bytes.
void MimeTreeBuilder::finishLeaves(MailMessage &root)
{
    std::vector<MailMessage *> stack{&root};
    while (!stack.empty()) {
        MailMessage *node = stack.back();
        stack.pop_back();
        if (node->m_container) {
            node->m_source.clear();
            node->m_contentBegin = node->m_contentSize = 0;
            for (auto &child : node->m_children)
                stack.push_back(&child);
            continue;
        }
        node->m_charset = charsetParameter(node->rawField("Content-Type"));
        QByteArray &source = node->m_source;
        node->m_contentBegin = qBound(0, node->m_contentBegin, source.size());
        node->m_contentSize = qBound(0, node->m_contentSize, source.size() - node->m_contentBegin);
        if (node->m_contentSize == 0) {
            source.clear();
            node->m_contentBegin = 0;
        }
    }
}

MailMessage MimeTreeBuilder::build(const QByteArray &raw)
{
    // The tree shares raw's bytes; a byte array that only borrows its data gets its own.
    const QByteArray source =
        raw.capacity() < raw.size() ? QByteArray(raw.constData(), raw.size()) : raw;
    int repairRounds = maxHeaderRepairRounds;
    MailMessage root = parseRange(source, 0, source.size(), 0, repairRounds);
    reparseEnclosed(root, 0, repairRounds);
    finishLeaves(root);
    return root;
}

// The message's entry point lives with the reader, so that the message itself knows nothing
// of how it is read.
MailMessage MailMessage::parse(const QByteArray &raw)
{
    return MimeTreeBuilder::build(raw);
}

} // namespace qor
