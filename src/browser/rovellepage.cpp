#include "rovellepage.h"

#include "qorrovelle.h"

RovellePage::RovellePage(QWebEngineProfile *profile, QORrovelle *window, QObject *parent)
    : QWebEnginePage(profile, parent), window(window)
{ }

void RovellePage::triggerAction(WebAction action, bool checked)
{
    // The engine's own "Save page", with or without a path given, first makes the system's
    // download folder (~/Downloads); the window asks where to save, and saves there itself.
    if (action == SavePage)
        window->savePage();
    else
        QWebEnginePage::triggerAction(action, checked);
}

QWebEnginePage *RovellePage::createWindow(WebWindowType type)
{
    return window->openWindow(type);
}

bool RovellePage::certificateError(const QWebEngineCertificateError &error)
{
    window->refuseCertificate(error);
    return false; // never "proceed anyway"
}

bool RovellePage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    // The engine asks only for a link the user followed (its default policy for schemes it
    // does not load itself); it would hand mailto: to the desktop, but the hub has a mail
    // client of its own.
    if (url.scheme().compare(QLatin1String("mailto"), Qt::CaseInsensitive) == 0) {
        window->openMailTo(url);
        return false;
    }
    return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
}
