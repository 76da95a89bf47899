// A log's record (NAME.events) read back as the tests and the fault soak
// check it: its lines "<YYYY-MM-DDTHH:MM:SS.mmm> <offset> <event> [key=value
// ...]", of which only the last may be torn, as a power cut leaves it.
// Header only: the soak has no harness library.
#pragma once

#include <ctype.h>

#include <cstdint>
#include <string>
#include <vector>

namespace harness {

// Whether l begins with the stamp of a record's line, a local time
// "YYYY-MM-DDTHH:MM:SS.mmm" and a blank (24 characters).
inline bool events_stamped(const std::string &l)
{
    static const char form[] = "0000-00-00T00:00:00.000 ";
    if (l.size() < sizeof form - 1)
        return false;
    for (size_t i = 0; i < sizeof form - 1; i++)
        if (form[i] == '0' ? !isdigit((unsigned char)l[i]) : l[i] != form[i])
            return false;
    return true;
}

struct RecordLine {
    uint64_t offset = 0;  // trace bytes in the log before the event
    std::string event;    // "<event> [key=value ...]"

    // Whether the event is name (its first word).
    bool is(const std::string &name) const
    {
        return event.compare(0, name.size(), name) == 0 &&
               (event.size() == name.size() || event[name.size()] == ' ');
    }
    // The value of key among the event's words, "" when it has none.
    std::string value(const std::string &key) const
    {
        const std::string k = " " + key + "=";
        size_t at = event.find(k);
        if (at == std::string::npos)
            return "";
        at += k.size();
        return event.substr(at, event.find(' ', at) - at);
    }
};

struct Record {
    std::vector<RecordLine> lines;  // the whole lines, in order
    std::vector<std::string> bad;   // lines that are not whole but not the last
    std::string torn;               // the last line, when it is not whole
};

// Splits a record's text into its lines. A whole line is the stamp, an
// offset, a blank and an event, with no NUL byte, ended by '\n'; the last
// line (the bytes after the last '\n', or the last '\n'-ended one when
// nothing follows it) may be anything but whole, and is then torn.
inline Record parse_record(const std::string &text)
{
    Record r;
    std::vector<std::string> raw;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        raw.push_back(text.substr(start, nl - start));
    const bool ended = start == text.size();
    if (!ended)
        raw.push_back(text.substr(start));
    for (size_t i = 0; i < raw.size(); i++) {
        const std::string &l = raw[i];
        const bool last = i + 1 == raw.size();
        size_t sp = l.size() > 24 ? l.find(' ', 24) : std::string::npos;
        bool whole = (ended || !last) && events_stamped(l) && l.find('\0') == std::string::npos &&
                     sp != std::string::npos && sp > 24 && sp + 1 < l.size() &&
                     l.find_first_not_of("0123456789", 24) == sp;
        if (whole) {
            r.lines.push_back({std::stoull(l.substr(24, sp - 24)), l.substr(sp + 1)});
        } else if (last) {
            r.torn = l;
        } else {
            r.bad.push_back(l);
        }
    }
    return r;
}

}  // namespace harness
