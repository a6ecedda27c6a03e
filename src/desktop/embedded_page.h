// Serves the page compiled into the program from its own origin, tesk://app/, so that it gets
// persistent local storage and same-origin module scripts like any web site. The index page is
// at the root path and everything else under /assets/, as the page's build lays it out.
// registerPageScheme() must run before the QApplication exists; the handler lives on the GUI
// thread and is owned by the profile it is installed on.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

class QWebEngineProfile;

namespace tesk::desktop {

inline constexpr char kPageScheme[] = "tesk";
inline constexpr char kPageHost[] = "app";

// The address the window opens.
QUrl pageUrl();

// Declares the scheme to the web engine: host syntax (so each host is an origin), secure, and
// allowed to answer cross-origin-mode requests, which module scripts use even on one origin.
void registerPageScheme();

// The resource path that answers a request path of the page's origin, or an empty text when
// nothing does. "/" is the index page; only "/index.html" and files under "/assets/" exist.
QString resourcePathFor(const QString& urlPath);

// The Content-Type for a served file, chosen by its name.
QByteArray mimeTypeFor(const QString& fileName);

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// Installs a handler, owned by the profile, for the page's scheme.
void installPageHandler(QWebEngineProfile& profile);

}  // namespace tesk::desktop
