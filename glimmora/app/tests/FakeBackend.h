#pragma once

// The app's shared objects pointed at a local scriptable server: settings in
// test mode (never the user's files), tokens in memory, a short request
// time-out so a broken test fails fast.
#include "FakeHttpServer.h"
#include "InstanceConfig.h"
#include "TokenStore.h"
#include "ZelvoClient.h"

#include <QStandardPaths>

namespace glimmora::testing {

// initTestCase: before the first InstanceConfig::shared() reads settings.
inline bool startFakeBackend(FakeHttpServer& server)
{
    QStandardPaths::setTestModeEnabled(true);
    ZelvoClient::shared().setTimeoutMs(5000);
    return server.listen();
}

// init: no scripts, no recorded requests, the app talking to the server,
// an empty token store.
inline void resetFakeBackend(FakeHttpServer& server)
{
    server.reset();
    InstanceConfig::shared().setBaseUrl(server.baseUrl());
    TokenStore::useBackendForShared(makeMemoryBackend());
}

} // namespace glimmora::testing
