// tallyreport: rebuilds server and application runs from the log's lines, as
// tallyd made them, and adds each finished run to its group.
//
// The rules, and where each is carried out:
//  - A "startserver" opens a run for its pid (on_startserver). A second one
//    while the run is open displaces it: the older run is lost (settle_lost)
//    unless a later line shows that both sessions were alive at once.
//  - A "startapp" adds an application to the pid's run, newest last.
//  - A "stopapp" ends the newest entry of that name; "(null)" the newest
//    entry whatever its name (find_app). A name the run does not list is a
//    line with no start: the file began in the middle of the run
//    (client_stop).
//  - A "stopapp" whose text ends in ")" may be a close line that tallyd
//    wrote with a reason: it is held (on_stopapp) until the pid's next line.
//    No more are held than entries listed; older ones are a client's.
//  - A "stopserver (R)" splits the held lines into a client's own lines
//    followed by one close line per entry still listed, newest first, each
//    ending in " (R)"; the first split that fits wins (match_close). A bare
//    "stopserver" or one whose lines fit no split: every held line is a
//    client's, and what is still listed ends at the "stopserver"
//    (on_stopserver). The reason says how the runs ended: "killed", or
//    crashed for any other.
//  - A line of the displaced run's that the newer run cannot explain (a
//    "stopapp" of a name only the older one lists, close lines that fit only
//    its list) shows both sessions alive: the pid is ambiguous
//    (make_ambiguous) until as many "stopserver" lines have come as sessions
//    were counted; its runs and lines count as ambiguous, not in groups.
//  - Lines of pid 0 count as ambiguous (whichever session wrote them), lines
//    of a pid with no run as unparsed (handle).
//  - At the end every run still open ends "open" at the last stamp read
//    (finish).
// With -v, each problem is named where it is counted (problems.h).
// A run counts in its group when it starts inside the window; the part of
// any run that lies inside the window counts as its group's time (record).
// A run that the filters (--only-*) leave out is rebuilt all the same, with
// no group, and neither the peak nor -v's lost runs hear of it.
#include "runs.h"

#include "every.h"
#include "listing.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A run's group is found when it starts: name_table::none for the kind of
// run the grouping does not count (applications when it counts sessions,
// and the other way round), left_out for an application that the filters
// leave out (which the peak is not told of either).
constexpr uint32_t left_out = name_table::none - 1;

struct app_run {
    int64_t start;
    uint32_t name;
    uint32_t group;
    uint64_t seq; // the line that started it
};

struct held_end {
    uint32_t name, group;
    int64_t start, end;
    end_kind kind;
};

struct run {
    uint32_t user;
    int32_t pid;
    int64_t start;
    uint32_t group;
    bool counted = true; // the filters let it in
    uint64_t seq = 0;    // the line that started it
    uint64_t lines = 0;         // its lines inside the window, should the pid turn out ambiguous
    std::vector<app_run> apps;  // oldest first, like the daemon's list read backwards
    std::vector<held_end> held; // ends kept back while a second run of the pid is in doubt
    // With -v: the first of its lines inside the window, to be named should
    // the pid turn out ambiguous; its start line, and the line that
    // displaced it, to be named should it turn out lost.
    std::vector<kept_line> kept;
    kept_line start_line;
    uint64_t displaced_by = 0;
    bool resent = false; // the displacing line repeats its start line
};

// A "stopapp" line whose text ends in ")" may be a client's line or one of the
// close lines that tallyd writes with a reason; only the "stopserver" line
// after them tells which.
struct pending_stop {
    std::string name;
    int64_t time;
    uint64_t line;   // its number, for -v
    uint32_t weight; // 1 when it may stop an application that counts: see runs::held_stops
    uint64_t seq;    // its place among the lines handled
};

uint64_t weight_of(const std::vector<pending_stop>& lines)
{
    uint64_t w = 0;
    for (const pending_stop& p : lines)
        w += p.weight;
    return w;
}

} // namespace

struct pid_slot {
    std::unique_ptr<run> current;
    // The run that a later "startserver" of the same pid displaced: lost,
    // unless a later line shows that its session was still there.
    std::unique_ptr<run> displaced;
    std::vector<pending_stop> pending;
    // While above 0, the pid stands for that many sessions at once and its
    // lines are counted, not read.
    int ambiguous_sessions = 0;
};

