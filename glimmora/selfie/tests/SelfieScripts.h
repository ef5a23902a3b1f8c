#pragma once

// What the selfie model and page tests script on their test context: the
// server's clock moves with the fake one (the countdown runs on it), and a
// session with release followed by a job is the usual start.

#include "FakeHttpServer.h"
#include "TestContext.h"

#include <QJsonObject>

#include <optional>

namespace glimmora::testing {

class SelfieScripts {
public:
    // The server's clock at the start of every test.
    static constexpr double serverEpochMs = 1'750'000'000'000.0;

    // A fresh context (clock, clock estimate, server, tokens, settings).
    void setUp()
    {
        t.emplace();
        startUptimeMs_ = t->time().uptimeMs();
    }
    void tearDown() { t.reset(); }

    AppContext& context() const { return t->context(); }
    FakeTimeSource& time() const { return t->time(); }
    FakeHttpServer& server() const { return t->server(); }

    // Server time now, as the fake clock has moved since the test began.
    double serverNowMs() const { return serverEpochMs + (t->time().uptimeMs() - startUptimeMs_); }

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
        server().once(QStringLiteral("selfie_begin"),
                      answer({{"session", "sess-1"}, {"gate", true}, {"expires_at", 1e9}}));
        server().once(QStringLiteral("selfie_start"),
                      answer({{"job", job},
                              {"visitor_token", "vt-1"},
                              {"capture_at", (serverNowMs() + aheadMs) / 1000.0},
                              {"countdown", 5}}));
    }

protected:
    mutable std::optional<TestContext> t;

private:
    double startUptimeMs_ = 0;
};

} // namespace glimmora::testing
