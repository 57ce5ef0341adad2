// tallyreport: the problems named for -v. Only the first of each kind in
// the log's order are kept, so memory stays small however many there are:
// entries come mostly in order, and those named later (the lines of a pid
// found ambiguous, a run found lost) find their place when sorted.
#include "problems.h"

#include <algorithm>
#include <tuple>

#include "escape.h"

// Files must be begun in rising order of their first line number, because locate searches files_
// by that order.
void problem_log::begin_file(std::string_view path, uint64_t first)
{
    files_.push_back({host_, std::string(path), first});
}

problem_log::where problem_log::locate(uint64_t number) const
{
    auto after = std::upper_bound(files_.begin(), files_.end(), number,
                                  [](uint64_t n, const file_start& f) { return n < f.first; });
    // A number before any begun file (or with none begun) is placed at path "-", file 0, keeping
    // the tally's own number.
    if (after == files_.begin())
        return {host_, "-", 0, number};
    const file_start& f = *(after - 1);
    return {f.host, f.path, static_cast<uint64_t>(after - 1 - files_.begin()), number - f.first + 1};
}

problem_log::entry& problem_log::add(problem_kind kind, uint64_t number, std::string_view text)
{
    // Once a kind holds twice problems_named entries, it is cut back to the first problems_named
    // in log order, so each kind stays bounded however many problems come.
    std::vector<entry>& v = named_[kind];
    if (v.size() >= 2 * problems_named)
        trim(kind, problems_named);
    // The returned entry is only good until the next add, which may trim or grow this vector.
    entry& e = v.emplace_back();
    e.at = locate(number);
    e.text.assign(text);
    return e;
}

void problem_log::lost(const kept_line& start, uint64_t shown_by, bool resent)
{
    entry& e = add(PROBLEM_LOST, start.number, start.text);
    e.has_cause = true;
    e.resent = resent;
    // The line that showed the run lost is placed by the same file search as the start line.
    e.cause = locate(shown_by);
}

// Keeps the first entries in the log's order: by host, file, then line.
void problem_log::trim(problem_kind kind, size_t keep)
{
    std::vector<entry>& v = named_[kind];
    auto order = [](const entry& a, const entry& b) {
        return std::tie(a.at.host, a.at.file, a.at.line) < std::tie(b.at.host, b.at.file, b.at.line);
    };
    if (v.size() > keep) {
        // nth_element moves the keep earliest entries in front of position keep; the rest are
        // dropped and only counted in more_.
        std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(keep), v.end(), order);
        more_[kind] += v.size() - keep;
        v.resize(keep);
    }
    // Sorted even when nothing was dropped, because entries added later (an ambiguous pid's
    // earlier lines, lost runs) can come out of log order.
    std::sort(v.begin(), v.end(), order);
}

void problem_log::absorb(problem_log& other)
{
    for (int k = 0; k < PROBLEM_KINDS; ++k) {
        auto kind = static_cast<problem_kind>(k);
        for (auto& e : other.named_[k]) {
            // The same bound as in add, so taking in many tallies never lets a kind grow past it.
            if (named_[k].size() >= 2 * problems_named)
                trim(kind, problems_named);
            named_[k].push_back(std::move(e));
        }
        more_[k] += other.more_[k];
        other.named_[k].clear();
        other.more_[k] = 0;
    }
}

namespace {

void put_escaped(std::string& out, std::string_view s, bool utf8, std::string& scratch)
{
    shown(scratch, s, utf8, 0);
    out += scratch;
}

} // namespace

void problem_log::write(FILE* out, bool utf8)
{
    static const char* const what[PROBLEM_KINDS][2] = {
        {"unparsed line", "unparsed lines"}, {"ambiguous line", "ambiguous lines"}, {"lost run", "lost runs"}};
    std::string line, scratch;
    auto put_where = [&](const where& w) {
        put_escaped(line, w.path, utf8, scratch);
        line += ':';
        line += std::to_string(w.line);
    };
    for (int k = 0; k < PROBLEM_KINDS; ++k) {
        // Trims each kind first, so at most problems_named are written, in log order, and the
        // overflow shows in the "more" line.
        trim(static_cast<problem_kind>(k), problems_named);
        for (const entry& e : named_[k]) {
            line = "tallyreport: ";
            if (!e.at.host.empty()) {
                put_escaped(line, e.at.host, utf8, scratch);
                line += ": ";
            }
            put_where(e.at);
            line += ": ";
            line += what[k][0];
            if (e.note) {
                line += " (";
                line += e.note;
                line += ')';
            }
            if (e.has_cause) {
                line += e.resent ? ", likely a resend: the startserver at " : ", displaced by the startserver at ";
                put_where(e.cause);
                if (e.resent)
                    line += " repeats its stamp, pid and user";
            }
            line += ": ";
            put_escaped(line, e.text, utf8, scratch);
            line += '\n';
            fwrite(line.data(), 1, line.size(), out);
        }
        if (more_[k] > 0) {
            // The singular name is used only when exactly one more went unnamed.
            line = "tallyreport: " + std::to_string(more_[k]) + " more " + what[k][more_[k] == 1 ? 0 : 1] + "\n";
            fwrite(line.data(), 1, line.size(), out);
        }
    }
}
