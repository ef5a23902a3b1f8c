#pragma once

// The stand's card printer as IPP sees it: a CUPS queue on this machine or a
// printer's own ipp:// or ipps:// address. Nothing here knows orders, the
// database or the HTTP server; the card printer drives it from its thread.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo::printing {

// The printer could not be asked or refused a request; `what()` is for the
// log, never for visitors.
class PrintError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class PrinterState { unreachable, idle, processing, stopped };

struct PrinterStatus {
    PrinterState state = PrinterState::unreachable;
    // printer-state-reasons without "none", "-report" ones and the
    // "-error"/"-warning" suffix: which of them stop a card is the keyword's
    // business (see germanReason).
    std::vector<std::string> reasons;
    std::string message; // printer-state-message, the printer's own words
};

enum class JobState { pending, held, processing, stopped, canceled, aborted, completed, unknown };

struct JobStatus {
    JobState state = JobState::unknown;
    std::vector<std::string> reasons;
    std::string message;
};

// How a card goes onto the printer's media, chosen from what it says it
// takes: the card with its bleed on a custom size, else a borderless postcard
// size with the bleed trimmed off ("fill"), else whatever it has, scaled to fit.
struct Media {
    std::string name; // media-size-name, empty for a custom size
    int widthHmm = 0; // hundredths of a millimetre
    int heightHmm = 0;
    bool borderless = false;
    std::string scaling; // print-scaling, empty when the printer does not know it
};

class PrintQueue {
public:
    virtual ~PrintQueue() = default;
    virtual PrinterStatus status() = 0;
    // Submits one PDF as one copy; returns the printer's job id.
    virtual int submit(const std::string& pdfPath, const std::string& jobName) = 0;
    virtual JobStatus job(int jobId) = 0;
    // A job of ours by its name, for a submit whose answer was lost.
    virtual std::optional<int> findJob(const std::string& jobName) = 0;
};

// `target`: a CUPS queue name (on the local cupsd) or an ipp:// / ipps:// URI.
// Throws std::invalid_argument for a target that is neither.
std::unique_ptr<PrintQueue> openPrintQueue(const std::string& target);

// Whether `target` would be accepted by openPrintQueue; for the settings check.
bool validPrintTarget(const std::string& target);

// The German words for what keeps a printer from printing, for the console
// and `cards show`: "Drucker: kein Papier". Empty when nothing does.
std::string germanReason(const PrinterStatus& status);
std::string germanReason(const JobStatus& job);

// Whether the printer would take a new job now.
bool ready(const PrinterStatus& status);

// The card's size with its bleed, in hundredths of a millimetre.
constexpr int kCardWidthHmm = 10500 + 2 * 300;
constexpr int kCardHeightHmm = 14800 + 2 * 300;

} // namespace zelvo::printing
