#include "hostconnect.h"

#include "mailerror.h"

#include <QDeadlineTimer>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QScopeGuard>
#include <QSslSocket>

#include <algorithm>
#include <cstring>
#include <vector>

// The racing attempts are plain non-blocking sockets of the system's own, waited on together
// without an event loop (the handlers block by design, and no user input may reach the window
// meanwhile); the winner is handed to QSslSocket.
#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace qor {

namespace {

// RFC 8305 §5: the recommended Connection Attempt Delay.
constexpr int AttemptDelayMs = 250;
// At most this many attempts run at once (Windows' select() takes 64 sockets); a name with
// more addresses starts the next one when a running one has failed.
constexpr std::size_t MaxRunning = 64;

#ifdef Q_OS_WIN
constexpr int ErrorRefused = WSAECONNREFUSED;
constexpr int ErrorTimedOut = WSAETIMEDOUT;
constexpr int ErrorHostUnreachable = WSAEHOSTUNREACH;
constexpr int ErrorNetworkUnreachable = WSAENETUNREACH;

int lastSocketError()
{
    return WSAGetLastError();
}

void closeNative(qintptr descriptor)
{
    ::closesocket(static_cast<SOCKET>(descriptor));
}

// Winsock counts its users; this race is one for as long as it runs.
struct SocketLibrary
{
    SocketLibrary()
    {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~SocketLibrary()
    {
        if (started)
            WSACleanup();
    }
    bool started = false;
};
#else
constexpr int ErrorRefused = ECONNREFUSED;
constexpr int ErrorTimedOut = ETIMEDOUT;
constexpr int ErrorHostUnreachable = EHOSTUNREACH;
constexpr int ErrorNetworkUnreachable = ENETUNREACH;

int lastSocketError()
{
    return errno;
}

void closeNative(qintptr descriptor)
{
    ::close(static_cast<int>(descriptor));
}
#endif

// The words a single QSslSocket uses for the failures it names, so that a race ends with the
// text one connection would have given; the system's text for the others.
QString connectErrorText(int error)
{
    switch (error) {
    case ErrorRefused:
        return QStringLiteral("Connection refused");
    case ErrorTimedOut:
        return QStringLiteral("Connection timed out");
    case ErrorHostUnreachable:
        return QStringLiteral("Host unreachable");
    case ErrorNetworkUnreachable:
        return QStringLiteral("Network unreachable");
    default:
        return qt_error_string(error);
    }
}

// The socket address of address:port; false for what is neither IPv4 nor IPv6.
bool socketAddress(const QHostAddress &address, quint16 port, sockaddr_storage &storage,
                   socklen_t &length)
{
    std::memset(&storage, 0, sizeof storage);
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
        return true;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        const QString scope = address.scopeId();
        if (!scope.isEmpty()) {
            bool numeric = false;
            const uint index = scope.toUInt(&numeric);
            in6->sin6_scope_id = numeric ? index : QNetworkInterface::interfaceIndexFromName(scope);
        }
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// One attempt: a non-blocking socket whose connect has begun. -1 with `error` set when it
// failed at once; `connected` when it succeeded at once.
qintptr startAttempt(const QHostAddress &address, quint16 port, bool &connected, int &error)
{
    connected = false;
    sockaddr_storage storage;
    socklen_t length = 0;
    if (!socketAddress(address, port, storage, length)) {
        error = ErrorHostUnreachable;
        return -1;
    }
    const int family = storage.ss_family;
#ifdef Q_OS_WIN
    const SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = lastSocketError();
        return -1;
    }
    u_long nonBlocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        error = lastSocketError();
        ::closesocket(s);
        return -1;
    }
    if (::connect(s, reinterpret_cast<const sockaddr *>(&storage), length) == 0) {
        connected = true;
    } else if (lastSocketError() != WSAEWOULDBLOCK) {
        error = lastSocketError();
        ::closesocket(s);
        return -1;
    }
    return static_cast<qintptr>(s);
#else
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
        error = lastSocketError();
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0
        || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = lastSocketError();
        ::close(fd);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&storage), length) == 0) {
        connected = true;
    } else if (errno != EINPROGRESS && errno != EINTR) { // EINTR: it goes on by itself
        error = lastSocketError();
        ::close(fd);
        return -1;
    }
    return fd;
#endif
}

// Waits up to timeoutMs (-1: for as long as it takes) until attempts are decided, connected
// or failed; which ones are. None when the wait was interrupted or the time is up.
std::vector<bool> waitForDecision(const std::vector<qintptr> &running, int timeoutMs, int &error)
{
    std::vector<bool> decided(running.size(), false);
    error = 0;
#ifdef Q_OS_WIN
    // select(), not WSAPoll(): WSAPoll does not report a failed connect on older Windows.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (const qintptr descriptor : running) {
        FD_SET(static_cast<SOCKET>(descriptor), &writable);
        FD_SET(static_cast<SOCKET>(descriptor), &failed);
    }
    timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (::select(0, nullptr, &writable, &failed, timeoutMs < 0 ? nullptr : &wait) == SOCKET_ERROR) {
        error = lastSocketError();
        return decided;
    }
    for (std::size_t i = 0; i < running.size(); ++i) {
        const auto s = static_cast<SOCKET>(running[i]);
        decided[i] = FD_ISSET(s, &writable) || FD_ISSET(s, &failed);
    }
