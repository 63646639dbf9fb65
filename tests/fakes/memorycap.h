#pragma once

// For tests that let a server try to make the client's memory grow without bound: the
// address space of the process is capped well below what the server would send, so that a
// client that keeps it all dies of bad_alloc instead of exhausting the machine. A row whose
// server floods may run in a child process of its own, so that the cap and its effects stay
// there:
//   if (!inCappedChild()) {
//       runCappedChild("tst_Class");
//       return;
//   }
//   AddressSpaceCap cap(384LL * 1024 * 1024);
//   QVERIFY2(cap.isActive(), qPrintable(cap.error()));
//   ... catch (const std::bad_alloc &) ...
//   cap.lift();

#include <QString>

#include <sys/resource.h>

/// True in the child process that runCappedChild() starts.
bool inCappedChild();

/// Runs the current row of the current test function again in a child process (this program,
/// told by its environment that it is the child) and fails the calling test function unless
/// the child ran that row and it passed. `testClass` names the test class as QtTest prints it.
void runCappedChild(const char *testClass);

/// Caps the address space of this process (RLIMIT_AS) at what it uses now plus `headroom`
/// bytes, until lift() or the end of the scope.
class AddressSpaceCap
{
public:
    explicit AddressSpaceCap(qint64 headroom);
    ~AddressSpaceCap() { lift(); }
    AddressSpaceCap(const AddressSpaceCap &) = delete;
    AddressSpaceCap &operator=(const AddressSpaceCap &) = delete;

    bool isActive() const { return m_active; }
    /// Why the cap could not be set; empty when it is active.
    const QString &error() const { return m_error; }
    /// Puts the limit back as it was.
    void lift();

private:
    rlimit m_old{};
    bool m_active = false;
    QString m_error;
};
