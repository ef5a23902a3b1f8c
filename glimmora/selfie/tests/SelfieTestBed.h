#pragma once

// What the selfie model and page tests stand on: a fake clock, the
// scriptable server the app is pointed at, and answers stamped with the
// server's time as the backend stamps them.

#include "ClockSync.h"
#include "FakeHttpServer.h"
#include "FakeTimeSource.h"
#include "InstanceConfig.h"
#include "TokenStore.h"

#include <QJsonObject>
#include <QStandardPaths>

#include <memory>

namespace glimmora::testing {

class SelfieTestBed {
public:
    // The server's clock at the start of every test.
    static constexpr double serverEpochMs = 1'750'000'000'000.0;

    // Once per process: no user settings, no keyring.
    static void prepareProcess()
    {
        QStandardPaths::setTestModeEnabled(true);
        TokenStore::useBackendForShared(makeMemoryBackend());
    }

    // A fresh clock, clock estimate and server; false if the server cannot listen.
    bool setUp()
    {
        time_ = std::make_unique<FakeTimeSource>();
        scope_ = std::make_unique<FakeTimeSource::Scope>(*time_);
        startUptimeMs_ = time_->uptimeMs();
        ClockSync::shared().reset();
        server_ = std::make_unique<FakeHttpServer>();
        if (!server_->listen())
            return false;
        InstanceConfig::shared().setBaseUrl(server_->baseUrl());
        return true;
    }

    void tearDown()
    {
        server_.reset();
        scope_.reset();
        time_.reset();
    }

    FakeTimeSource& time() const { return *time_; }
    FakeHttpServer& server() const { return *server_; }

    // Server time now, as the fake clock has moved since the test began.
    double serverNowMs() const { return serverEpochMs + (time_->uptimeMs() - startUptimeMs_); }

    // An answer as the backend gives it: the server's time in "now_ms".
    ScriptedResponse answer(QJsonObject o, int status = 200) const
    {
        o.insert(QStringLiteral("now_ms"), serverNowMs());
        return ScriptedResponse::json(o, status);
    }

    // A session with release ("sess-1"), then job `job` with visitor token
    // "vt-1" whose capture is aheadMs away.
    void scriptGoodStart(double aheadMs, const QString& job = QStringLiteral("job-1")) const
    {
        server_->once(QStringLiteral("selfie_begin"),
                      answer({{"session", "sess-1"}, {"gate", true}, {"expires_at", 1e9}}));
        server_->once(QStringLiteral("selfie_start"),
                      answer({{"job", job},
                              {"visitor_token", "vt-1"},
                              {"capture_at", (serverNowMs() + aheadMs) / 1000.0},
                              {"countdown", 5}}));
    }

private:
    std::unique_ptr<FakeTimeSource> time_;
    std::unique_ptr<FakeTimeSource::Scope> scope_;
    std::unique_ptr<FakeHttpServer> server_;
    double startUptimeMs_ = 0;
};

} // namespace glimmora::testing
