#include "qorrovelle.h"

#include "mail/qormail.h"

// Skeleton: the browser is being built.
QORrovelle::QORrovelle(QWidget *parent) : QMainWindow(parent) {}
QORrovelle::~QORrovelle() = default;
QUrl QORrovelle::homeUrl() { return QUrl(QStringLiteral("http://" QOR_MAKER_HOST "/search.html")); }
void QORrovelle::home() {}
void QORrovelle::loadUrl() {}
void QORrovelle::updateUrl(const QUrl &) {}
void QORrovelle::mailOpen() {}
