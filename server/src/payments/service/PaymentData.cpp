#include "payments/service/PaymentData.h"

#include "payments/EpcQr.h"
#include "payments/Nano.h"

namespace zelvo::payments {

Outcome<nlohmann::json> orderPaymentData(const PaymentSettings& settings, const PayableOrder& order)
{
    using Result = Outcome<nlohmann::json>;
    nlohmann::json out = nlohmann::json::object();
    if (settings.giro) {
        const auto& g = *settings.giro;
        const auto epc = epcPayload({g.beneficiary, g.iban, g.bic, order.amountCents, order.reference});
        if (!epc)
            return Result::failure(epc.error());
        out["epc"] = epc.value();
    }
    if (settings.nano) {
        const auto request =
            nanoPaymentRequest(settings.nano->address, order.amountCents, settings.nano->rate, order.id);
        if (!request)
            return Result::failure(request.error());
        out["nano"] = {{"address", request.value().address},
                       {"uri", request.value().uri},
                       {"amount_display", request.value().amountDisplay}};
    }
    return Result::success(std::move(out));
}

} // namespace zelvo::payments