// The pids with a run open, or in doubt: open addressing, as every line
// looks its pid up.
class pid_map {
public:
    pid_slot* find(int32_t pid) const
    {
        if (entries_.empty())
            return nullptr;
        for (size_t i = home(pid);; i = next(i)) {
            if (!entries_[i].slot || entries_[i].pid == pid)
                return entries_[i].slot.get();
        }
    }
    pid_slot& add(int32_t pid) // one not there
    {
        if ((count_ + 1) * 2 > entries_.size())
            grow();
        size_t i = home(pid);
        while (entries_[i].slot)
            i = next(i);
        entries_[i] = {pid, std::make_unique<pid_slot>()};
        ++count_;
        return *entries_[i].slot;
    }
    void erase(int32_t pid)
    {
        size_t i = home(pid);
        while (entries_[i].pid != pid || !entries_[i].slot)
            i = next(i);
        entries_[i].slot.reset();
        --count_;
        // Move back the entries that probed past the freed one.
        for (size_t j = next(i); entries_[j].slot; j = next(j)) {
            size_t h = home(entries_[j].pid);
            if ((j > i && (h <= i || h > j)) || (j < i && h <= i && h > j)) {
                entries_[i] = std::move(entries_[j]);
                i = j;
            }
        }
    }
    template <typename F>
    void for_each(F f)
    {
        for (auto& e : entries_)
            if (e.slot)
                f(*e.slot);
    }
    void clear()
    {
        entries_.clear();
        count_ = 0;
    }

private:
    struct entry {
        int32_t pid = 0;
        std::unique_ptr<pid_slot> slot; // null: free
    };
    std::vector<entry> entries_;
    size_t count_ = 0;
    unsigned shift_ = 64;
    size_t home(int32_t pid) const
    {
        return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(pid)) * 0x9e3779b97f4a7c15ull) >> shift_);
    }
    size_t next(size_t i) const { return (i + 1) & (entries_.size() - 1); }
    void grow()
    {
        std::vector<entry> old = std::move(entries_);
        entries_ = std::vector<entry>(old.empty() ? 64 : old.size() * 2);
        shift_ = static_cast<unsigned>(64 - __builtin_ctzll(entries_.size()));
        for (auto& e : old) {
            if (!e.slot)
                continue;
            size_t i = home(e.pid);
            while (entries_[i].slot)
                i = next(i);
            entries_[i] = std::move(e);
        }
    }
};

// filtered: some runs are left out (--only-user, --only-app); without, the
// rules are compiled without a test of their own for it.
template <bool filtered>
struct runs::rules {
    runs& s;

    // The held lines' part in runs::held_stops.
    static uint64_t held_in(const std::vector<pending_stop>& lines)
    {
        return filtered ? weight_of(lines) : lines.size();
    }

    bool in_window(int64_t time) const { return s.window_.contains(time); }

    std::string_view name_of(uint32_t id) const { return s.names_[id]; }

    bool per_server() const { return s.groups_.per_server(); }

    problem_log* named() const { return s.problems_.named; }
    uint64_t line_number() const { return named() ? named()->line_number() : 0; }

    // A problem with the line being read, counted when it lies in the window.
    void line_problem(uint64_t& count, problem_kind kind, bool line_in_window)
    {
        if (!line_in_window)
            return;
        ++count;
        if (named())
            named()->current(kind);
    }

    // The line being read is the run's, inside the window.
    void run_line(run& r, bool line_in_window)
    {
        if (!line_in_window)
            return;
        ++r.lines;
        if (named() && r.kept.size() < problems_named)
            r.kept.push_back(named()->line());
    }

    // A finished run goes to its group: as a run when it started inside
    // the window, and for the part of it inside the window as time.
    // user, app (none: a session) and pid name it for --runs; counted: the
    // filters let it in.
    void record(uint32_t group, int64_t start, int64_t end, end_kind kind, uint32_t user, uint32_t app, int32_t pid,
                bool counted_in)
    {
        if (s.listing_ && counted_in)
            s.listing_->add({s.host_, user, app, pid, start, end, kind});
        if (group >= left_out || !s.counting_) // none too
            return;
        bool counted = in_window(start);
        if (s.every_)
            s.every_->add_run(group, start, end, counted, kind != END_LOST);
        if (kind == END_LOST) {
            if (counted)
                s.groups_.add_run(group, 0, 0, kind);
            return;
        }
        int64_t from = std::max(start, s.window_.since), to = std::min(end, s.window_.until);
        uint64_t seconds = to > from ? static_cast<uint64_t>(to - from) : 0;
        if (!counted) {
            if (seconds > 0)
                s.groups_.add_time(group, seconds);
            return;
        }
        if (!s.groups_.add_run(group, end - start, seconds, kind))
            ++s.problems_.flagged; // the clock was stepped back during the run
    }

