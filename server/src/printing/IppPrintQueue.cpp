#include "printing/PrintQueue.h"

#include <cups/cups.h>
#include <cups/ipp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace zelvo::printing {
namespace {

// A printer that does not answer within this keeps the card printer's
// thread no longer than a short pause; the next pass asks again.
constexpr int kConnectMs = 5000;

struct HttpClose {
    void operator()(http_t* h) const { httpClose(h); }
};
struct IppDelete {
    void operator()(ipp_t* i) const { ippDelete(i); }
};
using Http = std::unique_ptr<http_t, HttpClose>;
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

bool hasScheme(const std::string& s, const char* scheme)
{
    const size_t n = std::strlen(scheme);
    return s.size() > n + 3 && s.compare(0, n, scheme) == 0 && s.compare(n, 3, "://") == 0;
}

// A queue name as lpadmin allows it: printable, no space, slash or '#'.
bool validQueueName(const std::string& name)
{
    if (name.empty() || name.size() > 127)
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '/' && c != '#'; });
}

std::vector<std::string> strings(ipp_attribute_t* a)
{
    std::vector<std::string> out;
    for (int i = 0; a && i < ippGetCount(a); ++i)
        if (const char* s = ippGetString(a, i, nullptr))
            out.emplace_back(s);
    return out;
}

std::vector<std::string> blockingReasons(ipp_attribute_t* a)
{
    std::vector<std::string> out;
    for (auto& r : strings(a)) {
        if (r == "none")
            continue;
        const auto ends = [&](std::string_view suffix) {
            return r.size() > suffix.size() && r.compare(r.size() - suffix.size(), suffix.size(), suffix) == 0;
        };
        // Reports are news, not trouble. Printers differ on whether an empty
        // tray is a warning or an error; the keyword decides, not the suffix.
        if (ends("-report"))
            continue;
        if (ends("-error"))
            r.resize(r.size() - 6);
        else if (ends("-warning"))
            r.resize(r.size() - 8);
        out.push_back(std::move(r));
    }
    return out;
}

