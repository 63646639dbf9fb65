#pragma once

class QWebEngineProfile;

/// The process's one off-the-record web profile, shared by every web view: cookies live for the
/// session and nothing (cache, cookies, visited links) is written to disk. Made on first use,
/// destroyed with the application, after the windows and their pages. On Linux, destroying it
/// also removes the certificate store that Chromium made in the home folder during this run.
QWebEngineProfile *sessionProfile();