    void record_server(const run& r, int64_t end, end_kind kind)
    {
        record(r.group, r.start, end, kind, r.user, name_table::none, r.pid, !filtered || r.counted);
    }

    run_change session_change(const run& r, uint64_t ended) const
    {
        return {name_table::none, r.user, r.group, r.pid, r.start, s.host_, r.seq, ended};
    }

    uint32_t group_of(uint32_t user, uint32_t app)
    {
        return s.groups_.find_or_add(s.groups_.key_of(user, app, s.host_));
    }

    // Ends the application at index i of the run. Inlined, as nearly every
    // stop line comes here.
    // ended: the line after which it no longer ran (see run_change).
    [[gnu::always_inline]] void end_app(pid_slot& slot, run& r, size_t i, int64_t end, end_kind kind, uint64_t ended)
    {
        app_run& a = r.apps[i];
        if (slot.displaced)
            r.held.push_back({a.name, a.group, a.start, end, kind});
        else
            record(a.group, a.start, end, kind, r.user, a.name, r.pid, a.group != left_out);
        if (!filtered || a.group != left_out)
            s.observer_.app_stopped({a.name, r.user, a.group, r.pid, a.start, s.host_, a.seq, ended});
        r.apps.erase(r.apps.begin() + static_cast<ptrdiff_t>(i));
    }

    // The run and its applications leave the count of those running.
    void leave_count(const run& r)
    {
        for (auto& a : r.apps)
            if (!filtered || a.group != left_out)
                s.observer_.app_stopped({a.name, r.user, a.group, r.pid, a.start, s.host_, a.seq, s.seq_});
        if (!filtered || r.counted)
            s.observer_.session_stopped(session_change(r, s.seq_));
    }

    // The daemon removes the newest entry of that name; a "stopapp" sent
    // without a name is logged as "(null)" and removes the newest entry.
    ptrdiff_t find_app(const std::vector<app_run>& apps, std::string_view name) const
    {
        if (name == "(null)")
            return static_cast<ptrdiff_t>(apps.size()) - 1;
        // A name never started cannot match an entry.
        uint32_t id = s.names_.find(name);
        for (size_t i = apps.size(); id != name_table::none && i-- > 0;)
            if (apps[i].name == id)
                return static_cast<ptrdiff_t>(i);
        return -1;
    }

    void drop_slot_if_idle(int32_t pid, pid_slot& slot)
    {
        if (!slot.current && !slot.displaced && slot.pending.empty() && slot.ambiguous_sessions == 0)
            s.pids_->erase(pid);
    }

    void forget_pending(pid_slot& slot)
    {
        s.held_ -= held_in(slot.pending);
        slot.pending.clear();
    }

    // The pid's lines cannot be told apart: both runs and everything read of
    // them count as ambiguous, and the pid's lines stay so until its sessions
    // end. The newer run's applications leave the peak's count here; the
    // displaced run's left it when it was displaced.
    void make_ambiguous(pid_slot& slot, int sessions_left)
    {
        for (run* r : {slot.current.get(), slot.displaced.get()}) {
            if (!r)
                continue;
            s.problems_.ambiguous += r->lines;
            if (named()) {
                // Those not kept come after those kept: never among the first named.
                for (auto& k : r->kept)
                    named()->earlier(PROBLEM_AMBIGUOUS, k);
                named()->unnamed(PROBLEM_AMBIGUOUS, r->lines - r->kept.size());
            }
        }
        if (slot.current)
            leave_count(*slot.current);
        slot.current.reset();
        slot.displaced.reset();
        forget_pending(slot);
        slot.ambiguous_sessions = sessions_left;
    }

