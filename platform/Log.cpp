/*
 * Routes each record from write() to one shared sink, picked on first use if none was installed.
 * One mutex guards the sink pointer and another the program identifier; the sink is called with
 * neither held, so it has to cope with concurrent calls. The capture classes swap in a sink that
 * stores records in memory and put the earlier one back afterwards.
 */
#include "platform/Log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/Text.h"
#include "platform/UniqueFd.h"

namespace torvane::log {
namespace {

std::mutex sinkMutex;
// Hands out a reference, so callers hold sinkMutex while they use it. Being local, the pointer
// exists from the first call on, even one made during static initialisation.
std::shared_ptr<Sink>& currentSink() {
    static std::shared_ptr<Sink> sink;
    return sink;
}

std::mutex identifierMutex;
std::string& currentIdentifier() {
    static std::string identifier = "TorvaneDesktop";
    return identifier;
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

constexpr const char* journalSocket = "/run/systemd/journal/socket";

// Speaks the journal's native datagram protocol directly: linking the journal
// library would load a cryptography stack into every start of the program,
// the notify parent included.
class JournalSink final : public Sink {
public:
    // The socket stays unconnected and each send names the path anew, so a journal that restarts
    // is reached again without a new descriptor.
    explicit JournalSink(std::string socketPath)
        : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)), path_(std::move(socketPath)) {}

    void write(const Record& r) override {
        std::string datagram;
        field(datagram, "MESSAGE", r.message);
        field(datagram, "PRIORITY", std::to_string(priorityOf(r.level)));
        field(datagram, "SYSLOG_IDENTIFIER", programIdentifier());
        if (!r.subsystem.empty()) {
            field(datagram, "TORVANE_SUBSYSTEM", r.subsystem);
            field(datagram, "TORVANE_CATEGORY", r.category);
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // One byte less than the field, which was zeroed, so the terminating NUL survives.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        [[maybe_unused]] auto n = ::sendto(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                           reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }

private:
    // KEY=value, or for values holding a line feed: KEY, a line feed, the
    // length as 64-bit little endian, the value.
    static void field(std::string& out, const char* key, const std::string& value) {
        out += key;
        // In the plain form a line feed ends the field, so a value holding one would spill into
        // another field. The three characters a, line feed, b go out after the key's own line feed
        // as the bytes 3 0 0 0 0 0 0 0 and then the text.
        if (value.find('\n') == std::string::npos) {
            out += '=';
            out += value;
        } else {
            out += '\n';
            uint64_t size = value.size();
            // Shifting makes the result independent of the host's byte order: a length of 258
            // gives 2, 1 and six zeros.
            for (int i = 0; i < 8; ++i) out += static_cast<char>((size >> (8 * i)) & 0xFF);
            out += value;
        }
        out += '\n';
    }

    UniqueFd fd_;
    std::string path_;
};

class StderrSink final : public Sink {
public:
    void write(const Record& r) override {
        std::string line;
        if (!r.subsystem.empty()) {
            line = "[" + r.subsystem + ":" + r.category + "] " + levelName(r.level) + ": ";
        }
        // A message may quote a web page or a server: its line feeds must not
        // start lines of their own, nor its escapes drive the terminal.
        line += escapingControlCharacters(r.message);
        line += '\n';
        // One write per record so that lines of concurrent writers do not interleave.
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    }
};

}  // namespace

void setProgramIdentifier(std::string identifier) {
    std::lock_guard lock(identifierMutex);
    currentIdentifier() = std::move(identifier);
}

std::string programIdentifier() {
    std::lock_guard lock(identifierMutex);
    return currentIdentifier();
}

std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sinkMutex);
    // Afterwards the parameter holds the old sink. Null is accepted: the next write() then picks
    // the system sink.
    std::swap(currentSink(), sink);
    return sink;
}

std::shared_ptr<Sink> makeSystemSink() {
    struct stat st {};
    if (::stat(journalSocket, &st) == 0 && S_ISSOCK(st.st_mode)) {
        return makeJournalSink(journalSocket);
    }
    return std::make_shared<StderrSink>();
}

std::shared_ptr<Sink> makeStderrSink() { return std::make_shared<StderrSink>(); }

std::shared_ptr<Sink> makeJournalSink(std::string socketPath) {
    return std::make_shared<JournalSink>(std::move(socketPath));
}

void write(const Record& record) {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(sinkMutex);
        // Chosen under the lock, so that two first records cannot install two sinks;
        // makeSystemSink() must therefore not log, or it would deadlock.
        if (!currentSink()) currentSink() = makeSystemSink();
        // The copy keeps the sink alive if setSink() replaces it during the write.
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

// Compares whole messages, not parts of them.
bool CaptureSink::contains(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(), [&](const Record& r) { return r.message == message; });
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

// sink_ is declared before previous_ and so is initialised first, which setSink(sink_) depends on.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()), previous_(setSink(sink_)) {}

// Nested captures have to end in reverse order, or the sink of one already gone would be
// reinstalled.
ScopedCapture::~ScopedCapture() { setSink(previous_); }

}  // namespace torvane::log
