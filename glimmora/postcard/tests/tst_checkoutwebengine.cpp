// The card checkout's web engine started as the app starts it: as root it
// runs (Chromium refuses its sandbox for root and took the whole app down
// when the card tab opened), says so in the log, and keeps the sandbox for
// anyone else.
#include "CheckoutWebEngine.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtTest>

#include <unistd.h>

namespace {
QStringList logged;
void keepMessage(QtMsgType, const QMessageLogContext& context, const QString& text)
{
    logged << QString::fromLatin1(context.category) + QStringLiteral(": ") + text;
}
bool switchedOff = false;
} // namespace

class CheckoutWebEngineTest : public QObject {
    Q_OBJECT
private slots:
    void theEngineRunsAndTheLogSaysWhy()
    {
        const bool root = ::geteuid() == 0;
        QCOMPARE(switchedOff, root);
        QCOMPARE(qgetenv("QTWEBENGINE_DISABLE_SANDBOX"), root ? QByteArray("1") : QByteArray());
        const QString line = QStringLiteral(
            "glimmora.webengine: running as root: the card checkout's web engine runs without its sandbox "
            "(QTWEBENGINE_DISABLE_SANDBOX=1); run the app as an ordinary user to keep it");
        QCOMPARE(logged.contains(line), root);

        // A page with a script: it runs only if the engine's processes do.
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Window\nimport QtWebEngine\n"
                          "Window { width: 200; height: 200; visible: true\n"
                          "  property alias web: web\n"
                          "  WebEngineView { id: web; anchors.fill: parent\n"
                          "    Component.onCompleted: loadHtml(\"<script>document.title = 'läuft'</script>\") } }",
                          QUrl());
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        std::unique_ptr<QObject> window(component.create());
        QVERIFY(window);
        auto* web = window->property("web").value<QObject*>();
        QTRY_COMPARE_WITH_TIMEOUT(web->property("title").toString(), QStringLiteral("läuft"), 30000);
    }
};

int main(int argc, char** argv)
{
    // As the app starts: nothing set from outside.
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    qInstallMessageHandler(keepMessage);
    switchedOff = glimmora::startCheckoutWebEngine();
    qInstallMessageHandler(nullptr);
    QGuiApplication app(argc, argv);
    CheckoutWebEngineTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_checkoutwebengine.moc"
