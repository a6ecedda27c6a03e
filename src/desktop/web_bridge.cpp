#include "desktop/web_bridge.h"

#include <QMetaObject>
#include <mutex>
#include <utility>

#include "app/dispatcher.h"

namespace tesk::desktop {

struct WebBridge::Inbox {
  std::mutex mutex;
  WebBridge* bridge = nullptr;

  // Called on a dispatcher thread. Posting under the lock means the bridge cannot be destroyed
  // between the check and the post; once posted, Qt drops the event if the bridge dies first.
  void deliver(const QString& requestId, app::Answer answer) {
    // A failure goes out with its kind, so the page can tell a cancel from a refused login
    // without matching words of the text.
    QString payload = QString::fromStdString(answer.ok ? answer.payload : app::failureJson(answer));
    std::lock_guard lock(mutex);
    if (bridge == nullptr) return;
    WebBridge* target = bridge;
    QMetaObject::invokeMethod(
        target,
        [target, requestId, ok = answer.ok, payload = std::move(payload)] {
          emit target->reply(requestId, ok, payload);
        },
        Qt::QueuedConnection);
  }
};

WebBridge::WebBridge(app::Dispatcher& dispatcher, QObject* parent)
    : QObject(parent), dispatcher_(dispatcher), inbox_(std::make_shared<Inbox>()) {
  inbox_->bridge = this;
}

WebBridge::~WebBridge() {
  std::lock_guard lock(inbox_->mutex);
  inbox_->bridge = nullptr;
}

void WebBridge::call(const QString& requestId, const QString& name, const QString& argsJson) {
  dispatcher_.Dispatch(
      name.toStdString(), argsJson.toStdString(),
      [inbox = inbox_, requestId](app::Answer answer) {
        inbox->deliver(requestId, std::move(answer));
      },
      requestId.toStdString());
}

void WebBridge::answerClose(int question, bool close) { emit closeAnswered(question, close); }

}  // namespace tesk::desktop
