#include "platform/Log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <systemd/sd-journal.h>

namespace torvane::log {
namespace {

std::mutex sinkMutex;
std::shared_ptr<Sink>& currentSink() {
    static std::shared_ptr<Sink> sink;
    return sink;
}

int priorityOf(Level level) {
    switch (level) {
    case Level::Debug: return LOG_DEBUG;
    case Level::Error: return LOG_ERR;
    case Level::Default: break;
    }
    return LOG_NOTICE;
}

const char* levelName(Level level) {
    switch (level) {
    case Level::Debug: return "debug";
    case Level::Error: return "error";
    case Level::Default: break;
    }
    return "default";
}

class JournalSink final : public Sink {
public:
    void write(const Record& r) override {
        if (r.subsystem.empty()) {
            sd_journal_send("MESSAGE=%s", r.message.c_str(), "PRIORITY=%d", priorityOf(r.level),
                            "SYSLOG_IDENTIFIER=TorvaneDesktop", nullptr);
        } else {
            sd_journal_send("MESSAGE=%s", r.message.c_str(), "PRIORITY=%d", priorityOf(r.level),
                            "SYSLOG_IDENTIFIER=TorvaneDesktop", "TORVANE_SUBSYSTEM=%s",
                            r.subsystem.c_str(), "TORVANE_CATEGORY=%s", r.category.c_str(),
                            nullptr);
        }
    }
};

class StderrSink final : public Sink {
public:
    void write(const Record& r) override {
        std::string line;
        if (!r.subsystem.empty()) {
            line = "[" + r.subsystem + ":" + r.category + "] " + levelName(r.level) + ": ";
        }
        line += r.message;
        line += '\n';
        // One write per record so that lines of concurrent writers do not interleave.
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    }
};

}  // namespace

std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sinkMutex);
    std::swap(currentSink(), sink);
    return sink;
}

std::shared_ptr<Sink> makeSystemSink() {
    struct stat st {};
    if (::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode)) {
        return std::make_shared<JournalSink>();
    }
    return std::make_shared<StderrSink>();
}

void write(Record record) {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(sinkMutex);
        if (!currentSink()) currentSink() = makeSystemSink();
        sink = currentSink();
    }
    sink->write(record);
}

void programLine(std::string line) { write(Record{{}, {}, Level::Default, std::move(line)}); }

void CaptureSink::write(const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> CaptureSink::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(records_.size());
    for (const auto& r : records_) out.push_back(r.message);
    return out;
}

bool CaptureSink::contains(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(),
                       [&](const Record& r) { return r.message == message; });
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

ScopedCapture::ScopedCapture()
    : sink_(std::make_shared<CaptureSink>()), previous_(setSink(sink_)) {}

ScopedCapture::~ScopedCapture() { setSink(previous_); }

}  // namespace torvane::log