    // A client's "stopapp"; false when it showed the pid to be ambiguous.
    bool client_stop(pid_slot& slot, std::string_view name, int64_t time, bool line_in_window, uint64_t line,
                     uint64_t seq)
    {
        run& r = *slot.current;
        ptrdiff_t i = find_app(r.apps, name);
        if (i >= 0) {
            end_app(slot, r, static_cast<size_t>(i), time, END_NORMAL, seq);
            return true;
        }
        if (slot.displaced && find_app(slot.displaced->apps, name) >= 0) {
            make_ambiguous(slot, 2);
            return false;
        }
        // A close line with no start: the file began in the middle of the run.
        if (line_in_window) {
            ++s.problems_.unparsed;
            --r.lines;
            if (named())
                name_unparsed(r, line);
        }
        return true;
    }

    // One of the run's lines turns out to fit no run: it is named as
    // unparsed, and no longer as the run's.
    void name_unparsed(run& r, uint64_t line)
    {
        auto k = std::find_if(r.kept.begin(), r.kept.end(), [line](const kept_line& l) { return l.number == line; });
        if (k != r.kept.end()) {
            named()->earlier(PROBLEM_UNPARSED, *k);
            r.kept.erase(k);
        } else if (named()->line_number() == line) {
            named()->current(PROBLEM_UNPARSED);
        } else {
            named()->unnamed(PROBLEM_UNPARSED, 1);
        }
    }

    bool flush_pending(pid_slot& slot)
    {
        std::vector<pending_stop> lines = std::move(slot.pending);
        s.held_ -= held_in(lines);
        slot.pending.clear();
        for (auto& p : lines)
            if (!client_stop(slot, p.name, p.time, in_window(p.time), p.line, p.seq))
                return false;
        return true;
    }

    // Where the close lines with this reason begin among the pending lines:
    // the lines before are a client's, the rest name every entry still listed,
    // newest first. -1 when no split fits.
    ptrdiff_t match_close(const run& r, const std::vector<pending_stop>& pending, std::string_view reason) const
    {
        std::vector<std::string_view> names;
        names.reserve(r.apps.size());
        for (auto& a : r.apps)
            names.push_back(name_of(a.name));
        size_t n = pending.size();
        for (size_t j = 0;; ++j) {
            // Each client line before the split removes one entry or none, so
            // once too few lines remain no later split can fit.
            if (n - j < names.size())
                return -1;
            if (n - j == names.size()) {
                bool fits = true;
                for (size_t i = 0; fits && i < names.size(); ++i) {
                    std::string_view line = pending[j + i].name;
                    std::string_view name = names[names.size() - 1 - i];
                    fits = line.size() == name.size() + reason.size() + 3 && line.substr(0, name.size()) == name &&
                           line.substr(name.size(), 2) == " (" && line.substr(name.size() + 2, reason.size()) == reason &&
                           line.back() == ')';
                }
                if (fits)
                    return static_cast<ptrdiff_t>(j);
            }
            if (j == n)
                return -1;
            std::string_view line = pending[j].name;
            ptrdiff_t k = -1;
            if (line == "(null)")
                k = static_cast<ptrdiff_t>(names.size()) - 1;
            else
                for (size_t i = names.size(); k < 0 && i-- > 0;)
                    if (names[i] == line)
                        k = static_cast<ptrdiff_t>(i);
            if (k >= 0)
                names.erase(names.begin() + k);
        }
    }

    // The displaced run's session never ended in the log: it was lost.
    void settle_lost(pid_slot& slot)
    {
        if (!slot.displaced)
            return;
        run& r = *slot.displaced;
        for (auto& h : r.held)
            record(h.group, h.start, h.end, h.kind, r.user, h.name, r.pid, h.group != left_out);
        for (auto& a : r.apps)
            record(a.group, a.start, 0, END_LOST, r.user, a.name, r.pid, a.group != left_out);
        record_server(r, 0, END_LOST);
        if (named() && (!filtered || r.counted) && in_window(r.start))
            named()->lost(r.start_line, r.displaced_by, r.resent);
        slot.displaced.reset();
        if (slot.current) {
            run& c = *slot.current;
            for (auto& h : c.held)
                record(h.group, h.start, h.end, h.kind, c.user, h.name, c.pid, h.group != left_out);
            c.held.clear();
        }
    }

