#pragma once
// System log: loggers with a subsystem, a category and a level, plus the plain
// "Torvane Desktop: ..." lines. Records go to one process-wide sink: the systemd
// journal when it runs, standard error otherwise, or a capture sink in tests.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::log {

enum class Level { Default, Debug, Error };

struct Record {
    std::string subsystem;  // empty for plain program lines
    std::string category;
    Level level = Level::Default;
    std::string message;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

// The program's name in the journal (SYSLOG_IDENTIFIER, what `journalctl -t`
// selects): "TorvaneDesktop" unless the program sets its own, first thing in main.
void setProgramIdentifier(std::string identifier);
std::string programIdentifier();

// Installs the sink every logger writes to; returns the previous one.
std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink);
// The journal if its socket exists, else standard error.
std::shared_ptr<Sink> makeSystemSink();
// Sends records in the journal's native protocol to the socket at the path.
std::shared_ptr<Sink> makeJournalSink(std::string socketPath);
// One line per record on standard error, control characters escaped.
std::shared_ptr<Sink> makeStderrSink();

void write(const Record& record);

class Logger {
public:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    void log(Level level, std::string message) const {
        write(Record{subsystem_, category_, level, std::move(message)});
    }
    void notice(std::string message) const { log(Level::Default, std::move(message)); }
    void debug(std::string message) const { log(Level::Debug, std::move(message)); }
    void error(std::string message) const { log(Level::Error, std::move(message)); }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

// A plain program line (the caller writes the "Torvane Desktop: " prefix).
void programLine(std::string line);

// Keeps every record; tests install it to assert what was (and was not) logged.
class CaptureSink final : public Sink {
public:
    void write(const Record& record) override;
    std::vector<Record> records() const;
    std::vector<std::string> messages() const;
    bool contains(std::string_view message) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// Installs a capture sink for the lifetime of the object.
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    CaptureSink& sink() { return *sink_; }

private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<Sink> previous_;
};

}  // namespace torvane::log
