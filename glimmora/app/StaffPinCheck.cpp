#include "StaffPinCheck.h"

#include "ApiError.h"
#include "Endpoints.h"
#include "ScreenRequest.h"
#include "ZelvoClient.h"

namespace glimmora {

void StaffPinCheck::check(const QString& pin)
{
    if (busy_)
        return;
    if (pin.trimmed().isEmpty()) {
        error_ = QStringLiteral("Bitte die Admin-PIN eingeben.");
        emit changed();
        return;
    }
    checkTask(pin);
}

void StaffPinCheck::reset()
{
    if (error_.isEmpty() && !busy_)
        return;
    error_.clear();
    emit changed();
}

QCoro::Task<> StaffPinCheck::checkTask(QString pin)
{
    if (!hasContext())
        co_return;
    busy_ = true;
    error_.clear();
    emit changed();
    QueryFields fields;
    fields[QString::fromLatin1("pin")] = pin;
    std::optional<QString> failure;
    try {
        // In the body, as the admin login sends it: a query lands in logs.
        if (!co_await request(this, context().client().postForm(QString::fromLatin1(Endpoints::login), fields)))
            co_return; // the kiosk page closed meanwhile
    } catch (const RequestError& e) {
        failure = e.description();
    }
    busy_ = false;
    error_ = failure.value_or(QString());
    emit changed();
    if (!failure)
        emit accepted();
}

} // namespace glimmora