bool contains(const std::vector<std::string>& v, std::string_view s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

class IppPrintQueue final : public PrintQueue {
public:
    IppPrintQueue(std::string host, int port, http_encryption_t encryption, std::string resource, std::string uri)
        : host_(std::move(host)), port_(port), encryption_(encryption), resource_(std::move(resource)),
          uri_(std::move(uri))
    {
    }

    PrinterStatus status() override
    {
        PrinterStatus st;
        Http http = connect();
        if (!http)
            return st;
        static const std::array<const char*, 3> wanted{"printer-state", "printer-state-reasons",
                                                       "printer-state-message"};
        Ipp reply = ask(http.get(), IPP_OP_GET_PRINTER_ATTRIBUTES, wanted.data(), int(wanted.size()));
        if (!reply)
            return st;
        switch (ippGetInteger(ippFindAttribute(reply.get(), "printer-state", IPP_TAG_ENUM), 0)) {
        case IPP_PSTATE_IDLE:
            st.state = PrinterState::idle;
            break;
        case IPP_PSTATE_PROCESSING:
            st.state = PrinterState::processing;
            break;
        case IPP_PSTATE_STOPPED:
            st.state = PrinterState::stopped;
            break;
        default:
            return st;
        }
        st.reasons = blockingReasons(ippFindAttribute(reply.get(), "printer-state-reasons", IPP_TAG_KEYWORD));
        if (const char* m =
                ippGetString(ippFindAttribute(reply.get(), "printer-state-message", IPP_TAG_TEXT), 0, nullptr))
            st.message = m;
        return st;
    }

    int submit(const std::string& pdfPath, const std::string& jobName) override
    {
        Http http = connect();
        if (!http)
            throw PrintError("printer not reachable: " + std::string(cupsLastErrorString()));
        const Media media = chooseMedia(http.get());
        ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri_.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, jobName.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
        ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 1);
        if (media.widthHmm > 0) {
            ipp_t* col = ippNew();
            ipp_t* size = ippNew();
            ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", media.widthHmm);
            ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", media.heightHmm);
            ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
            ippDelete(size);
            if (!media.name.empty())
                ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-size-name", nullptr, media.name.c_str());
            if (media.borderless)
                for (const char* edge :
                     {"media-bottom-margin", "media-left-margin", "media-right-margin", "media-top-margin"})
                    ippAddInteger(col, IPP_TAG_ZERO, IPP_TAG_INTEGER, edge, 0);
            ippAddCollection(request, IPP_TAG_JOB, "media-col", col);
            ippDelete(col);
        }
        if (!media.scaling.empty())
            ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-scaling", nullptr, media.scaling.c_str());
        if (!duplex_.empty())
            ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, duplex_.c_str());
        Ipp reply(cupsDoFileRequest(http.get(), request, resource_.c_str(), pdfPath.c_str()));
        if (!reply || cupsLastError() > IPP_STATUS_OK_CONFLICTING)
            throw PrintError("printer refused the job: " + std::string(cupsLastErrorString()));
        ipp_attribute_t* id = ippFindAttribute(reply.get(), "job-id", IPP_TAG_INTEGER);
        if (!id)
            throw PrintError("printer answered without a job id");
        return ippGetInteger(id, 0);
    }

    JobStatus job(int jobId) override
    {
        JobStatus js;
        Http http = connect();
        if (!http)
            return js;
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri_.c_str());
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        static const std::array<const char*, 3> wanted{"job-state", "job-state-reasons", "job-state-message"};
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", int(wanted.size()), nullptr,
                      wanted.data());
        Ipp reply(cupsDoRequest(http.get(), request, resource_.c_str()));
        if (!reply)
            return js;
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
            // A printer forgets old jobs; one it no longer knows is not ours to wait for.
            js.state = JobState::canceled;
            return js;
        }
        if (cupsLastError() > IPP_STATUS_OK_CONFLICTING)
            return js;
        js.state = fromIpp(ippGetInteger(ippFindAttribute(reply.get(), "job-state", IPP_TAG_ENUM), 0));
        js.reasons = blockingReasons(ippFindAttribute(reply.get(), "job-state-reasons", IPP_TAG_KEYWORD));
        if (const char* m = ippGetString(ippFindAttribute(reply.get(), "job-state-message", IPP_TAG_TEXT), 0, nullptr))
            js.message = m;
        return js;
    }

    std::optional<int> findJob(const std::string& jobName) override
    {
        Http http = connect();
        if (!http)
            throw PrintError("printer not reachable: " + std::string(cupsLastErrorString()));
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri_.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
        static const std::array<const char*, 2> wanted{"job-id", "job-name"};
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", int(wanted.size()), nullptr,
                      wanted.data());
        Ipp reply(cupsDoRequest(http.get(), request, resource_.c_str()));
        if (!reply || cupsLastError() > IPP_STATUS_OK_CONFLICTING)
            throw PrintError("printer did not list its jobs: " + std::string(cupsLastErrorString()));
        // Jobs come one attribute group each; the id and the name of one job
        // sit between two group separators.
        int id = 0;
        std::string name;
        for (ipp_attribute_t* a = ippFirstAttribute(reply.get()); a; a = ippNextAttribute(reply.get())) {
            if (!ippGetName(a)) {
                id = 0;
                name.clear();
                continue;
            }
            if (ippGetGroupTag(a) != IPP_TAG_JOB)
                continue;
            if (std::strcmp(ippGetName(a), "job-id") == 0)
                id = ippGetInteger(a, 0);
            else if (std::strcmp(ippGetName(a), "job-name") == 0)
                if (const char* s = ippGetString(a, 0, nullptr))
                    name = s;
            if (id > 0 && name == jobName)
                return id;
        }
        return std::nullopt;
    }

