#pragma once

// What every screen test stands on: one app context whose backend is the
// scriptable server, whose clock is fake, whose tokens live in memory and
// whose settings are a temporary file. No test reaches the developer's own
// settings or keyring through it.
#include "AppContext.h"
#include "FakeHttpServer.h"
#include "FakeScreenAwake.h"
#include "FakeTimeSource.h"
#include "ScreenModel.h"

#include <QJsonObject>
#include <QSize>
#include <QTemporaryDir>

#include <memory>

namespace glimmora {
class StandInCameraBackend;
}

namespace glimmora::testing {

class TestContext {
public:
    // The server clock every answer() carries.
    static constexpr double serverNowMs = 1'700'000'000'000.0;

    // Camera: the stand-in test pattern unless a test brings its own. Every
    // part a test leaves empty is a fake or lives in the test's temporary
    // folder: nothing falls back to the machine's keyring, settings, screen
    // saver or data folder.
    explicit TestContext(AppContext::Parts parts = {}, QSize cameraSize = QSize(400, 300));
    ~TestContext();
    TestContext(const TestContext&) = delete;
    TestContext& operator=(const TestContext&) = delete;

    AppContext& context() { return *context_; }
    FakeHttpServer& server() { return server_; }
    FakeTimeSource& time() { return *time_; }
    // The screen saver the kiosks hold (only when the test left it to the
    // context).
    FakeScreenAwake& screenAwake() { return *screenAwake_; }
    // The camera's stand-in back end; null when the test brought its own
    // camera or none was opened yet.
    StandInCameraBackend* standIn() const { return standIn_; }
    QString settingsFile() const { return settingsDir_.filePath(QStringLiteral("glimmora.conf")); }
    // The outbox's folder, inside the test's temporary folder.
    QString outboxFolder() const { return settingsDir_.filePath(QStringLiteral("outbox")); }

    // Parts whose fake clock starts at the given readings.
    static AppContext::Parts timeAt(double uptimeMs, qint64 wallClockMs = 1'700'000'000'000);

    // Parts for a second context (the app object under test), just as
    // isolated, in this test's temporary folder.
    AppContext::Parts isolatedParts();

    // A screen model started the way its page starts it.
    template <typename Model, typename... Args>
    std::unique_ptr<Model> make(Args&&... args)
    {
        return ScreenModel::make<Model>(*context_, std::forward<Args>(args)...);
    }

    // Waits until one "health" request through the app's client has been
    // answered: a request a screen started before it had its turn first,
    // so a count taken afterwards can tell "not sent" from "not yet there".
    void settle();

    // A server answer carrying the server clock.
    static ScriptedResponse answer(QJsonObject o, int status = 200);

private:
    QTemporaryDir settingsDir_;
    FakeHttpServer server_;
    FakeTimeSource* time_ = nullptr;
    FakeScreenAwake* screenAwake_ = nullptr;
    StandInCameraBackend* standIn_ = nullptr;
    std::unique_ptr<AppContext> context_;
};

} // namespace glimmora::testing
