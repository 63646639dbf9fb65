// Round-trip benchmark, run inside scripts/mailservers by scripts/bench-network: the send
// (one and three recipients) and the twenty-message inbox load against the real Postfix and
// Dovecot, through a relay of its own that holds every chunk D ms in each direction (D = 0
// and 25 ms), so that each reply the client waits for costs one round trip of 2D. Prints the
// time, the round trips derived from it (time over the round trip measured through the same
// relay) and the protocol minimum of the client's rules beside it; then the time to connect
// to a name whose first address is black-holed. Prints figures only; nothing passes or
// fails on time. Linux only (the relay is plain sockets and poll).
//   bench_roundtrips [--runs N]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QStringList>

#include "mail/core/imapclient.h"
#include "mail/core/linetransport.h"
#include "mail/core/mailerror.h"
#include "mail/core/smtpclient.h"
#include "benchfigures.h"
#include "realservers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using bench::median;
using bench::print;

using Clock = std::chrono::steady_clock;

int g_runs = 5;

void quickAck(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Listens on every IPv4 address of the namespace and forwards each connection to the
// upstream address and port, holding every chunk `delayMs` before passing it on, in each
// direction. Neither Nagle's algorithm nor delayed ACKs of its own add to that.
class Relay
{
public:
    Relay(const QHostAddress &upstream, quint16 upstreamPort, int delayMs)
        : m_upstream(upstream), m_upstreamPort(upstreamPort), m_delay(delayMs)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof any;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0
            || ::listen(m_listener, 16) != 0
            || getsockname(m_listener, reinterpret_cast<sockaddr *>(&any), &length) != 0) {
            print(QStringLiteral("relay: cannot listen"));
            return;
        }
        m_port = ntohs(any.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }

    ~Relay()
    {
        m_stop = true;
        if (m_acceptor.joinable())
            m_acceptor.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::thread &t : m_pumps)
            t.join();
        ::close(m_listener);
    }

    quint16 port() const { return m_port; }

private:
    struct Pending
    {
        Clock::time_point due;
        QByteArray bytes;
    };

    void acceptLoop()
    {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(m_upstreamPort);
            to.sin_addr.s_addr = htonl(m_upstream.toIPv4Address());
            if (::connect(server, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pumps.emplace_back([this, client, server] { pump(client, server); });
        }
    }

    void pump(int client, int server)
    {
        const int on = 1;
        for (const int fd : {client, server})
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const int fds[2] = {client, server};
        std::deque<Pending> queues[2]; // [0]: client to server, [1]: server to client
        bool open[2] = {true, true}; // still reading from fds[i]
        bool shut[2] = {false, false}; // the write side towards fds[1 - i] shut
        char buffer[65536];
        while (!m_stop && (!shut[0] || !shut[1])) {
            const Clock::time_point now = Clock::now();
            for (int i = 0; i < 2; ++i) {
                while (!queues[i].empty() && queues[i].front().due <= now) {
                    const QByteArray bytes = queues[i].front().bytes;
                    queues[i].pop_front();
                    qint64 sent = 0;
                    while (sent < bytes.size()) {
                        const ssize_t n =
                            ::send(fds[1 - i], bytes.constData() + sent,
                                   static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
                        if (n <= 0)
                            break;
                        sent += n;
                    }
                }
                if (!open[i] && queues[i].empty() && !shut[i]) {
                    ::shutdown(fds[1 - i], SHUT_WR);
                    shut[i] = true;
                }
            }
            int timeout = 50;
            for (const auto &queue : queues) {
                if (!queue.empty()) {
                    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                        queue.front().due - Clock::now());
                    timeout = std::min<int>(timeout, std::max<int>(0, int(wait.count()) + 1));
                }
            }
            pollfd p[2] = {{client, short(open[0] ? POLLIN : 0), 0},
                           {server, short(open[1] ? POLLIN : 0), 0}};
            if (::poll(p, 2, timeout) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::recv(fds[i], buffer, sizeof buffer, 0);
                if (n <= 0) {
                    open[i] = false;
                    continue;
                }
                quickAck(fds[i]);
                queues[i].push_back({Clock::now() + std::chrono::milliseconds(m_delay),
                                     QByteArray(buffer, int(n))});
            }
        }
        ::close(client);
        ::close(server);
    }

    QHostAddress m_upstream;
    quint16 m_upstreamPort;
    int m_delay;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_pumps;
};

