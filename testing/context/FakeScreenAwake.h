#pragma once

#include "ScreenAwake.h"

#include <QStringList>

namespace glimmora::testing {

// Counts what a kiosk asks of the screen saver; a test context's own.
class FakeScreenAwake final : public ScreenAwake {
public:
    void hold(const QString& reason) override
    {
        ++held;
        reasons << reason;
    }
    void release() override
    {
        --held;
        ++releases;
    }

    int held = 0;
    int releases = 0;
    QStringList reasons;
};

} // namespace glimmora::testing
