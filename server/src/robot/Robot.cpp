#include "robot/Robot.h"

#include "area/Access.h"
#include "area/Replies.h"
#include "selfie/Codes.h"
#include "stand/Crypto.h"
#include "upload/Upload.h"

#include <mutex>

namespace zelvo {
namespace {

using json = nlohmann::json;

constexpr int64_t kDoneUploadGraceMs = 30 * 1000; // robot may add photos to a just-done job

Reply robotStatus(Stand& stand, const Request& r)
{
    std::shared_lock lock(stand.lock());
    auto check = deviceFor(stand.reader(), r, DeviceKind::Robot);
    if (check.error)
        return *check.error;
    stand.sawDevice(check.device->id, stand.nowMs());
    return ok(json{{"name", check.device->name}});
}

Reply pollAnswer(Stand& stand, Store& s, const Device& robot, int64_t now)
{
    json b{{"name", robot.name}, {"zoom", robot.zoom}};
    if (robot.crop)
        b["crop"] = json{{"x", robot.crop->x}, {"y", robot.crop->y}, {"w", robot.crop->w}, {"h", robot.crop->h}};
    b["selfie_code"] = json{{"code", robot.selfieCode}};
    if (!robot.shutter.empty())
        b["shutter"] = robot.shutter;
    if (auto job = s.pendingJobOfRobot(robot.id, now, stand.missMs()))
        if (job->visitorToken)
            b["job"] = jobJson(*job, *job->visitorToken);
    return answer(b);
}

Reply robotPoll(Stand& stand, const Request& r)
{
    const int64_t now = stand.nowMs();
    {
        // The common case only reads; renewing the code needs the writer.
        std::shared_lock lock(stand.lock());
        Store& s = stand.reader();
        auto check = deviceFor(s, r, DeviceKind::Robot);
        if (check.error)
            return *check.error;
        stand.sawDevice(check.device->id, now);
        if (codeIsFresh(stand.config(), *check.device, now))
            return pollAnswer(stand, s, *check.device, now);
    }
    // A new code is a write: waiting for another program's write lock must
    // not hold up every other request.
    return stand.whenWritable([&](Store& s, Transaction& t) -> Reply {
        auto check = deviceFor(s, r, DeviceKind::Robot);
        if (check.error)
            return *check.error;
        freshCode(stand, *check.device, now, false);
        t.commit();
        return pollAnswer(stand, s, *check.device, now);
    });
}

Reply robotCrop(Stand& stand, const Request& r)
{
    std::lock_guard lock(stand.lock());
    auto check = deviceFor(stand.writer(), r, DeviceKind::Robot);
    if (check.error)
        return *check.error;
    const std::string* zoomText = r.field("zoom");
    if (!zoomText)
        return missing("zoom");
    const auto zoom = parseDecimal(*zoomText, 2, 4);
    if (!zoom || *zoom < 1.0 || *zoom > 4.0)
        return fail(400, "Der Zoom muss zwischen 1.0 und 4.0 liegen.");
    std::optional<Crop> crop;
    if (const std::string* c = r.field("crop")) {
        double v[4];
        std::size_t start = 0;
        for (int i = 0; i < 4; ++i) {
            const auto comma = c->find(',', start);
            if ((i < 3) != (comma != std::string::npos))
                return invalid("crop");
            const auto part = parseDecimal(
                std::string_view(*c).substr(start, comma == std::string::npos ? std::string::npos : comma - start), 1,
                6);
            if (!part)
                return invalid("crop");
            v[i] = *part;
            start = comma + 1;
        }
        constexpr double eps = 1e-9;
        if (v[2] <= 0 || v[3] <= 0 || v[0] + v[2] > 1 + eps || v[1] + v[3] > 1 + eps)
            return fail(400, "Der Bildausschnitt muss im Bild liegen und eine Fläche haben.");
        crop = Crop{v[0], v[1], v[2], v[3]};
    }
    if (!stand.limits().cropChanges.tryAcquire(std::to_string(check.device->id), stand.nowMs()))
        return fail(429, kTooMany);
    stand.writer().setCropZoom(check.device->id, crop, *zoom);
    return ok();
}

Reply robotUpload(Stand& stand, const Request& r)
{
    const std::string* jobId = r.field("job");
    const std::string* visitor = r.field("visitor_token");
    const Stored stored = storeUpload(
        stand, r, DeviceKind::Robot, "selfie", jobId,
        [&](int64_t robotId, int64_t now) -> Admission {
            if (!jobId)
                return {missing("job")};
            if (!visitor)
                return {missing("visitor_token")};
            const auto job = stand.writer().jobById(*jobId);
            if (!job)
                return {fail(404, "Auftrag nicht gefunden.")};
            TokenHash vh = hashToken(*visitor);
            if (!hashesEqual(vh, job->visitorHash.data(), job->visitorHash.size()))
                return {fail(403, "Besucher-Token passt nicht zum Auftrag.")};
            // The job's robot made anew (revoked, a new token typed in) while
            // the photo waited on the kiosk: the same kiosk, a new device. The
            // photo cannot finish another device's job, but the visitor posed
            // for it, so it goes into the round as a plain photo, as this
            // device's manual photos do. A refusal here would be taken for a
            // refused token and hold back every later photo of the kiosk.
            if (job->robotId != robotId)
                return {std::nullopt, true};
            // A photo that reaches us after its job was missed, or after the
            // job's grace (the kiosk kept it while the network was away), was
            // still taken of someone who posed: it goes into the round's gallery
            // as a plain photo, and the job stays as it is.
            if (!job->photoId && now >= job->captureAtMs + stand.missMs())
                return {std::nullopt, true};
            if (job->photoId && now >= job->doneMs.value_or(0) + kDoneUploadGraceMs)
                return {std::nullopt, true};
            return {};
        },
        "robot");
    if (stored.error)
        return *stored.error;
    // The kiosk reads "photo_id" here; "ok" marks the answers whose success alone counts.
    return answer(json{{"photo_id", *stored.photoId}});
}

Reply robotManual(Stand& stand, const Request& r)
{
    const Stored stored = storeUpload(stand, r, DeviceKind::Robot, "robot", nullptr);
    if (stored.error)
        return *stored.error;
    return ok(json{{"photo_id", *stored.photoId}});
}

} // namespace

void registerRobotArea(Router& router, Stand& stand)
{
    router.any("robot_status", [&stand](const Request& r) { return robotStatus(stand, r); });
    router.any("robot_poll", [&stand](const Request& r) { return robotPoll(stand, r); });
    router.any("robot_crop", [&stand](const Request& r) { return robotCrop(stand, r); });
    addUploadAction(router, stand, "robot_upload", DeviceKind::Robot,
                    [&stand](const Request& r) { return robotUpload(stand, r); });
    addUploadAction(router, stand, "robot_manual", DeviceKind::Robot,
                    [&stand](const Request& r) { return robotManual(stand, r); });
}

} // namespace zelvo