QHostAddress addressOf(const QString &host)
{
    const QList<QHostAddress> found = QHostInfo::fromName(host).addresses();
    return found.isEmpty() ? QHostAddress() : found.first();
}

// One round trip through the relay: NOOP and its reply, on a plain SMTP session.
double measuredRoundTripMs(quint16 relayPort)
{
    std::vector<double> times;
    qor::LineTransport wire;
    wire.connectPlain(QStringLiteral("127.0.0.3"), relayPort);
    wire.readLine(4096); // the greeting
    for (int i = 0; i < 7; ++i) {
        QElapsedTimer timer;
        timer.start();
        wire.writeLine("NOOP");
        wire.readLine(4096);
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    wire.writeLine("QUIT");
    wire.readLine(4096);
    wire.close();
    return median(times);
}

struct Figures
{
    QString label;
    double ms = 0;
    double minimum = 0;
    double oneAtATime = 0;
};

void printFigures(int delay, double rtt, const std::vector<Figures> &rows)
{
    print(QStringLiteral("== relay delay %1 ms each way: round trip measured %2 ms")
              .arg(delay)
              .arg(rtt, 0, 'f', 2));
    print(QStringLiteral("  %1 %2 %3 %4 %5")
              .arg(QStringLiteral("row"), -36)
              .arg(QStringLiteral("median ms"), 10)
              .arg(QStringLiteral("round trips"), 12)
              .arg(QStringLiteral("minimum"), 8)
              .arg(QStringLiteral("one at a time"), 14));
    for (const Figures &f : rows) {
        print(QStringLiteral("  %1 %2 %3 %4 %5")
                  .arg(f.label, -36)
                  .arg(f.ms, 10, 'f', 1)
                  .arg(rtt > 0.5 ? QString::number(f.ms / rtt, 'f', 2) : QStringLiteral("-"), 12)
                  .arg(f.minimum, 8, 'f', 1)
                  .arg(f.oneAtATime, 14, 'f', 1));
    }
}

// The send through the relay: PLAIN is the only mechanism plain.qor.test offers, one round
// trip. Waits: greeting 1/2 (the relay delays it one way), EHLO, STARTTLS, the TLS handshake,
// EHLO, AUTH, then MAIL/RCPT/DATA as one group and the data with QUIT as another: 7.5. One
// command at a time: MAIL, each RCPT, DATA, the data and QUIT apart: 8.5 + recipients.
bool benchSend(const RealServers &servers, quint16 relayPort, int recipients, Figures &out)
{
    qor::SmtpSubmission s;
    s.host = RealServers::submissionHostFor(QStringLiteral("PLAIN"));
    s.port = relayPort;
    s.user = QStringLiteral("bench-sender@qor.test");
    s.password = servers.password();
    s.sender = s.user;
    for (int i = 1; i <= recipients; ++i)
        s.recipients << QStringLiteral("bench-rcpt%1@qor.test").arg(i);
    s.message = "From: bench-sender@qor.test\r\nTo: bench-rcpt1@qor.test\r\n"
                "Subject: round trips\r\n\r\nA short message.\r\n";
    std::vector<double> times;
    for (int run = 0; run <= g_runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        try {
            qor::SmtpClient::submit(s);
        } catch (const qor::MailError &e) {
            print(QStringLiteral("send failed: ") + servers.redact(e.description()));
            return false;
        }
        if (run > 0) // the first run warms up
            times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    out = {QStringLiteral("send, %1 recipient%2").arg(recipients).arg(recipients > 1 ? "s" : ""),
           median(times), 7.5, 8.5 + recipients};
    return true;
}

// The load: the TLS handshake, the greeting (sent once the handshake is done), LOGIN, SELECT
// and SEARCH as one group, twenty FETCHes, LOGOUT with the last: 23. One at a time: 26.
bool benchLoad(const RealServers &servers, quint16 relayPort, Figures &out)
{
    const qor::InboxLoad load{RealServers::mailHost(), relayPort,
                              QStringLiteral("bench-reader@qor.test"), servers.password()};
    std::vector<double> times;
    for (int run = 0; run <= g_runs; ++run) {
        int count = 0;
        QElapsedTimer timer;
        timer.start();
        try {
            qor::ImapClient client;
            client.loadInbox(load, [&](QByteArray) { ++count; });
        } catch (const qor::MailError &e) {
            print(QStringLiteral("load failed: ") + servers.redact(e.description()));
            return false;
        }
        if (count != 20) {
            print(QStringLiteral("load: %1 messages, not 20").arg(count));
            return false;
        }
        if (run > 0)
            times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    out = {QStringLiteral("inbox load, 20 messages"), median(times), 23, 26};
    return true;
}

bool fillInbox(const RealServers &servers)
{
    for (int i = 1; i <= 20; ++i) {
        const QByteArray message = "From: someone@qor.test\r\nSubject: message "
                                   + QByteArray::number(i) + "\r\n\r\n" + QByteArray(2000, 'x')
                                   + "\r\n";
        QString error;
        if (!servers.appendMessage(QStringLiteral("bench-reader@qor.test"), message, &error)) {
            print(QStringLiteral("cannot fill the inbox: ") + error);
            return false;
        }
    }
    return true;
}

// Connecting to a name whose first address drops every packet: the time until the second
// address's server has greeted. Without the race this is the kernel's whole SYN retry time.
bool benchBlackHoled(quint16 relayPort)
{
    const QString host = QStringLiteral("blackholed.qor.test");
    QStringList resolved;
    for (const QHostAddress &a : QHostInfo::fromName(host).addresses())
        resolved << a.toString();
    std::vector<double> connects;
    std::vector<double> greeted;
    for (int run = 0; run < g_runs; ++run) {
        qor::LineTransport wire;
        QElapsedTimer timer;
        timer.start();
        try {
            wire.connectPlain(host, relayPort);
            connects.push_back(double(timer.nsecsElapsed()) / 1e6);
            const QByteArray greeting = wire.readLine(4096);
            if (!greeting.startsWith("220 ")) {
                print(QStringLiteral("black-holed: not an SMTP greeting"));
                return false;
            }
            greeted.push_back(double(timer.nsecsElapsed()) / 1e6);
        } catch (const qor::MailError &e) {
            print(QStringLiteral("black-holed: ") + e.description());
            return false;
        }
        wire.close();
    }
    print(QStringLiteral("== connecting to %1 (%2), the first black-holed")
              .arg(host, resolved.join(QStringLiteral(", "))));
    print(QStringLiteral("  connected after %1 ms, greeted after %2 ms (medians of %3)")
              .arg(median(connects), 0, 'f', 1)
              .arg(median(greeted), 0, 'f', 1)
              .arg(g_runs));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    g_runs = bench::runsArgument(args, g_runs);
    const RealServers servers;
    if (!servers.isValid()) {
        print(QStringLiteral("bench_roundtrips: ") + servers.error());
        return 1;
    }
    if (!fillInbox(servers))
        return 1;
    const QHostAddress submission =
        addressOf(RealServers::submissionHostFor(QStringLiteral("PLAIN")));
    const QHostAddress imap = addressOf(RealServers::mailHost());
    print(QStringLiteral("Minimum: the replies the client must wait for under its rules, "
                         "through the relay (the TCP handshake is not delayed by it; the SMTP "
                         "greeting counts one way). Runs: %1 after one warm-up.")
              .arg(g_runs));
    for (const int delay : {0, 25}) {
        const Relay smtpRelay(submission, 587, delay);
        const Relay imapRelay(imap, 993, delay);
        double rtt = 0;
        try {
            rtt = measuredRoundTripMs(smtpRelay.port());
        } catch (const qor::MailError &e) {
            print(QStringLiteral("round trip: ") + e.description());
            return 1;
        }
        std::vector<Figures> rows(3);
        if (!benchSend(servers, smtpRelay.port(), 1, rows[0])
            || !benchSend(servers, smtpRelay.port(), 3, rows[1])
            || !benchLoad(servers, imapRelay.port(), rows[2]))
            return 1;
        printFigures(delay, rtt, rows);
    }
    const Relay direct(QHostAddress(QStringLiteral("127.0.0.1")), 587, 0);
    return benchBlackHoled(direct.port()) ? 0 : 1;
}
