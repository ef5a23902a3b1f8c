#pragma once

#include "CameraBackend.h"
#include "CameraThreads.h"
#include "RobotCamera.h"
#include "ScreenAwake.h"
#include "TimeSource.h"
#include "TokenStore.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace glimmora {

class ClockSync;
class Drafts;
class InstanceConfig;
class NotificationCenter;
class RobotCamera;
class StartupGate;
class UploadOutbox;
class ZelvoClient;

// Removes a JPEG's metadata; nothing when it cannot vouch for the result.
using PhotoStripper = std::function<std::optional<std::vector<unsigned char>>(std::span<const unsigned char>)>;

// The services every screen works with, made once by the app and living as
// long as it does. Screens get it handed (a screen model's `context`
// property, set by the page that shows it), never look it up. The context
// owns every service; tests build their own with fakes through Parts.
class AppContext : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app")
    // For pages: the camera of the robot kiosk, made when first read.
    Q_PROPERTY(glimmora::RobotCamera* camera READ cameraObject CONSTANT)
public:
    // What differs between the app and a test; anything left empty is the
    // real thing.
    struct Parts {
        std::unique_ptr<TimeSource> time;                       // the system's clocks
        std::unique_ptr<CredentialBackend> credentials;         // the Secret Service
        std::function<std::unique_ptr<CameraBackend>()> camera; // the machine's camera
        std::unique_ptr<ScreenAwake> screenAwake;               // the desktop's screen saver
        std::optional<QString> settingsFile;                    // InstanceConfig::userSettingsFile()
        std::optional<QString> outboxFolder;                    // the app's data folder + "/outbox"
        PhotoStripper photoStripper;                            // the photo pipeline's own (photometa)
    };

    explicit AppContext(Parts parts = {}, QObject* parent = nullptr);
    ~AppContext() override;

    TimeSource& time() const;
    InstanceConfig& instance() const;
    ZelvoClient& client() const;
    TokenStore& tokens() const;
    ClockSync& clock() const;
    // Made on first use: only the robot kiosk opens a camera.
    RobotCamera& camera() const;
    RobotCamera* cameraObject() const { return &camera(); }
    // The threads the QR scanner's cameras run on; waited for when the
    // context goes, so no camera is left open behind the app.
    CameraThreads& cameraThreads() const;
    ScreenAwake& screenAwake() const;
    NotificationCenter& notifications() const;
    StartupGate& startupGate() const;
    // Made on first use, after the tokens are loaded: photos waiting for
    // the backend, one folder for the whole app.
    UploadOutbox& outbox() const;
    // Unsent input of closed screens, for the run only.
    Drafts& drafts() const;
    // What the photo pipeline strips metadata with; empty: its own.
    const PhotoStripper& photoStripper() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace glimmora
