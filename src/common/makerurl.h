#pragma once

#include <QString>
#include <QUrl>

/// A page of the maker's web site, over plain HTTP on the host fixed at build time; the root
/// page when path is empty.
QUrl makerUrl(const QString &path = QString());