    void on_startserver(pid_slot& slot, const log_line& l, int64_t time, bool line_in_window)
    {
        if (slot.current) {
            if (!flush_pending(slot)) {
                // The pid is now ambiguous; this line starts one more session.
                ++slot.ambiguous_sessions;
                line_problem(s.problems_.ambiguous, PROBLEM_AMBIGUOUS, line_in_window);
                return;
            }
            settle_lost(slot);
            // Its applications stop counting towards the peak here, where the
            // log shows the run lost.
            leave_count(*slot.current);
            slot.displaced = std::move(slot.current);
        }
        slot.current = std::make_unique<run>();
        run& r = *slot.current;
        r.user = s.names_.intern(l.text);
        r.pid = l.pid;
        r.start = time;
        r.seq = s.seq_;
        r.counted = !filtered || s.only_.user(l.text);
        r.group = per_server() && r.counted ? group_of(r.user, name_table::none) : name_table::none;
        run_line(r, line_in_window);
        if (named()) {
            r.start_line = named()->line();
            if (run* d = slot.displaced.get()) {
                // A sender that sends a block of lines again after a
                // reconnection repeats the start line whole.
                d->displaced_by = r.start_line.number;
                d->resent = d->user == r.user && d->start_line.text.substr(0, l.stamp.size()) == l.stamp;
            }
        }
        if (!filtered || r.counted)
            s.observer_.session_started(session_change(r, 0));
    }

    void on_startapp(run& r, const log_line& l, int64_t time)
    {
        uint32_t name = s.names_.intern(l.text);
        bool counted = !filtered || (r.counted && s.only_.app(l.text));
        uint32_t group = !counted ? left_out : per_server() ? name_table::none : group_of(r.user, name);
        r.apps.push_back({time, name, group, s.seq_});
        if (counted)
            s.observer_.app_started({name, r.user, group, r.pid, time, s.host_, s.seq_, 0});
    }

    void on_stopapp(pid_slot& slot, const log_line& l, int64_t time)
    {
        if (l.text.empty() || l.text.back() != ')') {
            if (flush_pending(slot))
                client_stop(slot, l.text, time, in_window(time), line_number(), s.seq_);
            return;
        }
        uint32_t weight = !filtered || (slot.current->counted && s.only_.may_stop_app(l.text));
        slot.pending.push_back({std::string(l.text), time, line_number(), weight, s.seq_});
        s.held_ += weight;
        // Close lines name entries still listed, so lines beyond that many
        // before the end cannot be close lines.
        for (;;) {
            size_t listed = slot.current->apps.size();
            if (slot.displaced)
                listed = std::max(listed, slot.displaced->apps.size());
            if (slot.pending.size() <= listed)
                break;
            pending_stop p = std::move(slot.pending.front());
            slot.pending.erase(slot.pending.begin());
            s.held_ -= p.weight;
            if (!client_stop(slot, p.name, p.time, in_window(p.time), p.line, p.seq))
                return;
        }
    }

    void on_stopserver(int32_t pid, pid_slot& slot, const log_line& l, int64_t time)
    {
        end_kind kind = !l.has_reason ? END_NORMAL : l.text == "killed" ? END_KILLED : END_CRASHED;
        run& r = *slot.current;
        ptrdiff_t split = static_cast<ptrdiff_t>(slot.pending.size());
        if (l.has_reason) {
            ptrdiff_t found = match_close(r, slot.pending, l.text);
            if (found < 0 && slot.displaced && match_close(*slot.displaced, slot.pending, l.text) >= 0) {
                // The displaced run's session closed: both were alive at once.
                make_ambiguous(slot, 1);
                return;
            }
            if (found >= 0)
                split = found;
        }
        std::vector<pending_stop> lines = std::move(slot.pending);
        s.held_ -= held_in(lines);
        slot.pending.clear();
        for (ptrdiff_t i = 0; i < split; ++i) {
            const pending_stop& p = lines[static_cast<size_t>(i)];
            if (!client_stop(slot, p.name, p.time, in_window(p.time), p.line, p.seq)) {
                // The line that ended one of the sessions is now ambiguous too.
                slot.ambiguous_sessions = std::max(0, slot.ambiguous_sessions - 1);
                drop_slot_if_idle(pid, slot);
                return;
            }
        }
        settle_lost(slot);
        // The close lines, newest entry first; then what the log left open.
        for (size_t i = static_cast<size_t>(split); i < lines.size(); ++i)
            end_app(slot, r, r.apps.size() - 1, lines[i].time, kind, lines[i].seq);
        while (!r.apps.empty())
            end_app(slot, r, r.apps.size() - 1, time, kind, s.seq_);
        if (!filtered || r.counted)
            s.observer_.session_stopped(session_change(r, s.seq_));
        record_server(r, time, kind);
        slot.current.reset();
        drop_slot_if_idle(pid, slot);
    }

