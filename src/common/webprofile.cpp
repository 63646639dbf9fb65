#include "webprofile.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWebEngineProfile>

QWebEngineProfile *sessionProfile()
{
    // A profile without a storage name is off the record. The application owns it, so it goes
    // after the windows and a second application (a test's) gets a fresh one.
    static QPointer<QWebEngineProfile> profile;
    if (!profile)
        profile = new QWebEngineProfile(QCoreApplication::instance());
    return profile;
}
