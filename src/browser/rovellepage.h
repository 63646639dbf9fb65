#pragma once

#include <QWebEnginePage>

class QORrovelle;

/// The page of a Rovelle window: hands the requests the engine leaves to the application (a
/// new window, a certificate that does not verify, a mailto: link) to its window.
class RovellePage : public QWebEnginePage
{
    Q_OBJECT

public:
    RovellePage(QWebEngineProfile *profile, QORrovelle *window, QObject *parent);

    void triggerAction(WebAction action, bool checked = false) override;

protected:
    QWebEnginePage *createWindow(WebWindowType type) override;
    bool certificateError(const QWebEngineCertificateError &error) override;
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;

private:
    QORrovelle *window;
};
