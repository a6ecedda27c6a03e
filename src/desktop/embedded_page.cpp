#include "desktop/embedded_page.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <string_view>

#include "served/page_server.h"

namespace tesk::desktop {

namespace {

// Where qt_add_resources puts the page's files.
constexpr char kResourceRoot[] = ":/page";

}  // namespace

QUrl pageUrl() {
  return QUrl(QStringLiteral("%1://%2/").arg(QLatin1String(kPageScheme), QLatin1String(kPageHost)));
}

void registerPageScheme() {
  QWebEngineUrlScheme scheme(kPageScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QString resourcePathFor(const QString& urlPath) {
  QString path =
      urlPath.isEmpty() || urlPath == QLatin1String("/") ? QStringLiteral("/index.html") : urlPath;
  // QUrl has already folded "." and ".." segments; refusing what remains keeps the lookup to
  // the two places the page's build writes to.
  if (path.contains(QLatin1String("/../")) || path.contains(QLatin1String("/./")) ||
      path.contains(QLatin1Char('\\'))) {
    return {};
  }
  if (path != QLatin1String("/index.html") && !path.startsWith(QLatin1String("/assets/"))) {
    return {};
  }
  const QString resource = QLatin1String(kResourceRoot) + path;
  // Directories exist in the resource tree too; only files are answers.
  if (!QFileInfo(resource).isFile()) return {};
  return resource;
}

QByteArray mimeTypeFor(const QString& fileName) {
  // The page's own file kinds come from the served page's table, so the window and the browser
  // get the same types whatever the machine's MIME database says; anything else falls back to it.
  const std::string_view known = app::mimeTypeFor(fileName.toLower().toStdString());
  if (known != "application/octet-stream") return QByteArray(known.data(), qsizetype(known.size()));
  return QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension).name().toUtf8();
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(kPageHost)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const QByteArray method = job->requestMethod();
  if (method != "GET" && method != "HEAD") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QString resource = resourcePathFor(url.path(QUrl::FullyDecoded));
  if (resource.isEmpty()) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The job reads the device after this returns and deletes it together with itself.
  auto* file = new QFile(resource, job);
  if (!file->open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  job->reply(mimeTypeFor(resource), file);
}

void installPageHandler(QWebEngineProfile& profile) {
  profile.installUrlSchemeHandler(kPageScheme, new PageSchemeHandler(&profile));
}

}  // namespace tesk::desktop
