#pragma once

#include "UserError.h"

#include <QNetworkReply>
#include <QString>

namespace glimmora {

// Everything a request can fail with. Screens catch this and show
// description(); they look for ApiError first when the status matters.
class RequestError : public UserError {};

// The backend answered with a status of 400 or above (or no HTTP answer at
// all, as 500). message is the German text shown to the user.
class ApiError final : public RequestError {
public:
    ApiError(int status, QString message);
    QString description() const override { return message; }

    int status;
    QString message;
};

// No answer: no connection, time-out, TLS failure, refused redirect,
// cancellation. The description is the network layer's own text.
class TransportError final : public RequestError {
public:
    TransportError(QNetworkReply::NetworkError code, QString text);
    QString description() const override { return text; }

    QNetworkReply::NetworkError code;
    QString text;
};

} // namespace glimmora