private:
    static JobState fromIpp(int s)
    {
        switch (s) {
        case IPP_JSTATE_PENDING:
            return JobState::pending;
        case IPP_JSTATE_HELD:
            return JobState::held;
        case IPP_JSTATE_PROCESSING:
            return JobState::processing;
        case IPP_JSTATE_STOPPED:
            return JobState::stopped;
        case IPP_JSTATE_CANCELED:
            return JobState::canceled;
        case IPP_JSTATE_ABORTED:
            return JobState::aborted;
        case IPP_JSTATE_COMPLETED:
            return JobState::completed;
        default:
            return JobState::unknown;
        }
    }

    Http connect()
    {
        return Http(httpConnect2(host_.c_str(), port_, nullptr, AF_UNSPEC, encryption_, 1, kConnectMs, nullptr));
    }

    Ipp ask(http_t* http, ipp_op_t op, const char* const* wanted, int count)
    {
        ipp_t* request = ippNewRequest(op);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri_.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", count, nullptr, wanted);
        Ipp reply(cupsDoRequest(http, request, resource_.c_str()));
        if (!reply || cupsLastError() > IPP_STATUS_OK_CONFLICTING)
            return nullptr;
        return reply;
    }

    // Asked once per submit: a printer's loaded media may change between cards.
    Media chooseMedia(http_t* http)
    {
        static const std::array<const char*, 9> wanted{"media-supported",
                                                       "media-size-supported",
                                                       "media-col-database",
                                                       "media-bottom-margin-supported",
                                                       "media-left-margin-supported",
                                                       "media-right-margin-supported",
                                                       "media-top-margin-supported",
                                                       "print-scaling-supported",
                                                       "sides-supported"};
        Media m;
        Ipp caps = ask(http, IPP_OP_GET_PRINTER_ATTRIBUTES, wanted.data(), int(wanted.size()));
        if (!caps)
            return m;
        const auto scalings = strings(ippFindAttribute(caps.get(), "print-scaling-supported", IPP_TAG_KEYWORD));
        const auto sides = strings(ippFindAttribute(caps.get(), "sides-supported", IPP_TAG_KEYWORD));
        // The card is landscape: its back is read after turning it over the short edge.
        duplex_ = contains(sides, "two-sided-short-edge") ? "two-sided-short-edge" : "";
        bool zeroMargins = true;
        for (const char* edge : {"media-bottom-margin-supported", "media-left-margin-supported",
                                 "media-right-margin-supported", "media-top-margin-supported"}) {
            ipp_attribute_t* a = ippFindAttribute(caps.get(), edge, IPP_TAG_INTEGER);
            bool zero = false;
            for (int i = 0; a && i < ippGetCount(a); ++i)
                zero = zero || ippGetInteger(a, i) == 0;
            zeroMargins = zeroMargins && zero;
        }
        // A custom size range that holds the card with its bleed.
        if (ipp_attribute_t* sizes = ippFindAttribute(caps.get(), "media-size-supported", IPP_TAG_BEGIN_COLLECTION)) {
            for (int i = 0; i < ippGetCount(sizes); ++i) {
                ipp_t* size = ippGetCollection(sizes, i);
                ipp_attribute_t* x = ippFindAttribute(size, "x-dimension", IPP_TAG_RANGE);
                ipp_attribute_t* y = ippFindAttribute(size, "y-dimension", IPP_TAG_RANGE);
                if (!x || !y)
                    continue;
                int xu = 0, yu = 0;
                const int xl = ippGetRange(x, 0, &xu);
                const int yl = ippGetRange(y, 0, &yu);
                if (xl <= kCardWidthHmm && kCardWidthHmm <= xu && yl <= kCardHeightHmm && kCardHeightHmm <= yu) {
                    m.widthHmm = kCardWidthHmm;
                    m.heightHmm = kCardHeightHmm;
                    m.borderless = zeroMargins;
                    m.scaling = contains(scalings, "none") ? "none" : "";
                    return m;
                }
            }
        }
        const auto names = strings(ippFindAttribute(caps.get(), "media-supported", IPP_TAG_KEYWORD));
        struct Known {
            const char* name;
            int w, h;
        };
        static constexpr std::array<Known, 3> postcards{{{"iso_a6_105x148mm", 10500, 14800},
                                                         {"jpn_hagaki_100x148mm", 10000, 14800},
                                                         {"na_index-4x6_4x6in", 10160, 15240}}};
        for (const auto& k : postcards) {
            if (!contains(names, k.name))
                continue;
            m.name = k.name;
            m.widthHmm = k.w;
            m.heightHmm = k.h;
            m.borderless = zeroMargins;
            // Borderless, the bleed is what the printer trims; with margins
            // the whole card is shrunk onto the printable area instead.
            const char* want = zeroMargins ? "fill" : "fit";
            m.scaling = contains(scalings, want) ? want : "";
            return m;
        }
        m.scaling = contains(scalings, "fit") ? "fit" : "";
        return m;
    }

    std::string host_;
    int port_;
    http_encryption_t encryption_;
    std::string resource_;
    std::string uri_;
    std::string duplex_;
};

} // namespace

