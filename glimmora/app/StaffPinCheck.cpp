#include "StaffPinCheck.h"

#include "ApiError.h"
#include "Endpoints.h"
#include "ZelvoClient.h"

#include <QPointer>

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
    QPointer self(this);
    busy_ = true;
    error_.clear();
    emit changed();
    QueryFields fields;
    fields[QString::fromLatin1("pin")] = pin;
    std::optional<QString> failure;
    try {
        // In the body, as the admin login sends it: a query lands in logs.
        co_await context().client().postForm(QString::fromLatin1(Endpoints::login), fields);
    } catch (const RequestError& e) {
        failure = e.description();
    }
    if (!self)
        co_return;
    busy_ = false;
    error_ = failure.value_or(QString());
    emit changed();
    if (!failure)
        emit accepted();
}

} // namespace glimmora
