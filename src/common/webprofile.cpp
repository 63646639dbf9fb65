#include "webprofile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QStringList>
#include <QWebEngineProfile>

namespace {

#ifdef Q_OS_LINUX
// Chromium's network stack on Linux opens an NSS certificate store in ~/.pki/nssdb the first
// time it verifies a certificate, and no setting of Qt or Chromium moves it: the folder comes
// from HOME alone. The hub keeps nothing on disk, so at exit it removes the store again, but
// only what did not exist when it started and what this process itself holds open, so that
// nothing another program keeps there is touched. (On Windows and macOS Chromium uses the
// system's certificate store and leaves no such file.)
struct NssStore
{
    QString pki = QDir::homePath() + QStringLiteral("/.pki");
    QString folder = pki + QStringLiteral("/nssdb");
    // The databases NSS keeps open and the module list it writes once.
    QStringList openFiles{QStringLiteral("cert9.db"), QStringLiteral("key4.db")};
    QString moduleList = QStringLiteral("pkcs11.txt");
    bool pkiExisted = QFileInfo::exists(pki);
    bool folderExisted = QFileInfo::exists(folder);

    bool heldByThisProcess(const QString &path) const
    {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        const QDir descriptors(QStringLiteral("/proc/self/fd"));
        for (const QFileInfo &fd : descriptors.entryInfoList(QDir::Files | QDir::System)) {
            if (!canonical.isEmpty() && fd.symLinkTarget() == canonical)
                return true;
        }
        return false;
    }

    void removeWhatThisRunMade() const
    {
        if (folderExisted)
            return;
        QDir dir(folder);
        bool ours = false;
        for (const QString &name : openFiles) {
            if (heldByThisProcess(dir.filePath(name))) {
                dir.remove(name);
                ours = true;
            }
        }
        if (ours)
            dir.remove(moduleList);
        // rmdir removes only an empty folder: whatever else is in there stays.
        QDir().rmdir(folder);
        if (!pkiExisted)
            QDir().rmdir(pki);
    }
};
#endif

} // namespace

QWebEngineProfile *sessionProfile()
{
    // A profile without a storage name is off the record. The application owns it, so it goes
    // after the windows and a second application (a test's) gets a fresh one.
    static QPointer<QWebEngineProfile> profile;
    if (!profile) {
        profile = new QWebEngineProfile(QCoreApplication::instance());
#ifdef Q_OS_LINUX
        QObject::connect(profile, &QObject::destroyed,
                         [store = NssStore()] { store.removeWhatThisRunMade(); });
#endif
    }
    return profile;
}