bool validPrintTarget(const std::string& target)
{
    if (hasScheme(target, "ipp") || hasScheme(target, "ipps")) {
        char scheme[32], user[256], host[256], resource[1024];
        int port = 0;
        return httpSeparateURI(HTTP_URI_CODING_ALL, target.c_str(), scheme, sizeof scheme, user, sizeof user, host,
                               sizeof host, &port, resource, sizeof resource) >= HTTP_URI_STATUS_OK &&
            host[0] != '\0';
    }
    return target.find("://") == std::string::npos && validQueueName(target);
}

std::unique_ptr<PrintQueue> openPrintQueue(const std::string& target)
{
    if (!validPrintTarget(target))
        throw std::invalid_argument("not a CUPS queue name or ipp:// address: " + target);
    if (hasScheme(target, "ipp") || hasScheme(target, "ipps")) {
        char scheme[32], user[256], host[256], resource[1024];
        int port = 0;
        httpSeparateURI(HTTP_URI_CODING_ALL, target.c_str(), scheme, sizeof scheme, user, sizeof user, host,
                        sizeof host, &port, resource, sizeof resource);
        const auto enc = std::strcmp(scheme, "ipps") == 0 ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED;
        return std::make_unique<IppPrintQueue>(host, port, enc, resource, target);
    }
    // The local scheduler, wherever cupsd listens (usually its domain socket).
    const std::string resource = "/printers/" + target;
    return std::make_unique<IppPrintQueue>(cupsServer(), ippPort(), cupsEncryption(), resource,
                                           "ipp://localhost" + resource);
}

bool ready(const PrinterStatus& status)
{
    return (status.state == PrinterState::idle || status.state == PrinterState::processing) &&
        germanReason(status).empty();
}

namespace {

// The reasons a stand's team can act on, in the words of the console.
std::string wordsFor(const std::vector<std::string>& reasons)
{
    struct Word {
        const char* keyword;
        const char* german;
    };
    static constexpr std::array<Word, 12> words{{
        {"media-empty", "kein Papier"},
        {"media-needed", "kein Papier"},
        {"media-jam", "Papierstau"},
        {"door-open", "Klappe offen"},
        {"cover-open", "Klappe offen"},
        {"input-tray-missing", "Papierfach fehlt"},
        {"marker-supply-empty", "Farbe leer"},
        {"toner-empty", "Farbe leer"},
        {"offline", "nicht bereit"},
        {"shutdown", "ausgeschaltet"},
        {"paused", "angehalten"},
        {"moving-to-paused", "angehalten"},
    }};
    for (const auto& r : reasons)
        for (const auto& w : words)
            if (r == w.keyword)
                return std::string("Drucker: ") + w.german;
    return {};
}

} // namespace

std::string germanReason(const PrinterStatus& status)
{
    switch (status.state) {
    case PrinterState::unreachable:
        return "Drucker nicht erreichbar";
    case PrinterState::stopped: {
        const auto w = wordsFor(status.reasons);
        return w.empty() ? "Drucker: angehalten" : w;
    }
    case PrinterState::idle:
    case PrinterState::processing:
        break;
    }
    // An idle printer with a blocking reason (out of cards between jobs).
    return wordsFor(status.reasons);
}

std::string germanReason(const JobStatus& job)
{
    switch (job.state) {
    case JobState::held:
        return "Druckauftrag angehalten";
    case JobState::stopped: {
        const auto w = wordsFor(job.reasons);
        return w.empty() ? "Drucker: angehalten" : w;
    }
    case JobState::canceled:
        return "Druckauftrag abgebrochen";
    case JobState::aborted:
        return "Druckauftrag fehlgeschlagen";
    default:
        return {};
    }
}

} // namespace zelvo::printing
