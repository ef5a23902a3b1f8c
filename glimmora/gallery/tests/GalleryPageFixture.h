#pragma once

// What every screen test of the gallery page sets up: a fake clock, the
// small fake backend the app is pointed at, and the page in the harness.
// A test class derives from it next to QObject and calls the three steps
// from initTestCase, init and cleanup.
#include "ClockSync.h"
#include "FakeTimeSource.h"
#include "GalleryFakeBackend.h"
#include "InstanceConfig.h"
#include "ScreenHarness.h"
#include "TokenStore.h"

#include <QStandardPaths>
#include <QUrl>

#include <memory>
#include "AppContext.h"

namespace {
// The app's services as this test sets them up.
glimmora::AppContext& appContext()
{
    static glimmora::AppContext context;
    return context;
}
} // namespace

namespace glimmora::testing {

class GalleryPageFixture {
protected:
    // Once per test program: no user settings, no keyring.
    static void setUpProcess()
    {
        QStandardPaths::setTestModeEnabled(true);
        TokenStore::useBackendForShared(makeMemoryBackend());
    }

    // Before each test; false when the backend cannot listen.
    bool setUpTest()
    {
        clock_ = std::make_unique<FakeTimeSource>();
        scope_ = std::make_unique<FakeTimeSource::Scope>(*clock_);
        backend_ = std::make_unique<GalleryFakeBackend>();
        if (!backend_->listen())
            return false;
        InstanceConfig::shared().setBaseUrl(backend_->baseUrl());
        ClockSync::shared().reset();
        return true;
    }

    // After each test: the page goes before the backend it may still be
    // waiting on, the clock last.
    void tearDownTest()
    {
        if (backend_)
            backend_->server.releaseHeld();
        screen_.reset();
        backend_.reset();
        scope_.reset();
        clock_.reset();
    }

    // A fresh harness showing the gallery page for token.
    bool open(const QString& token)
    {
        screen_ = std::make_unique<ScreenHarness>();
        screen_->setPageContext(&appContext());
        return screen_->load(QUrl(QStringLiteral("qrc:/Glimmora/Gallery/GalleryPage.qml")), {{"token", token}});
    }

    std::unique_ptr<FakeTimeSource> clock_;
    std::unique_ptr<FakeTimeSource::Scope> scope_;
    std::unique_ptr<GalleryFakeBackend> backend_;
    std::unique_ptr<ScreenHarness> screen_;
};

} // namespace glimmora::testing
