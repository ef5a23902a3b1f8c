#pragma once

#include "ScreenAwake.h"

#include <QStringList>

namespace glimmora::testing {

// Counts what the kiosk asks of the screen saver; installed for one test.
class FakeScreenAwake final : public ScreenAwake {
public:
    FakeScreenAwake() { ScreenAwake::setShared(this); }
    ~FakeScreenAwake() override { ScreenAwake::setShared(nullptr); }
    void hold(const QString& reason) override
    {
        ++held;
        reasons << reason;
    }
    void release() override { --held; ++releases; }

    int held = 0;
    int releases = 0;
    QStringList reasons;
};

} // namespace glimmora::testing