#else
    std::vector<pollfd> fds;
    fds.reserve(running.size());
    for (const qintptr descriptor : running)
        fds.push_back({static_cast<int>(descriptor), POLLOUT, 0});
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeoutMs) < 0) {
        if (errno != EINTR)
            error = lastSocketError();
        return decided;
    }
    for (std::size_t i = 0; i < fds.size(); ++i)
        decided[i] = fds[i].revents != 0;
#endif
    return decided;
}

// The outcome of a decided attempt: 0 when connected, else why it failed.
int attemptError(qintptr descriptor)
{
    int error = 0;
#ifdef Q_OS_WIN
    int length = sizeof error;
    if (::getsockopt(static_cast<SOCKET>(descriptor), SOL_SOCKET, SO_ERROR,
                     reinterpret_cast<char *>(&error), &length)
        != 0)
        return lastSocketError();
#else
    socklen_t length = sizeof error;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return lastSocketError();
#endif
    return error;
}

} // namespace

QList<QHostAddress> interleaveFamilies(const QList<QHostAddress> &addresses)
{
    if (addresses.isEmpty())
        return {};
    const QAbstractSocket::NetworkLayerProtocol first = addresses.constFirst().protocol();
    QList<QHostAddress> firstFamily;
    QList<QHostAddress> others;
    for (const QHostAddress &address : addresses)
        (address.protocol() == first ? firstFamily : others) << address;
    QList<QHostAddress> ordered;
    ordered.reserve(addresses.size());
    for (int i = 0; i < firstFamily.size() || i < others.size(); ++i) {
        if (i < firstFamily.size())
            ordered << firstFamily.at(i);
        if (i < others.size())
            ordered << others.at(i);
    }
    return ordered;
}

void connectToFirstAddress(QSslSocket &socket, const QString &host, quint16 port)
{
    auto failure = [&](const QString &why) {
        return MailError(
            QStringLiteral("Could not connect to %1 on port %2: %3").arg(host).arg(port).arg(why));
    };
    const QHostInfo info = QHostInfo::fromName(host);
    const QList<QHostAddress> addresses = interleaveFamilies(info.addresses());
    if (addresses.isEmpty()) {
        // The resolver says "not found" only on a name server's answer; when none answered
        // (EAI_AGAIN), Qt calls the failure unknown.
        if (info.error() == QHostInfo::UnknownError) {
            throw failure(QStringLiteral("the name could not be looked up because no name "
                                         "server answered"));
        }
        throw failure(QStringLiteral("Host not found"));
    }
    if (addresses.size() == 1) {
        socket.connectToHost(addresses.constFirst(), port);
        if (!socket.waitForConnected(-1))
            throw failure(socket.errorString());
        return;
    }

#ifdef Q_OS_WIN
    const SocketLibrary library;
#endif
    std::vector<qintptr> running;
    const auto closeRunning = qScopeGuard([&running] {
        for (const qintptr descriptor : running)
            closeNative(descriptor);
    });
    auto handOver = [&](qintptr descriptor) {
        if (!socket.setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState)) {
            closeNative(descriptor);
            throw failure(socket.errorString());
        }
    };
    QString lastFailure;
    int next = 0;
    QDeadlineTimer nextStart(0, Qt::PreciseTimer);
    for (;;) {
        const bool more = next < addresses.size() && running.size() < MaxRunning;
        if (more && (running.empty() || nextStart.hasExpired())) {
            nextStart = QDeadlineTimer(AttemptDelayMs, Qt::PreciseTimer);
            bool connected = false;
            int error = 0;
            const qintptr descriptor = startAttempt(addresses.at(next++), port, connected, error);
            if (descriptor == -1) {
                lastFailure = connectErrorText(error);
            } else if (connected) {
                handOver(descriptor);
                return;
            } else {
                running.push_back(descriptor);
            }
            continue;
        }
        if (running.empty())
            throw failure(lastFailure);
        const int timeout = more ? static_cast<int>(nextStart.remainingTime()) : -1;
        int waitError = 0;
        const std::vector<bool> decided = waitForDecision(running, timeout, waitError);
        if (waitError != 0)
            throw failure(qt_error_string(waitError));
        for (std::size_t i = 0; i < running.size(); ++i) {
            if (!decided[i])
                continue;
            const qintptr descriptor = running[i];
            running[i] = -1;
            const int error = attemptError(descriptor);
            if (error == 0) {
                running.erase(std::remove(running.begin(), running.end(), -1), running.end());
                handOver(descriptor); // the others are closed on the way out
                return;
            }
            lastFailure = connectErrorText(error);
            closeNative(descriptor);
        }
        running.erase(std::remove(running.begin(), running.end(), -1), running.end());
    }
}

} // namespace qor
