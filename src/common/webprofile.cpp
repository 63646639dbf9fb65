#include "webprofile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStringList>
#include <QWebEngineProfile>

namespace {

#ifdef Q_OS_LINUX
// Chromium's network stack on Linux opens an NSS certificate store in ~/.pki/nssdb the first
// time it verifies a certificate, and no setting of Qt or Chromium moves it: the folder comes
// from HOME alone. The hub keeps nothing on disk, so at exit it removes the store again: only
// the files and folders that did not exist when it started, and of the databases only those
// this process itself holds open, so that nothing another program keeps there is touched.
// (On Windows and macOS Chromium uses the system's certificate store and leaves no file.)
struct NssStore
{
    QString pki = QDir::homePath() + QStringLiteral("/.pki");
    QDir folder{pki + QStringLiteral("/nssdb")};
    bool pkiExisted = QFileInfo::exists(pki);
    bool folderExisted = folder.exists();
    // The databases NSS keeps open, and the module list it writes once beside them.
    QStringList databases{QStringLiteral("cert9.db"), QStringLiteral("key4.db")};
    QString moduleList = QStringLiteral("pkcs11.txt");
    QStringList existed = folder.entryList(databases + QStringList{moduleList}, QDir::Files);

    static bool heldByThisProcess(const QString &path)
    {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (canonical.isEmpty())
            return false;
        const QDir descriptors(QStringLiteral("/proc/self/fd"));
        for (const QFileInfo &fd : descriptors.entryInfoList(QDir::Files | QDir::System)) {
            if (fd.symLinkTarget() == canonical)
                return true;
        }
        return false;
    }

    void removeWhatThisRunMade() const
    {
        bool made = false;
        for (const QString &name : databases) {
            if (!existed.contains(name) && heldByThisProcess(folder.filePath(name))) {
                QFile::remove(folder.filePath(name));
                made = true;
            }
        }
        if (made && !existed.contains(moduleList))
            QFile::remove(folder.filePath(moduleList));
        // rmdir removes only an empty folder: whatever else is in there stays.
        if (!folderExisted)
            QDir().rmdir(folder.path());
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