    // Once a line: kept in runs::handle's own frame.
    [[gnu::always_inline]] void handle(const log_line& l, int64_t time, bool line_in_window)
    {
        // Lines before a "startserver" carry pid 0, whichever session wrote them.
        if (l.pid == 0) {
            line_problem(s.problems_.ambiguous, PROBLEM_AMBIGUOUS, line_in_window);
            return;
        }
        pid_slot* found = s.pids_->find(l.pid);
        if (!found) {
            if (l.kind != LINE_STARTSERVER) {
                line_problem(s.problems_.unparsed, PROBLEM_UNPARSED, line_in_window); // no start in the log
                return;
            }
            found = &s.pids_->add(l.pid);
        }
        pid_slot& slot = *found;
        if (slot.ambiguous_sessions > 0) {
            line_problem(s.problems_.ambiguous, PROBLEM_AMBIGUOUS, line_in_window);
            if (l.kind == LINE_STARTSERVER)
                ++slot.ambiguous_sessions;
            else if (l.kind == LINE_STOPSERVER && --slot.ambiguous_sessions == 0)
                drop_slot_if_idle(l.pid, slot);
            return;
        }
        if (l.kind == LINE_STARTSERVER) {
            on_startserver(slot, l, time, line_in_window);
            return;
        }
        if (!slot.current) {
            line_problem(s.problems_.unparsed, PROBLEM_UNPARSED, line_in_window);
            drop_slot_if_idle(l.pid, slot);
            return;
        }
        run_line(*slot.current, line_in_window);
        switch (l.kind) {
        case LINE_STARTAPP:
            if (!flush_pending(slot))
                return; // this line was the run's: counted with it
            on_startapp(*slot.current, l, time);
            break;
        case LINE_STOPAPP:
            on_stopapp(slot, l, time);
            break;
        case LINE_STOPSERVER:
            on_stopserver(l.pid, slot, l, time);
            break;
        case LINE_STARTSERVER:
            break;
        }
    }

    void finish(int64_t last_time)
    {
        s.pids_->for_each([this, last_time](pid_slot& slot) {
            if (slot.current && !flush_pending(slot))
                return;
            if (!slot.current)
                return;
            settle_lost(slot);
            run& r = *slot.current;
            while (!r.apps.empty())
                end_app(slot, r, r.apps.size() - 1, last_time, END_OPEN, UINT64_MAX);
            if (!filtered || r.counted)
                s.observer_.session_open_at_end(session_change(r, UINT64_MAX));
            record_server(r, last_time, END_OPEN);
            slot.current.reset();
        });
        s.pids_->clear();
    }
};

bool run_filter::may_stop_app(std::string_view text) const
{
    if (app(text))
        return true;
    // A close line, "NAME (REASON)", where NAME may hold " (" itself.
    for (size_t at = text.find(" ("); at != std::string_view::npos; at = text.find(" (", at + 1))
        if (app(text.substr(0, at)))
            return true;
    return false;
}

runs::runs(const run_window& window, const run_filter& only, name_table& names, group_set& groups,
           run_observer& observer, line_problems& problems)
    : window_(window), only_(only), everything_(only.users.empty() && only.apps.empty()), names_(names),
      groups_(groups), observer_(observer), problems_(problems),
      pids_(std::make_unique<pid_map>())
{
}

runs::~runs() = default;

void runs::handle(const log_line& l, int64_t time, bool line_in_window)
{
    ++seq_;
    if (everything_)
        rules<false>{*this}.handle(l, time, line_in_window);
    else
        rules<true>{*this}.handle(l, time, line_in_window);
}

void runs::finish(int64_t time)
{
    if (everything_)
        rules<false>{*this}.finish(time);
    else
        rules<true>{*this}.finish(time);
    held_ = 0;
}
