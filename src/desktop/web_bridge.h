// The object the page talks to over the web channel, registered as "bridge". The page calls
// call(requestId, name, argsJson) and later receives reply(requestId, ok, payload) exactly
// once for that id; a failure's payload carries its kind beside its text. Ids are the page's
// own text, unique per load of the page, so an answer to a call made before a reload can never
// be taken for the answer to a newer call. call() returns at once: the operation runs on a
// thread of the dispatcher, and its answer is delivered back on the GUI thread, so the window
// never waits for a call. Lives on the GUI thread; answers that arrive after it is gone are
// dropped. The page also answers the window's close box through it (answerClose, with the
// number the window gave the question).
#pragma once

#include <QObject>
#include <QString>
#include <memory>

namespace tesk::app {
class Dispatcher;
}

namespace tesk::desktop {

class WebBridge : public QObject {
  Q_OBJECT
 public:
  explicit WebBridge(app::Dispatcher& dispatcher, QObject* parent = nullptr);
  ~WebBridge() override;

  // argsJson is the JSON text of the array of positional arguments.
  Q_INVOKABLE void call(const QString& requestId, const QString& name, const QString& argsJson);

  // The operator's answer to close box `question`: close (stopping what runs) or keep the window.
  Q_INVOKABLE void answerClose(int question, bool close);

 signals:
  // ok: payload is the result as JSON text ("null" for none); otherwise the failure as the JSON
  // text {"kind":"<kind>","text":"<error text>"} (kinds: see app::failureKindName).
  void reply(const QString& requestId, bool ok, const QString& payload);
  // For the window, not the page.
  void closeAnswered(int question, bool close);

 private:
  struct Inbox;
  app::Dispatcher& dispatcher_;
  // Shared with every call in flight, so a worker finishing after the bridge is destroyed
  // finds it gone instead of posting to a dangling object.
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace tesk::desktop
